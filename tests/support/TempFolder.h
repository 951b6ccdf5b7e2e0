// TTempFolder: a private temporary folder for a test, removed with everything
// in it when the test is done.
//
// Thread rules: one owner; the folder itself may be used by any process.
#pragma once

#include <string>
#include <string_view>

namespace zel::test {

class TTempFolder {
 public:
  // Makes /tmp/zel_<tag>.XXXXXX; raises std::runtime_error when it cannot.
  explicit TTempFolder(std::string_view tag = "e2e");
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
