// Parsing an ontology declaration (a map value, or JSON text) into a
// validated OntologyStore. Strict: unknown keys, wrong value kinds and
// unknown words are refused with one text naming the place; the first
// problem in reading order is the one reported.
#pragma once

#include <string>
#include <string_view>

#include "datatypes/value.h"
#include "graph/ontology/base/ontology_store.h"
#include "graph/schema/expected.h"

namespace tessel {

Expected<OntologyStore, std::string> ontology_from_dict(const Value& document);
// Parses JSON text, converts it to a value (objects become maps) and reads it.
Expected<OntologyStore, std::string> ontology_from_value(std::string_view json_text);

// The plain conversion of a JSON document into a Value: objects to maps,
// arrays to lists, integers to Int64 (unsigned beyond Int64 to Float64),
// other numbers to Float64. Fails with the JSON reader's message.
Expected<Value, std::string> value_from_json_text(std::string_view json_text);

}  // namespace tessel
