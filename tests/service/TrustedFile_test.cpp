// Tests for RequireTrustedFile on real files: one table of owners and modes
// of the file, its folder and a link, as root sets them up.
#include "service/TrustedFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "TempFolder.h"
#include "service/SystemError.h"

namespace zel {
namespace {

// Builds real files, folders and links for each row of a table and checks whether
// RequireTrustedFile returns or throws EUntrustedFile with the expected reason. The real file is
// etc/zellog.ini in a temporary folder; a linked row is checked through opt/zellog.ini, which
// points to it. Paths that do not exist have to end in EOSError instead.
constexpr uid_t kNobody = 65534;

struct TTrustCase {
  const char* Name;
  // Mode of the real file's folder, in linked rows too; the link's own folder has LinkFolderMode.
  mode_t FolderMode;
  uid_t FolderOwner;
  mode_t FileMode;
  uid_t FileOwner;
  bool Linked;  // the file is reached through a link in a safe folder
  mode_t LinkFolderMode;
  // An ending that names zellog.ini blames the file; one that starts at the closing quote blames a
  // folder, whose path differs from run to run.
  const char* Refusal;  // the end of the message, or nullptr: trusted
};

TEST(TrustedFile, OwnersAndModes) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to give files away";
  }
  // The sticky folder passes although all may write to it: the sticky bit keeps users from
  // renaming or removing files they do not own.
  const TTrustCase cases[] = {
      {"root's, owner only", 0755, 0, 0600, 0, false, 0, nullptr},
      {"readable by all", 0755, 0, 0644, 0, false, 0, nullptr},
      {"writable by the group", 0755, 0, 0660, 0, false, 0, "zellog.ini' is writable by its group"},
      {"writable by all", 0755, 0, 0646, 0, false, 0, "zellog.ini' is writable by others"},
      {"owned by another user", 0755, 0, 0600, kNobody, false, 0,
       "zellog.ini' is not owned by root"},
      {"the service's own user", 0755, 0, 0600, 4711, false, 0, nullptr},
      {"a folder writable by all", 0777, 0, 0600, 0, false, 0, "' is writable by others"},
      {"a sticky folder writable by all", 01777, 0, 0600, 0, false, 0, nullptr},
      {"a folder of another user", 0755, kNobody, 0600, 0, false, 0, "' is not owned by root"},
      {"through a link, both safe", 0755, 0, 0600, 0, true, 0755, nullptr},
      {"through a link to an unsafe target", 0755, 0, 0666, 0, true, 0755,
       "zellog.ini' is writable by others"},
      {"a link in an unsafe folder", 0755, 0, 0600, 0, true, 0777, "' is writable by others"},
  };
  for (const TTrustCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const test::TTempFolder top("trust");
    const std::string folder = top.File("etc");
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const std::string file = folder + "/zellog.ini";
    // The temporary stream closes at the end of this statement, so the content is on file before
    // owner and mode change.
    std::ofstream(file) << "[zel]\n";
    ASSERT_EQ(::chown(file.c_str(), c.FileOwner, 0), 0);
    ASSERT_EQ(::chmod(file.c_str(), c.FileMode), 0);
    ASSERT_EQ(::chown(folder.c_str(), c.FolderOwner, 0), 0);
    ASSERT_EQ(::chmod(folder.c_str(), c.FolderMode), 0);
    std::string checked = file;
    if (c.Linked) {
      const std::string linkFolder = top.File("opt");
      ASSERT_EQ(::mkdir(linkFolder.c_str(), c.LinkFolderMode), 0);
      // The umask may take bits from the mode given to mkdir, such as 0777 to 0755, so chmod sets
      // it exactly.
      ASSERT_EQ(::chmod(linkFolder.c_str(), c.LinkFolderMode), 0);
      checked = linkFolder + "/zellog.ini";
      // A relative target is resolved from the link's folder: opt/../etc/zellog.ini.
      ASSERT_EQ(::symlink("../etc/zellog.ini", checked.c_str()), 0);
    }
    try {
      // 4711 is accepted as an owner besides root, which is why the row with that owner passes.
      RequireTrustedFile(checked, "the configuration file", 4711);
      EXPECT_EQ(c.Refusal, nullptr) << "trusted";
    } catch (const EUntrustedFile& e) {
      // Has to stop the test here, as ends_with below must not be given a null pointer.
      ASSERT_NE(c.Refusal, nullptr) << e.what();
      const std::string message = e.what();
      EXPECT_TRUE(
          message.starts_with("Users other than root could replace or change the "
                              "configuration file: '"))
          << message;
      EXPECT_TRUE(message.ends_with(c.Refusal)) << message;
    }
  }
}

TEST(TrustedFile, AMissingFileIsAnOperatingSystemError) {
  EXPECT_THROW(RequireTrustedFile("/nonexistent/zellog.ini", "the configuration file"), EOSError);
  EXPECT_THROW(RequireTrustedFile("relative/zellog.ini", "the configuration file"), EOSError);
}

}  // namespace
}  // namespace zel
