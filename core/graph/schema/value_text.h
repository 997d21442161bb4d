// The text form of a value inside constraint and ontology messages: strings
// as they are, numbers in plain decimal, dates as YYYY-MM-DD, timestamps as
// %Y-%m-%dT%H:%M:%S.
#pragma once

#include <string>
#include <string_view>

#include "datatypes/value.h"

namespace tessel {

std::string value_message_text(const Value& v);

// The variant name of a value ("Int64", "Null", "Map", ...), naming the kind
// of an offending value in refusal messages.
std::string_view value_kind_word(ValueTag tag);
inline std::string_view value_kind_word(const Value& v) { return value_kind_word(v.tag()); }

}  // namespace tessel
