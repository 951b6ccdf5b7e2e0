// TCommandBatch's stop rule, through psqlODBC: a database that cannot be
// reached while the rows still queued at a stop are written gets one attempt
// to connect, not one per row. The "server" is a loopback listener that
// counts the connections made to it and closes each at once, since a
// stopped server cannot count the attempts made on it.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "TestDatabase.h"
#include "base/UniqueFd.h"
#include "db/BatchWriter.h"
#include "db/OdbcConnection.h"

namespace zel::test {
namespace {

// Listens on 127.0.0.1 on a port of its own and closes every connection it
// accepts, counting them.
class TRefusingServer {
 public:
  TRefusingServer() : FSocket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof local;
    EXPECT_EQ(::bind(FSocket.Get(), reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    EXPECT_EQ(::listen(FSocket.Get(), 64), 0);
    EXPECT_EQ(::getsockname(FSocket.Get(), reinterpret_cast<sockaddr*>(&local), &length), 0);
    FPort = ntohs(local.sin_port);
    FThread = std::jthread([this](std::stop_token stop) {
      pollfd wait{FSocket.Get(), POLLIN, 0};
      while (!stop.stop_requested()) {
        if (::poll(&wait, 1, 20) > 0) {
          const TUniqueFd connection(::accept4(FSocket.Get(), nullptr, nullptr, SOCK_CLOEXEC));
          FAccepted += connection.Valid() ? 1 : 0;
        }
      }
    });
  }

  int Port() const { return FPort; }
  int Accepted() const { return FAccepted.load(); }

 private:
  TUniqueFd FSocket;
  int FPort = 0;
  std::atomic<int> FAccepted{0};
  std::jthread FThread;  // last: ends before the socket closes
};

struct TStopCase {
  const char* Name;
  bool Stopping;
};

TEST(CommandBatch, AtAStopAnUnreachableDatabaseGetsOneAttemptForAllRows) {
  constexpr std::size_t kRows = 20;
  const TStopCase cases[] = {{"running", false}, {"stopping", true}};
  for (const TStopCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const TRefusingServer server;
    TOdbcConnection cn1;
    cn1.SetConnectionString("Driver={" + std::string(kPgUnicodeDriver) +
                            "};Server=127.0.0.1;Port=" + std::to_string(server.Port()) +
                            ";Database=none;Uid=none;Pwd=none;");
    cn1.SetAutoCommit(false);
    TOdbcCommand cmd1("cmd1", cn1);
    cmd1.SetCommandText("INSERT INTO t(m) VALUES (?)");

    // What one attempt to connect costs the listener (the driver may try
    // more than once, e.g. with and without encryption).
    EXPECT_THROW(cn1.Open(), EDatabaseError);
    const int perAttempt = server.Accepted();
    ASSERT_GT(perAttempt, 0);

    const std::vector<std::string> values = {"row"};
    const std::vector<TRow> rows(kRows, values);
    TCommandBatch batch(cn1, cmd1);
    TBatchWriter writer(batch, true);
    struct TFailures final : TRowReport {
      void Stored(std::size_t, std::size_t) override { ADD_FAILURE() << "nothing can be stored"; }
      void Failed(std::size_t row, std::string_view message) override {
        Rows.push_back(row);
        Messages.emplace_back(message);
      }
      void Unavailable(std::size_t, std::string_view) override {
        ADD_FAILURE() << "this writer reports every row";
      }
      std::vector<std::size_t> Rows;
      std::vector<std::string> Messages;
    } report;
    EXPECT_EQ(writer.Write(rows, c.Stopping, report), 0u);
    const std::vector<std::size_t>& failed = report.Rows;
    const std::vector<std::string>& messages = report.Messages;

    ASSERT_EQ(failed.size(), kRows) << "every row is reported";
    for (std::size_t row = 0; row < kRows; ++row) {
      EXPECT_EQ(failed[row], row);
      EXPECT_EQ(messages[row], messages[0]) << "row " << row;
    }
    const int attempts = (server.Accepted() - perAttempt) / perAttempt;
    if (c.Stopping) {
      EXPECT_EQ(attempts, 1) << "one attempt for all rows";
    } else {
      EXPECT_GE(attempts, static_cast<int>(kRows)) << "each row makes its own attempt";
    }
  }
}

}  // namespace
}  // namespace zel::test
