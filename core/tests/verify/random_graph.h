// Small random graphs for the verification run: a few node types with
// secondary labels, relationship types with self-loops and parallel
// relationships, properties of every kind the engine stores (some columns of
// one kind, so that the typed-column routes answer, some mixed, some cells
// absent), ids and titles as the engine models them, and at times one long
// type made by UNWIND so that scans run long enough to go parallel. A graph
// is held as its parts, so that the minimiser can drop them one by one, and
// is made through CREATE statements, so that every storage mode can make it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "known_faults.h"
#include "random_source.h"

namespace tessel::verify {

// The kind of a value as the generators track it; Any where the kinds mix,
// Entity for nodes, relationships and paths.
enum class Kind { Int, Float, String, Bool, Date, DateTime, Duration, Point, List, Map, Any, Entity };

struct Prop {
  std::string key;
  std::string literal;  // Cypher text of the value
};

struct NodeSpec {
  std::string type;
  std::vector<std::string> labels;  // secondary labels
  std::vector<Prop> props;
};

struct RelSpec {
  std::size_t from = 0, to = 0;  // indices into the nodes
  std::string type;
  std::vector<Prop> props;
};

// A property key and the kind of its values in one type (Any: mixed).
struct KeyKind {
  std::string key;
  Kind kind = Kind::Any;
};

// The long type: `count` nodes of type "S" made by one UNWIND, with the
// properties `id` (1..count), `a` (an integer, absent on every 97th), `t`
// (text in two cases), `m` (integers, one text among them), `f` (floats) and
// `w` (a few words, some repeated, longer in every other run of 300 nodes,
// with a BM25 text index in the storages that keep one), and a
// relationship of type R from every 250th to each node of the first node's
// type.
// How the integers reach the long type's float key f: Cypher SET, SET +=,
// REMOVE and then SET, MERGE ... ON MATCH SET, the fluent update, or a
// mutation batch of update rows (an upsert of existing nodes).
enum class FloatWriter : std::uint8_t { Set, SetMap, RemoveThenSet, MergeOnMatch, Update, Upsert };

struct LongType {
  std::size_t count = 0;
  bool hops = false;  // Q relationships between the type's nodes
  // Edits of the Q relationships after they are made: 0 none; 1 some
  // deleted, and some S with theirs (slots left vacant); 2 those, then new Q
  // that take vacant slots again.
  int hop_edits = 0;
  // Some of the type's nodes without the text of its text index.
  bool text_gaps = false;
  // Integers SET into the float key f once the type is made (see
  // reopened_statements).
  bool float_edits = false;
  FloatWriter float_writer = FloatWriter::Set;
};

// Vectors on the nodes of type A at times: each such node has a key `vk`
// of a number of its own, a vector made from it sits in the store "vk_emb"
// (three in four of them; a few are all zeros), and in half of those graphs
// an HNSW index over it searches wide enough to visit every node.
enum class VectorPlan : std::uint8_t { None, Stored, Indexed };

struct GraphSpec {
  std::vector<NodeSpec> nodes;
  VectorPlan vectors = VectorPlan::None;
  std::vector<RelSpec> rels;
  LongType long_type;
  // What the statements may name: every type, label, relationship type and
  // key of the graph, and some that it lacks.
  std::vector<std::string> types, labels, rel_types;
  std::map<std::string, std::vector<KeyKind>> keys;  // node type -> its keys
  std::vector<KeyKind> rel_keys;
  // Key -> the literals the graph holds under it, for statements that
  // find rows.
  std::map<std::string, std::vector<std::string>> values;
  // An ontology in its stored JSON form, declared and its labels
  // materialised after the statements: a label whose classes below it are
  // node types, so that scans of it may take its closure's indexes.
  std::optional<std::string> ontology;
};

GraphSpec random_graph(Random& random, const Avoided& avoided);
// At times gives the graph an ontology: the label "X" over the node types
// that carry it and perhaps one more, so that the label stays closed.
void draw_ontology(Random& random, GraphSpec& graph);

// The CREATE statements that make the graph, in order.
std::vector<std::string> create_statements(const GraphSpec& graph);
// The statements that write the graph once those have run: a disk graph
// publishes its generation and reopens it first, so that they write over
// columns read from the files.
std::vector<std::string> reopened_statements(const GraphSpec& graph);
// Whether those integers are written by the engine's fluent update or a
// mutation batch instead of statements (write_reopened_updates).
bool writes_reopened_updates(const GraphSpec& graph);
// The text index builds and the vector stores and index that follow them,
// in every storage but the disk.
std::vector<std::string> text_index_statements(const GraphSpec& graph);
// A lookup of one id of each node type that has ids. A disk graph runs them
// before its save, so that the save writes each type's id index and the
// reopened graph answers lookups by id from the id index file.
std::vector<std::string> id_lookup_statements(const GraphSpec& graph);

// A literal of the kind, drawn from small pools whose values meet often
// (equal integers and floats, strings that differ in case only). `stored`
// keeps to what a property can hold.
std::string random_literal(Random& random, Kind kind, bool stored);

}  // namespace tessel::verify
