// BoundWideText: a parameter value as the database layer binds it.
//
// Thread rules: reentrant, no shared state.
#pragma once

#include <string>
#include <string_view>

namespace zel {

// Replaces the contents of `out` with the wide text bound for the byte value
// `value`, reusing its capacity: AnsiToWide, then each U+0000 as U+FFFD. A
// driver that takes no wide text gets this text's UTF-8 form.
void BoundWideText(std::string_view value, std::u16string& out);

}  // namespace zel
