// Passwords found in connection strings and kept out of messages.
#include "db/ConnectionSecrets.h"

#include <gtest/gtest.h>

namespace zel {
namespace {

using Secrets = std::vector<std::string>;

TEST(ConnectionSecretsTest, FindsPasswordValuesInEveryForm) {
  const struct {
    std::string_view In;
    Secrets Out;
  } cases[] = {
      {"Driver=SQLite3;Database=/x.db", {}},
      {"Driver={PostgreSQL Unicode};Uid=u;Pwd=s3cret!;Port=5", {"s3cret!"}},
      {"PASSWORD=endsWithout", {"endsWithout"}},
      {"pwd = spaced  ;x=1", {"spaced"}},
      {"Pwd={a;b=c}}d};Uid=me", {"a;b=c}d"}},
      {"Pwd=abc", {}},  // too short to look for
      {"Pwd=same1;Password=same1;PWD=other", {"same1", "other"}},
      {"Uid=Pwd;Server=h", {}},
      {"Pwd=caf\xE9s", {"caf\xC3\xA9s"}},  // in the form a driver's message would hold it
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConnectionStringSecrets(c.In), c.Out) << c.In;
  }
}

TEST(ConnectionSecretsTest, RedactsEveryOccurrence) {
  std::string text = "login failed for hunter22 (hunter22hunter22)";
  RedactSecrets(text, {"hunter22"});
  EXPECT_EQ(text, "login failed for *** (******)");
  std::string untouched = "nothing secret";
  RedactSecrets(untouched, {"hunter22"});
  EXPECT_EQ(untouched, "nothing secret");
}

}  // namespace
}  // namespace zel
