// Reading one socket's line of /proc/net/udp.
#include "ProcNetUdp.h"

#include <arpa/inet.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace zel::test {

TUdpSocketState ReadUdpSocket(std::string_view address, int port) {
  in_addr binary{};
  if (::inet_pton(AF_INET, std::string(address).c_str(), &binary) != 1) {
    return {};
  }
  // The table shows the address as the hexadecimal of its four bytes read as
  // a number of this machine ("0100007F" for 127.0.0.1 here), and the port in
  // hexadecimal.
  char local[32];
  std::snprintf(local, sizeof local, "%08X:%04X", static_cast<unsigned>(binary.s_addr),
                static_cast<unsigned>(port));
  std::ifstream table("/proc/net/udp");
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
