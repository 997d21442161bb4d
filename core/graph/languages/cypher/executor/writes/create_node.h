// Creating the node of one CREATE node pattern from the property values a
// row gave it: identity, title, the checks a new node must pass, storage,
// labels and counters. What depends only on the pattern (its distinct keys
// and which of them name the identity or the title) is worked out once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "datatypes/result.h"
#include "datatypes/value.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/dir_graph/node_run_writer.h"
#include "graph/languages/cypher/executor/execution_context.h"
#include "graph/languages/cypher/executor/writes/write_clauses.h"
#include "graph/languages/cypher/parser/clause.h"

namespace tessel::cypher::exec {

class NodeCreator {
 public:
  // REQUIRES: the graph's declarations (id and title fields, schema,
  // constraints) stay as they are while the creator is used.
  NodeCreator(const DirGraph& g, const CreateNodePattern& pattern);

  // The node type: the pattern's label, or "Node".
  const std::string& type() const { return type_; }
  // The pattern's distinct property keys, ascending: a row's values go in
  // this order, each key present (a later pair of one key replaces an
  // earlier one).
  const std::vector<std::string>& keys() const { return keys_; }
  // For each property pair of the pattern, in written order, its key's
  // position in keys().
  const std::vector<std::size_t>& pair_slots() const { return pair_slots_; }
  // The keys the stored node keeps (those that name no identity or title
  // field), ascending: what a NodeRunWriter for this pattern takes.
  std::vector<std::string> stored_keys() const;

  // Creates the node from one row's values (one per key, moved from). The
  // deadline is checked in `ctx` before the node is stored; `writer`, when
  // given, stores it (made for this pattern's stored keys), else
  // write_node_row does.
  Result<std::uint32_t> create(DirGraph& g, std::span<Value> values, const WriteRunContext& wctx,
                               const ExecutionContext& ctx, MutationStats& stats, NodeRunWriter* writer);

  // Creates nodes from values given column by column (one span per key, all
  // of one length, at least one), as create() row after row would, through
  // `writer` (made for this pattern's stored keys): true, or false with
  // nothing written when the pattern or the writer does not take rows so
  // (create them one by one). The caller checks the deadline.
  Result<bool> create_columns(DirGraph& g, std::span<const std::span<const Value>> columns, const WriteRunContext& wctx,
                              MutationStats& stats, NodeRunWriter& writer);
  // The nodes the last create_columns that answered true made, in row order.
  std::span<const std::uint32_t> columns_created() const { return created_; }

 private:
  std::string type_;
  std::optional<std::string> id_alias_;
  std::optional<std::string> title_alias_;
  const CreateNodePattern& pattern_;
  std::vector<std::string> keys_;
  std::vector<std::size_t> pair_slots_;
  // Positions in keys_; none when the pattern does not write the key, or
  // when an earlier field took it.
  std::optional<std::size_t> alias_id_slot_, plain_id_slot_, alias_title_slot_, title_slot_, name_slot_;
  std::vector<std::size_t> stored_;  // positions of the stored keys, ascending
  // Whether the type declares anything that check_new_node looks at, or the
  // graph is durable.
  bool checks_ = false;
  std::vector<std::string> stored_key_names_;
  std::vector<Value> stored_values_;  // scratch, one per stored key
  // Whether create_columns serves the pattern: the identity from "id" alone,
  // the title from one key or the default, no checks, no further labels.
  bool columns_ = false;
  std::vector<std::span<const Value>> stored_columns_;  // scratch, one per stored key
  std::vector<Value> default_titles_;                   // scratch
  // Whether the type's nodes carry their id as their title, once the type
  // has a node to tell (kept across rows).
  std::optional<bool> titles_mirror_ids_;
  bool titles_mirror_ids(const DirGraph& g);
  std::vector<std::uint32_t> created_;  // scratch
};

}  // namespace tessel::cypher::exec
