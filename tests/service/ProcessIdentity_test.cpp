// The executable's path, folder and file name, as /proc/self/exe gives them.
#include "service/ProcessIdentity.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace zel {
namespace {

TEST(ProcessIdentity, FolderAndFileNameSplitTheExecutablesAbsolutePath) {
  const std::string path = ExecutablePath();
  EXPECT_EQ(path, std::filesystem::read_symlink("/proc/self/exe").string());
  ASSERT_EQ(path.front(), '/');
  const std::string folder = ExecutableFolder();
  EXPECT_EQ(folder.back(), '/');
  EXPECT_EQ(ExecutableFileName(), "service_tests");
  EXPECT_EQ(folder + ExecutableFileName(), path);
}

}  // namespace
}  // namespace zel
