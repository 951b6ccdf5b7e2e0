#!/usr/bin/env bash
# Every C++ file the repository holds is laid out as its .clang-format says:
# clang-format would change nothing. Skips (77) where clang-format or the
# repository's file list is missing (a source tree without git).
set -euo pipefail
source_dir=$1
command -v clang-format >/dev/null || { echo "no clang-format: skipped"; exit 77; }
cd "$source_dir"
mapfile -t files < <(git ls-files '*.cpp' '*.h' 2>/dev/null) || true
if ((${#files[@]} == 0)); then
  echo "no git repository in $source_dir: skipped"
  exit 77
fi
# One run for all files; each finding names its file first.
if ! findings=$(clang-format --dry-run -Werror "${files[@]}" 2>&1); then
  echo "not laid out as .clang-format says (clang-format -i fixes it):"
  grep -o '^[^:]*:[0-9]*:[0-9]*: error' <<<"$findings" | cut -d: -f1 | sort -u | sed 's/^/  /'
  exit 1
fi
echo "${#files[@]} files laid out as .clang-format says"
