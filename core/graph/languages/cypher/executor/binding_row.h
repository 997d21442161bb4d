// BindingRow: one row of a running query, as expressions see it.
//
// Pattern matching binds node variables to node indices, relationship
// variables to their slot and endpoints, and path variables to their hops;
// values are built only when an expression reads a binding. Each list is
// searched front to back by byte-equal name; the first entry decides.
//
// The clause pipeline owns rows; this is the least of the row that expression
// evaluation needs, kept in one place so the pipeline can adopt it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "datatypes/value.h"
#include "graph/languages/cypher/executor/binding_list.h"

namespace tessel::cypher::exec {

// Which incarnation of a relationship slot a binding saw.
struct IdentityStamp {
  bool present = false;
  std::uint64_t epoch = 0;  // the registry's generation at binding
  std::uint32_t incarnation = 0;
};

struct RelationshipBinding {
  // The edge's two nodes as the graph stores them.
  struct Endpoints {
    std::uint32_t source = 0;
    std::uint32_t target = 0;
  };
  IdentityStamp identity;
  Endpoints endpoints;
  std::uint32_t edge = 0;  // the edge index; id(r) of the variable
};

struct HopRecord {
  std::uint64_t connection_type_key = 0;  // interned relationship type
  std::uint32_t node = 0;                 // the node the hop reached
  std::uint32_t edge = 0;                 // the edge index walked
};

struct PathBinding {
  std::vector<HopRecord> hops;
  std::optional<std::vector<IdentityStamp>> identities;  // one per hop, when made under a registry
  std::uint64_t hop_count = 0;
  std::uint32_t start = 0;
  bool var_length = false;  // bound from a variable-length relationship, not a fixed-length path
};

// A row that binds one node and nothing else, the common case of a scan,
// takes no heap block; the row stays as small as four vectors.
struct BindingRow {
  BindingList<std::pair<std::string, std::uint32_t>, 1> nodes;
  BindingList<std::pair<std::string, RelationshipBinding>, 0> relationships;
  BindingList<std::pair<std::string, PathBinding>, 0> paths;
  BindingList<std::pair<std::string, Value>, 0> values;
};

const Value* row_value(const BindingRow& row, std::string_view name);
std::optional<std::uint32_t> row_node(const BindingRow& row, std::string_view name);
const RelationshipBinding* row_edge(const BindingRow& row, std::string_view name);
const PathBinding* row_path(const BindingRow& row, std::string_view name);
bool row_has_path(const BindingRow& row, std::string_view name);

// Each replaces the binding of an equal name or appends a new entry.
void row_set_value(BindingRow& row, std::string name, Value value);
void row_set_node(BindingRow& row, std::string name, std::uint32_t node);
void row_set_path(BindingRow& row, std::string name, PathBinding path);

}  // namespace tessel::cypher::exec
