/*
 * Walks a text byte by byte and rewrites what would be invisible or ambiguous in a message, so
 * debug_quoted only has to add the outer quotes.
 */
#include "datatypes/debug_quoted.h"

#include <fmt/format.h>

namespace tessel {

void append_debug_escaped(std::string& out, std::string_view text, bool escape_single_quote) {
  // Reading as unsigned keeps UTF-8 bytes from 0x80 up out of the `c < 0x20` test, where a signed
  // char would be negative.
  for (const unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      case '\'':
        if (escape_single_quote) out += '\\';
        out += '\'';
        break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out += static_cast<char>(c);  // UTF-8 bytes pass through unchanged
    }
  }
}

std::string debug_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  append_debug_escaped(out, text);
  out.push_back('"');
  return out;
}

}  // namespace tessel
