// A text between double quotes with backslash escapes for a quote, a
// backslash and control characters (\n, \r, \t, \0, else \u{hex}): how
// messages name a value the reader must see exactly.
#pragma once

#include <string>
#include <string_view>

namespace tessel {

// Appends the text with those escapes and no surrounding quotes; with
// `escape_single_quote` a single quote is escaped as well.
void append_debug_escaped(std::string& out, std::string_view text, bool escape_single_quote = false);

std::string debug_quoted(std::string_view text);

}  // namespace tessel
