// Temporary folders of the tests and benchmarks: MakeTempFolder creates one,
// TTempFolder owns one and removes it with everything in it when it goes.
// The databases' files, the throw-away servers' data, the tests' own ODBC
// driver list and each test's scratch files all live in one of these.
//
// Thread rules: MakeTempFolder keeps no state; a TTempFolder has one owner,
// and the folder itself may be used by any process.
#pragma once

#include <string>
#include <string_view>

namespace zel::test {

enum class TFolderPlace {
  Temp,    // $TMPDIR, else /tmp
  Memory,  // $TMPDIR, else /dev/shm (tmpfs) where it is writable, else /tmp
};

// Creates a folder of its own (mode 0700) named `prefix` and six random
// characters in `place`, and returns its path; raises std::runtime_error,
// its text beginning with `who`, when it cannot.
std::string MakeTempFolder(std::string_view prefix, TFolderPlace place, std::string_view who);

class TTempFolder {
 public:
  // Makes zel_<tag>.XXXXXX in `place`.
  explicit TTempFolder(std::string_view tag = "e2e", TFolderPlace place = TFolderPlace::Temp);
  ~TTempFolder();
  TTempFolder(const TTempFolder&) = delete;
  TTempFolder& operator=(const TTempFolder&) = delete;

  const std::string& Path() const { return FPath; }
  // Path() + "/" + `name`.
  std::string File(std::string_view name) const;
  // Writes `content` to the file `name` in the folder; returns its path.
  std::string Write(std::string_view name, std::string_view content) const;

 private:
  std::string FPath;
};

}  // namespace zel::test
