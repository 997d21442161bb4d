// UTF-8 text helpers shared by the framework: validity, lossy decoding of
// process output and file names, and splitting at line feeds.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tessel::rivet {

// Length of the well-formed UTF-8 sequence at `pos`, or 0 when none starts
// there.
std::size_t utf8_sequence_length(std::string_view text, std::size_t pos);
bool is_valid_utf8(std::string_view text);
// Invalid sequences replaced by U+FFFD (one per maximal broken prefix).
std::string lossy_utf8(std::string_view bytes);
// The pieces between line feeds: a text ending in a line feed has a last,
// empty piece, and an empty text is one empty piece. Carriage returns stay.
std::vector<std::string_view> split_lines(std::string_view text);
// True when the arrays and objects of `text`, read as JSON (strings
// skipped), nest deeper than `limit`. One pass, no recursion; it does not
// check the syntax, and a stray closing bracket lowers no depth below 0.
bool json_nests_deeper_than(std::string_view text, std::size_t limit);

}  // namespace tessel::rivet
