// The text form of a value inside constraint messages: the display string,
// with timestamps written %Y-%m-%dT%H:%M:%S.
#pragma once

#include <string>
#include <string_view>

#include "datatypes/value.h"

namespace tessel {

std::string value_message_text(const Value& v);

// The variant name of a value ("Int64", "Null", "Map", ...), naming the kind
// of an offending value in refusal messages.
inline std::string_view value_kind_word(const Value& v) { return builtin_value_type_name(v); }

}  // namespace tessel
