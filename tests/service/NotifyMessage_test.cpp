// Reading notify messages back: the status record's seven fields and the
// words, exactly what the service writes, and nothing that merely looks like
// a record.
#include "service/NotifyMessage.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "service/ControlProtocol.h"
#include "service/ServiceManager.h"

namespace zel {
namespace {

// Tests ReadNotifyMessage from two sides: first with a table of messages written out by hand, then
// with messages that NotifyMessage and NotifyTextMessage produce. Each row pairs a message with
// either the malformed flag or the status and words expected from it. The table fixes what counts
// as a record down to single blanks and digits, while the second test ties the reader to the
// writer, so that neither can change its format alone.
struct TReadCase {
  const char* Name;
  std::string Message;
  bool Malformed;                        // ReadNotifyMessage gives nullopt
  std::optional<TServiceStatus> Status;  // when well-formed
  // An absent value means the message has no STATUS= line, while an empty one means the line is
  // there with nothing after it, as in the row "empty words".
  std::optional<std::string_view> Text;  // when well-formed
};

TEST(ReadNotifyMessage, AWellFormedReportIsReadBackAndAnyOtherIsMalformed) {
  // Listed in the order of the record's numbers, so this equals "16 4 7 0 0 0 5000" in the
  // messages below.
  const TServiceStatus running{SERVICE_WIN32_OWN_PROCESS, 4, 7, 0, 0, 0, 5000};
  const TReadCase cases[] = {
      {"well-formed report", "X_ZEL_STATUS=16 4 7 0 0 0 5000\nREADY=1\nSTATUS=running", false,
       running, "running"},
      {"largest numbers", "X_ZEL_STATUS=4294967295 1 2 3 4 5 4294967295", false,
       TServiceStatus{4294967295u, 1, 2, 3, 4, 5, 4294967295u}, std::nullopt},
      {"record after other lines", "READY=1\nSTATUS=running\nX_ZEL_STATUS=16 4 7 0 0 0 5000", false,
       running, "running"},
      {"first of two records", "X_ZEL_STATUS=16 4 7 0 0 0 5000\nX_ZEL_STATUS=1 2 3", false, running,
       std::nullopt},
      {"refresh with STATUS= only", "STATUS=running: 5 received", false, std::nullopt,
       "running: 5 received"},
      {"empty words", "X_ZEL_STATUS=16 4 7 0 0 0 5000\nSTATUS=", false, running, ""},
      {"neither record nor words", "READY=1", false, std::nullopt, std::nullopt},
      {"six fields", "X_ZEL_STATUS=16 4 7 0 0 0\nSTATUS=running", true, {}, {}},
      {"eight fields", "X_ZEL_STATUS=16 4 7 0 0 0 5000 1\nSTATUS=running", true, {}, {}},
      {"non-number", "X_ZEL_STATUS=16 4 seven 0 0 0 5000", true, {}, {}},
      {"negative number", "X_ZEL_STATUS=16 4 -7 0 0 0 5000", true, {}, {}},
      {"beyond 32 bits", "X_ZEL_STATUS=16 4 7 0 0 0 4294967296", true, {}, {}},
      {"double blank", "X_ZEL_STATUS=16 4  7 0 0 0 5000", true, {}, {}},
      {"leading blank", "X_ZEL_STATUS= 16 4 7 0 0 0 5000", true, {}, {}},
      {"trailing blank", "X_ZEL_STATUS=16 4 7 0 0 0 5000 ", true, {}, {}},
      {"carriage return", "X_ZEL_STATUS=16 4 7 0 0 0 5000\r\nSTATUS=running", true, {}, {}},
      {"empty record", "X_ZEL_STATUS=\nSTATUS=running", true, {}, {}},
  };
  for (const TReadCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::optional<TNotifyContent> content = ReadNotifyMessage(c.Message);
    // Malformed rows end here, so their empty Status and Text are never compared.
    ASSERT_EQ(!content, c.Malformed);
    if (content) {
      EXPECT_EQ(content->Status, c.Status);
      EXPECT_EQ(content->Text, c.Text);
    }
  }
}

// Whatever the service reports, the reader gets back the record it wrote and
// its words: every state, with the fields that vary by state.
TEST(ReadNotifyMessage, ReadsBackEveryReportAsWritten) {
  for (std::uint32_t state = 1; state <= 7; ++state) {
    SCOPED_TRACE(StateText(state));
    // The fields differ enough for a swap to show. State 1 carries 1067 and 42 as its two exit
    // codes, state 2 has 0 instead of 7 as its third field, and a pending state repeats its own
    // number as the check point.
    const TServiceStatus status{SERVICE_WIN32_OWN_PROCESS,
                                state,
                                state == 2 ? 0u : 7u,
                                state == 1 ? 1067u : 0,
                                state == 1 ? 42u : 0,
                                IsPending(static_cast<TServiceState>(state)) ? state : 0,
                                5000};
    const std::string words = StatusText(static_cast<TServiceState>(state), "", "5 received");
    const std::string message = NotifyMessage(status, words);
    const std::optional<TNotifyContent> content = ReadNotifyMessage(message);
    ASSERT_TRUE(content) << message;
    EXPECT_EQ(content->Status, status) << message;
    EXPECT_EQ(content->Text, words) << message;
  }
  // A refresh carries the words alone.
  const std::string refresh = NotifyTextMessage("running: 5 received");
  const std::optional<TNotifyContent> content = ReadNotifyMessage(refresh);
  ASSERT_TRUE(content);
  // A message without a record is still well-formed: the content is there and only its Status is
  // empty.
  EXPECT_EQ(content->Status, std::nullopt);
  EXPECT_EQ(content->Text, "running: 5 received");
}

}  // namespace
}  // namespace zel
