// Reading a text that holds a list, such as "[1, 'a', true]", as a list of
// scalar values. Properties are often stored as text, so list operations
// accept such a text wherever a list is expected.
//
// A list text is a text that, after trimming white space, begins with "[" and
// ends with "]". The inner text is split at top-level commas (outside quotes
// and brackets) and each item is read on its own as a scalar: nothing is
// nested, so an item "[1, 2]" stays a String.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "datatypes/value.h"

namespace tessel {

// Trims Unicode white space at both ends.
std::string_view trim_white_space(std::string_view text);

bool is_list_text(std::string_view text);

// The items of a list text, each read with read_list_text_item; none when the
// text is not a list text. "[]" gives an empty list; an inner text of only
// white space gives one Null item.
std::optional<ValueList> read_list_text(std::string_view text);

// Splits an inner text at commas outside quotes and brackets. A quote (single
// or double) opens a quoted section closed by the same quote unless a
// backslash precedes it. The text after the last comma is always an item, so
// n commas give n + 1 items. Items are not trimmed.
std::vector<std::string_view> split_list_text_items(std::string_view inner);

// One item, trimmed, read by the first rule that applies: empty -> Null;
// optional sign and decimal digits within 64 bits -> Int64; a decimal float
// ("1.5", "2e3", "inf", "NaN") -> Float64; "true"/"false" -> Boolean; "null"
// -> Null; a quoted text of two or more characters -> NodeRef for
// "__nref:<u32>", else a String with each backslash dropped and the next
// character taken literally; anything else -> the trimmed text as a String.
Value read_list_text_item(std::string_view item);

}  // namespace tessel
