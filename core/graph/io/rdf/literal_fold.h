// Folding an RDF literal into a property value by its datatype: XSD
// numbers, booleans, dates, date-times and durations, WKT points, and the
// system's JSON and mixed-duration datatypes. Never fails: an unknown
// datatype, or a lexical form its datatype does not accept, gives a String
// holding the lexical form unchanged.
#pragma once

#include <string_view>

#include "datatypes/value.h"

namespace tessel::rdf {

Value fold_literal(std::string_view lexical, std::string_view datatype);

// The text without its zone: a final "Z"; else cut at the last "+"; else cut
// at the last "-" when it stands at byte 10 or later.
std::string_view strip_timezone_suffix(std::string_view text);

}  // namespace tessel::rdf
