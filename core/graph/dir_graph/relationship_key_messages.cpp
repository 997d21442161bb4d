/*
 * Builds the text that refuses a row matching several parallel relationships. The message embeds
 * the group description, which counts the group's members in the backend at the time of the call
 * and names both endpoints by type and id.
 */
#include "graph/dir_graph/relationship_key_messages.h"

#include <cstdint>

#include <fmt/format.h>

#include "datatypes/value_text.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/storage/backend/backend_iter.h"
#include "graph/storage/backend/graph_backend.h"
#include "graph/storage/interner/string_interner.h"

namespace tessel::mutation {
namespace {

// "Person id=1": the node's type and id, or its slot when it has neither.
std::string group_endpoint_text(const DirGraph& g, NodeIndex n) {
  std::string type;
  // The type stays empty when the node has no type key or the interner holds no name for it;
  // either case, like a missing or Null id, leads to the slot form, such as "node 7".
  if (auto key = storage::backend_node_type(g.backend, n))
    if (const std::string* name = g.interner->find(*key)) type = *name;
  auto id = storage::backend_node_id(g.backend, n);
  if (type.empty() || !id || id->is_null()) return fmt::format("node {}", n);
  return fmt::format("{} id={}", type, value_display_string(*id));
}

}  // namespace

std::string relationship_group_description(const DirGraph& g, std::string_view relationship_type, NodeIndex source,
                                           NodeIndex target) {
  const InternedKey type_key = name_key(relationship_type);
  std::uint64_t members = 0;
  auto it = storage::backend_edges_connecting(g.backend, source, target);
  // Edges without a record, with another target or of another type are skipped: two KNOWS and one
  // LIKES between the same nodes count as 2.
  while (auto e = it.next())
    if (e->record != nullptr && e->target == target && e->record->connection_type == type_key) ++members;
  return fmt::format("{} '{}' relationships connect ({}) to ({})", members, relationship_type,
                     group_endpoint_text(g, source), group_endpoint_text(g, target));
}

std::string relationship_key_ambiguity_message(const DirGraph& g, std::string_view relationship_type, NodeIndex source,
                                               NodeIndex target, std::string_view row_description,
                                               std::string_view reason) {
  // Doubled braces print as single ones, and the type is passed last to fill the relationship_keys
  // example.
  return fmt::format(
      "{} is ambiguous: {}, and {}. A parallel group is written only through a key property whose value is unique "
      "within the group: pass relationship_keys={{'{}': '<property>'}} and give each row its key",
      row_description, relationship_group_description(g, relationship_type, source, target), reason, relationship_type);
}

}  // namespace tessel::mutation
