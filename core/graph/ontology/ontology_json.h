// The stored JSON form of the ontology: the compact text handed to the
// write-ahead log, and the reader shared by the log replay and the graph
// metadata record.
//
// Layout: each record is an object whose members follow a fixed order
// (OntologyStore: version, closed_labels, enforcement, classes,
// relationships; ClassDecl and RelationshipDecl in their declaration order;
// CardinalityDecl: min, max). A writer leaves out false booleans, empty lists
// and maps, absent optionals and an "advisory" enforcement; the reader takes
// those defaults back for missing members ("version" defaults to 1). Readers
// also accept each record as a positional array in member order, skip keys a
// record does not declare, and refuse a declared key given twice. Levels are
// "advisory", "warn", "error" (or {"warn": null}). Name-keyed objects are
// written in ascending byte order of their names.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "graph/ontology/base/ontology_store.h"
#include "graph/schema/expected.h"

namespace tessel {

namespace json_read {
class JsonReader;
struct Failure;
}  // namespace json_read

// Appends the compact JSON text of the store.
void write_ontology_json(const OntologyStore& store, std::string& out);
std::string ontology_json_text(const OntologyStore& store);

// Reads one store from JSON text: one value followed by nothing but white
// space. Failures read "<message> at line <l> column <c>".
Expected<OntologyStore, std::string> read_ontology_json(std::string_view text);

// The same from a reader positioned at the value (the metadata record's
// "ontology" member); the caller reports the failure's position.
Expected<OntologyStore, json_read::Failure> read_ontology_value(json_read::JsonReader& reader, int depth);

// Reads the "managed_labels" object: label name -> "closed" or "open".
Expected<std::map<std::string, ManagedLabelMode>, std::string> decode_managed_labels(std::string_view text);

}  // namespace tessel
