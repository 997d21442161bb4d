// DirGraphReader: the GraphReader of a DirGraph, the door through which
// expressions of a running query read node values, node properties (field
// aliases and reserved keys included) and relationships of the graph.
//
// The pattern executors reach the graph itself through `dir_graph_of(ctx)`:
// a context whose reader is not graph-backed cannot run patterns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "graph/dir_graph/dir_graph.h"
#include "graph/languages/cypher/executor/execution_context.h"
#include "graph/languages/cypher/executor/expression/node_value_keys.h"
#include "graph/languages/cypher/executor/graph_reader.h"

namespace tessel::cypher::exec {

// What node_property_cached keeps of the last node type it met: a scan over
// one label reads many nodes of one type in a row.
struct PropertyReadCache {
  bool valid = false;
  std::uint64_t type = 0;
  const storage::ColumnStore* store = nullptr;
  // Whether reads on the type may take the alias rules, and the type's id
  // and title alias names (none when the type name is unknown: every read
  // then takes the full rules).
  bool aliased = false;
  bool type_named = false;
  const std::string* id_alias = nullptr;
  const std::string* title_alias = nullptr;

  // Whether the aliases turn `key` into another name ("id" or "title").
  bool takes_alias_rules(std::string_view key) const {
    if (!aliased) return false;
    if (!type_named) return true;
    if (id_alias != nullptr && *id_alias != "title" && *id_alias == key) return key != "id";
    if (title_alias != nullptr && *title_alias == key) return key != "title";
    return false;
  }
};

class DirGraphReader final : public GraphReader {
 public:
  // REQUIRES: `graph` outlives the reader.
  explicit DirGraphReader(const DirGraph& graph) : graph_(graph) {}
  // A reader for a statement that cannot write: with `relationship_columns`
  // its reads of relationship properties, and the filters of the expansions
  // it runs, may take typed columns (match/relationship_columns.h).
  DirGraphReader(const DirGraph& graph, bool relationship_columns)
      : graph_(graph), relationship_columns_(relationship_columns) {}

  const DirGraph& dir_graph() const { return graph_; }
  bool relationship_columns() const { return relationship_columns_; }

  std::optional<NodeValue> node_value(std::uint32_t node) const override;
  Value node_property(std::uint32_t node, std::string_view key) const override;
  // node_property with the type's store and field-alias check taken from the
  // cache while the type stays the same. One cache per thread.
  Value node_property_cached(std::uint32_t node, std::string_view key, PropertyReadCache& cache) const;
  // node_property of a key that takes no alias rules on the node's type and
  // is neither "id" nor "title", read by its interned key: the same value.
  Value plain_node_property(std::uint32_t node, std::string_view key, InternedKey interned) const;
  Value node_id(std::uint32_t node) const override;
  std::optional<RelValue> relationship_value(std::uint32_t slot) const override;
  std::optional<Value> relationship_property(std::uint32_t slot, std::string_view key,
                                             std::string* type) const override;
  std::optional<std::string> relationship_type_name(std::uint32_t slot) const override;
  std::optional<std::vector<std::string>> node_labels(std::uint32_t node) const override;
  std::optional<std::string> connection_type_name(std::uint64_t key) const override;
  std::string resolve_field_alias(std::string_view type_name, std::string_view key) const override;

  // The node's state as the expression rules read it; none for a vacant slot.
  std::optional<NodeView> gather_node_view(std::uint32_t node) const;

  // Whether the node type has an id or title field alias.
  bool type_has_aliases(std::uint64_t type_key) const;
  // Whether a read of `key` on the type must take the full alias rules: the
  // type's id or title alias turns the key into another name. Every other
  // key reads as on a type without aliases.
  bool key_takes_alias_rules(std::uint64_t type_key, std::string_view key) const;
  // Fills the cache's alias fields for the type.
  void note_type_aliases(std::uint64_t type_key, PropertyReadCache& cache) const;

 private:
  const DirGraph& graph_;
  bool relationship_columns_ = false;
};

// The graph behind the context's reader, or null when it is not graph-backed.
const DirGraph* dir_graph_of(const ExecutionContext& ctx);
// Whether the context's reader may take relationship columns.
bool reads_relationship_columns(const ExecutionContext& ctx);

// The name of an interned key, or none.
std::optional<std::string_view> interned_name(const DirGraph& g, std::uint64_t key);

}  // namespace tessel::cypher::exec
