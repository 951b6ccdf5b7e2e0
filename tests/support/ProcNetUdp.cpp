// Reading one socket's line of /proc/net/udp or /proc/net/udp6.
#include "ProcNetUdp.h"

#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace zel::test {

namespace {

// The local address column of the table for `address` and `port`, and the
// table that lists it; empty when `address` is no address. The tables show an
// address as the hexadecimal of each four of its bytes read as a number of
// this machine ("0100007F" for 127.0.0.1 here), and the port in hexadecimal.
std::pair<std::string, const char*> TableColumn(std::string_view address, int port) {
  const std::string text(address);
  std::uint8_t bytes[16];
  std::size_t count = 4;
  const char* table = "/proc/net/udp";
  if (::inet_pton(AF_INET, text.c_str(), bytes) != 1) {
    if (::inet_pton(AF_INET6, text.c_str(), bytes) != 1) {
      return {};
    }
    count = 16;
    table = "/proc/net/udp6";
  }
  std::string column;
  for (std::size_t i = 0; i < count; i += 4) {
    std::uint32_t word = 0;
    std::memcpy(&word, bytes + i, 4);
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08X", static_cast<unsigned>(word));
    column += hex;
  }
  char portHex[8];
  std::snprintf(portHex, sizeof portHex, ":%04X", static_cast<unsigned>(port));
  return {column + portHex, table};
}

}  // namespace

TUdpSocketState ReadUdpSocket(std::string_view address, int port) {
  const auto [local, path] = TableColumn(address, port);
  if (local.empty()) {
    return {};
  }
  std::ifstream table(path);
  std::string line;
  std::getline(table, line);  // the header
  while (std::getline(table, line)) {
    // "sl local_address rem_address st tx_queue:rx_queue tr tm->when retrnsmt
    // uid timeout inode ref pointer drops"
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string field; fields >> field;) {
      f.push_back(field);
    }
    if (f.size() < 13 || f[1] != local) {
      continue;
    }
    TUdpSocketState state;
    state.Found = true;
    const std::string& queues = f[4];  // hexadecimal
    state.RxQueueBytes = std::stoull(queues.substr(queues.find(':') + 1), nullptr, 16);
    state.Drops = std::stoull(f[12]);
    return state;
  }
  return {};
}

}  // namespace zel::test
