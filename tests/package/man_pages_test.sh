#!/usr/bin/env bash
# The package's man pages against what they describe:
#   man_pages_test.sh
# Each page formats without a warning from man and groff (the check lintian
# makes); zellog.ini(5) names every key of the key table of docs/configuration.md,
# with its default, and no other; its packaged example is the packaged
# zellog.ini's settings, line for line. Exit code 77 (skipped) without man.
set -Eeuo pipefail

source_dir=$(cd "$(dirname "$0")/../.." && pwd)
pages=$source_dir/package/man
failed=0

fail() {
  echo "FAILED: $*" >&2
  failed=1
}
command -v man >/dev/null || {
  echo "SKIPPED: man is not installed (tools/install-deps.sh installs it)"
  exit 77
}

for page in "$pages"/*.[58]; do
  warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 \
    man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null || true)
  [[ -z $warnings ]] || fail "$(basename "$page"): $warnings"
done

# "[section] Key=default" of each row of the key table of docs/configuration.md: | `[zel]` |
# `BindingIP` | `127.0.0.1` | ... ("empty" is an empty default).
# shellcheck disable=SC2016 # the backquotes are the page's
readme_keys=$(sed -n 's/^| `\(\[[a-z]*\]\)` | `\([A-Za-z]*\)` | \([^|]*\) |.*/\1 \2=\3/p' \
  "$source_dir/docs/configuration.md" | sed 's/=`\(.*\)` *$/=\1/; s/=empty *$/=/' | sort)
# The same from the page's entries: .BR [zel] " BindingIP=127.0.0.1"
page_keys=$(sed -n 's/^\.BR \(\[[a-z]*\]\) " \([A-Za-z]*=.*\)"$/\1 \2/p' "$pages/zellog.ini.5" | sort)
[[ -n $readme_keys ]] || fail "no key table in docs/configuration.md"
if [[ $readme_keys != "$page_keys" ]]; then
  fail "the keys of zellog.ini(5) differ from the key table of docs/configuration.md:
$(diff <(echo "$readme_keys") <(echo "$page_keys") || true)"
fi

# The first example of the page is the packaged file without its comments.
example=$(sed -n '/^\.SH EXAMPLE/,/^\.fi/p' "$pages/zellog.ini.5" |
  sed -n '/^\.nf/,/^\.fi/p' | grep -v '^\.\|^$' | sed "s/\\\\(aq/'/g")
packaged=$(grep -v '^;\|^$' "$source_dir/package/zellog.ini")
if [[ $example != "$packaged" ]]; then
  fail "the example of zellog.ini(5) is not package/zellog.ini:
$(diff <(echo "$packaged") <(echo "$example") || true)"
fi

((failed == 0)) || exit 1
echo "man pages test passed"
