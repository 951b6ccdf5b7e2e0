// ParseBindingAddress: reads the dotted IPv4 text of a binding without any
// name look-up, so that only a literal address can ever be bound.
//
// A pure function; any thread may call it.
#pragma once

#include <cstdint>
#include <string_view>

namespace zel {

// Parses a binding address: the text is cut at "." into four parts (the fourth
// ends at the next "." or at the end; anything after it is ignored), each
// trimmed of blanks and control characters and a decimal number 0..255. An
// empty text means every local address (0). Returns false when the text is not
// such an address. `address` is in host byte order and set only on success.
bool ParseBindingAddress(std::string_view text, std::uint32_t& address);

}  // namespace zel
