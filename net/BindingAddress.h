// The addresses of [zel] BindingIP, read without any name look-up, so that
// only a literal address can ever be bound: ParseBindingAddress reads the
// dotted IPv4 text of a binding, ReadBindingAddress an IPv4 or IPv6 one, and
// BindingAddressList splits the key's list of them.
//
// Pure functions; any thread may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/SenderAddress.h"

namespace zel {

// Parses a binding address: the text is cut at "." into four parts (the fourth
// ends at the next "." or at the end; anything after it is ignored), each
// trimmed of blanks and control characters and a decimal number 0..255. An
// empty text means every local address (0). Returns false when the text is not
// such an address. `address` is in host byte order and set only on success.
bool ParseBindingAddress(std::string_view text, std::uint32_t& address);

// The address of one binding and the kind of socket it takes.
struct TBindingAddress {
  bool IPv6 = false;  // an IPv6 socket; else an IPv4 one
  // IPv6: the address; IPv4: the address as ::ffff:a.b.c.d (0.0.0.0 for
  // every local address).
  TSenderAddress Address;
};

// A binding address: what ParseBindingAddress takes is IPv4, exactly as it
// reads it; any other text that holds a ":" is an IPv6 literal (inet_pton,
// trimmed of blanks and control characters; no zone index): "::1", "::"
// (every address, IPv4 ones too where the system allows dual stack),
// "2001:db8::7". Nothing for any other text.
std::optional<TBindingAddress> ReadBindingAddress(std::string_view text);

// The addresses of a BindingIP value: a comma-separated list, each entry
// trimmed of blanks and control characters, empty entries left out. A value
// with no entry at all (an empty one) is one empty address: every local IPv4
// address, as ParseBindingAddress reads it.
std::vector<std::string> BindingAddressList(std::string_view text);

// A binding's address and port as one text: "127.0.0.1:514", "0.0.0.0:514"
// for the empty address (every local IPv4 one), "[::1]:514" for IPv6.
std::string EndpointText(std::string_view address, std::int32_t port);

}  // namespace zel
