// What the benchmark programs share around their work: the end of a program
// whose run failed, and the result files they write.
//
// Thread rules: the main thread.
#pragma once

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

namespace zel::bench {

// Runs `main`; a failure it raises ends the program with exit code 1 and
// its message after the program's name on standard error.
inline int RunMain(const char* program, int (*main)(int, char**), int argc, char** argv) {
  try {
    return main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", program, e.what());
    return 1;
  }
}

// The file at `path` for writing, its folder created when missing.
inline std::ofstream CreateResultFile(const std::string& path) {
  const std::filesystem::path file(path);
  if (file.has_parent_path()) {
    std::filesystem::create_directories(file.parent_path());
  }
  return std::ofstream(path);
}

}  // namespace zel::bench
