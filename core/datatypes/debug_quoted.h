// A text between double quotes with backslash escapes for a quote, a
// backslash and control characters (\n, \r, \t, else \u{hex}): how messages
// name a value the reader must see exactly.
#pragma once

#include <string>
#include <string_view>

namespace tessel {

std::string debug_quoted(std::string_view text);

}  // namespace tessel
