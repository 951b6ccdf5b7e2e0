// Tests for the socket error message: Linux errno values with the table's texts.
#include "net/SocketError.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <string_view>

namespace zel {
namespace {

// Checks how an errno value becomes a message and that the texts behind the messages differ from
// one another. The first test compares SocketErrorMessage with ESocketError, which must carry the
// same message and keep its code; the second reads the bare texts through SocketErrorText.
TEST(SocketError, MessageCarriesLinuxCodeAndTextForTheSameMeaning) {
  struct TCase {
    int Code;
    const char* Message;
  };
  // A message is the prefix, the code in decimal, CR LF and the text. A code without a text keeps
  // everything up to the line break, as EPERM shows. The numbers are spelled out, so the rows hold
  // only where errno has Linux's values.
  const TCase cases[] = {
      {EMSGSIZE, "Socket Error # 90\r\nMessage too long."},
      {EADDRINUSE, "Socket Error # 98\r\nAddress already in use."},
      {EACCES, "Socket Error # 13\r\nAccess denied."},
      {EINTR, "Socket Error # 4\r\nInterrupted system call."},
      {EBADF, "Socket Error # 9\r\nBad file number."},
      {EAGAIN, "Socket Error # 11\r\nOperation would block."},
      {EOPNOTSUPP, "Socket Error # 95\r\nOperation not supported on socket."},
      {ENOTEMPTY, "Socket Error # 39\r\nDirectory not empty"},
      {EPERM, "Socket Error # 1\r\n"},  // not in the table: empty text
      {0, "Socket Error # 0\r\n"},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(SocketErrorMessage(c.Code), c.Message) << c.Code;
    const ESocketError error(c.Code);
    EXPECT_STREQ(error.what(), c.Message);
    EXPECT_EQ(error.Code(), c.Code);
  }
}

// EAGAIN is left out because on Linux it equals EWOULDBLOCK, and listing both would report a
// duplicate.
TEST(SocketError, EveryTableTextIsDistinct) {
  // A slip in the mapping (two codes on one row) would show as a duplicate.
  const int codes[] = {EINTR,           EBADF,        EACCES,       EFAULT,       EINVAL,
                       EMFILE,          EWOULDBLOCK,  EINPROGRESS,  EALREADY,     ENOTSOCK,
                       EDESTADDRREQ,    EMSGSIZE,     EPROTOTYPE,   ENOPROTOOPT,  EPROTONOSUPPORT,
                       ESOCKTNOSUPPORT, EOPNOTSUPP,   EPFNOSUPPORT, EAFNOSUPPORT, EADDRINUSE,
                       EADDRNOTAVAIL,   ENETDOWN,     ENETUNREACH,  ENETRESET,    ECONNABORTED,
                       ECONNRESET,      ENOBUFS,      EISCONN,      ENOTCONN,     ESHUTDOWN,
                       ETOOMANYREFS,    ETIMEDOUT,    ECONNREFUSED, ELOOP,        ENAMETOOLONG,
                       EHOSTDOWN,       EHOSTUNREACH, ENOTEMPTY};
  // The set compares characters, not pointers, so equal texts stored in two places still collide.
  std::set<std::string_view> texts;
  for (const int code : codes) {
    const std::string_view text = SocketErrorText(code);
    EXPECT_FALSE(text.empty()) << code;
    EXPECT_TRUE(texts.insert(text).second) << code << ": " << text;
  }
  // Matches the number of codes listed above; a code added there must raise it too.
  EXPECT_EQ(texts.size(), 38u);
}

}  // namespace
}  // namespace zel
