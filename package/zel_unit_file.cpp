// zel_unit_file: writes the systemd unit that the Debian package ships. It is
// the text `zel_logger -install` writes (UnitFileText), for the packaged
// executable, with the packaged unit's documentation and restart rule added,
// so the two never drift apart.
//
//   zel_unit_file OUTPUT EXECUTABLE [DOCUMENTATION-URI...]
//
// A build step, not installed. Single-threaded.
#include <cstdio>
#include <exception>
#include <fstream>
#include <string>

#include "service/ProcessIdentity.h"
#include "service/UnitFile.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: zel_unit_file OUTPUT EXECUTABLE [DOCUMENTATION-URI...]\n", stderr);
    return 2;
  }
  try {
    std::string documentation;
    for (int i = 3; i < argc; ++i) {
      documentation.append(documentation.empty() ? "" : " ").append(argv[i]);
    }
    const std::string text =
        zel::UnitFileText(zel::kServiceIdentity, argv[2], {documentation, true, {}});
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) {
      std::fprintf(stderr, "zel_unit_file: cannot write %s\n", argv[1]);
      return 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zel_unit_file: %s\n", e.what());
    return 1;
  }
  return 0;
}
