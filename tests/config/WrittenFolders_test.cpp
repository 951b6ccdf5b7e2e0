// Tests for the folders a configuration has the service write in: the
// folder of a file path, an attribute of a connection string, and what a
// zellog.ini names.
#include "config/WrittenFolders.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "TempFolder.h"

namespace zel {
namespace {

// Follows a configuration from its ini text to the folders it makes the service write in.
// FileFolder turns a file path into its folder, ConnectionAttribute picks one value out of a
// connection string, and WrittenFolders gives the result for the settings that ReadRelaySettings
// takes from a ConfigFile. The first two are tested on plain strings, the last on a real file in a
// temporary folder.
TEST(FileFolder, TakesAbsoluteFilePathsWithoutStepsBack) {
  const struct {
    const char* Path;
    // No value means the path names no usable file: it is relative or empty, ends in a slash or a
    // dot step, or has a .. step. Doubled slashes and inner . steps are merely dropped.
    std::optional<std::string> Folder;
  } cases[] = {
      {"/var/lib/zel_logger/spool.db", "/var/lib/zel_logger"},
      {"/var/lib//zel/./spool.db", "/var/lib/zel"},
      {"//srv/x.db", "/srv"},
      {"/spool.db", "/"},
      {"/a b/100%/x", "/a b/100%"},
      {"spool.db", std::nullopt},
      {"lib/spool.db", std::nullopt},
      {"", std::nullopt},
      {"/var/lib/zel/", std::nullopt},
      {"/var/lib/../tmp/x.db", std::nullopt},
      {"/var/lib/zel/..", std::nullopt},
      {"/var/lib/zel/.", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FileFolder(c.Path), c.Folder) << c.Path;
  }
}

// The name must match whole, in any letter case, and spaces around name and value are dropped.
// Braces protect a semicolon, and }} within them stands for one }, so {/srv/a;b}}c.db} reads as
// /srv/a;b}c.db. A Database= inside another value's braces does not count.
TEST(ConnectionAttribute, ReadsAValueAsDriversDo) {
  const struct {
    const char* Text;
    std::optional<std::string> Database;
  } cases[] = {
      {"Driver=SQLite3;Database=/var/lib/zel/syslog.db;JournalMode=WAL", "/var/lib/zel/syslog.db"},
      {"Driver=SQLite3; DATABASE = /srv/x.db ;", "/srv/x.db"},
      {"database=/srv/x.db", "/srv/x.db"},
      {"Driver={SQLite3};Database={/srv/a;b}}c.db};Timeout=1", "/srv/a;b}c.db"},
      {"Pwd={x;Database=/etc/evil};Database=/srv/real.db", "/srv/real.db"},
      {"Driver={PostgreSQL Unicode};Server=127.0.0.1;Database=logs", "logs"},
      {"Driver=SQLite3;DatabaseX=/srv/x.db;MyDatabase=/srv/y.db", std::nullopt},
      {"Driver=SQLite3", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConnectionAttribute(c.Text, "Database"), c.Database) << c.Text;
  }
}

TEST(WrittenFolders, TheSpoolTheMetricsAndAFileDatabase) {
  const struct {
    const char* Name;
    const char* Ini;
    // The order is part of the result: spool, metrics, then database. A folder shared by two of
    // them appears once, and a pattern that does not expand costs only the database folder.
    std::vector<std::string> Folders;
  } cases[] = {
      {"the packaged configuration",
       "[sql]\nCSPattern=Driver=SQLite3;Database=/var/lib/zel_logger/syslog.db;JournalMode=WAL\n"
       "Spool=/var/lib/zel_logger/spool.db\n",
       {"/var/lib/zel_logger"}},
      {"all three apart",
       "[sql]\nCSPattern=Driver=SQLite3;Database=/srv/logs/syslog.db\nSpool=/var/spool/zel/q.db\n"
       "[sys]\nMetricsFile=/var/lib/prometheus/node-exporter/zel_logger.prom\n",
       {"/var/spool/zel", "/var/lib/prometheus/node-exporter", "/srv/logs"}},
      // The connection string as the service expands it.
      {"the database from the data source",
       "[sql]\nCSPattern=Driver=SQLite3;Database=%2:s\nDataSource=/srv/logs/x.db\n",
       {"/srv/logs"}},
      {"a server database", "[sql]\nCSPattern=Driver={PostgreSQL Unicode};Database=logs\n", {}},
      {"relative paths", "[sql]\nCSPattern=Database=x.db\nSpool=spool.db\n", {}},
      {"a pattern that does not expand",
       "[sql]\nCSPattern=Driver=SQLite3;Database=/srv/%d.db\nSpool=/var/spool/zel/q.db\n",
       {"/var/spool/zel"}},
      {"nothing configured", "", {}},
  };
  // One folder serves all cases, and each round writes zellog.ini there before its settings are
  // read.
  const test::TTempFolder folder("config");
  for (const auto& c : cases) {
    const ConfigFile ini(folder.Write("zellog.ini", c.Ini));
    EXPECT_EQ(WrittenFolders(ReadRelaySettings(ini)), c.Folders) << c.Name;
  }
}

}  // namespace
}  // namespace zel
