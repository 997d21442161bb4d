// The text-index procedures: db.node_text_index.build, refresh, drop and
// list, and their db.relationship_text_index twins.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <map>
#include <tuple>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "datatypes/value_text.h"
#include "graph/embeddings/hnsw.h"
#include "graph/embeddings/hnsw_route.h"
#include "graph/embeddings/node_stores.h"
#include "graph/embeddings/relationship_stores.h"
#include "graph/embeddings/relationship_vector_search.h"
#include "graph/embeddings/relationship_writes.h"
#include "graph/embeddings/text_embedding.h"
#include "graph/embeddings/text_indexes.h"
#include "graph/embeddings/vector_scoring.h"
#include "graph/languages/cypher/executor/execution_support.h"
#include "graph/languages/cypher/executor/expression/bindings.h"
#include "graph/languages/cypher/executor/match/path_binding.h"
#include "graph/languages/cypher/executor/procedures/procedure_families.h"
#include "graph/languages/cypher/executor/procedures/retrieval_procedure_parts.h"
#include "graph/languages/cypher/executor/writes/write_clauses.h"
#include "graph/storage/backend/graph_backend.h"

namespace tessel::cypher::exec {
namespace retrieval_parts {
namespace {

// The entity a text-index procedure works on, by its family.
embeddings::TextIndexEntity text_index_entity(std::string_view name) {
  // Every name outside the relationship family counts as Node, so a new family would need its own
  // test here.
  return name.starts_with("db.relationship_text_index.") ? embeddings::TextIndexEntity::Relationship
                                                         : embeddings::TextIndexEntity::Node;
}

}  // namespace

// Serves both families: the name picks the entity, and the two build calls take the same
// arguments. The result is a single row of counts.
Result<ProcedureRows> text_index_build(WriteCall& call) {
  TESSEL_TRY(check_keys(call.name, call.params, kTextBuildKeys));
  const TypeColumn key = TESSEL_TRY(read_type_column(call.params, call.name));
  // auto_refresh_limit may be left out; text_index_list then shows null for an index that carries
  // no limit.
  const auto limit = TESSEL_TRY(non_negative_param(call.params, "auto_refresh_limit", call.name));
  auto built = text_index_entity(call.name) == embeddings::TextIndexEntity::Relationship
                   ? embeddings::build_relationship_text_index(call.g, key.type, key.column, limit)
                   : embeddings::build_node_text_index(call.g, key.type, key.column, limit);
  if (!built.ok()) return call_failure(call.name, built.message());
  BindingRow row;
  row_set_value(row, "indexed", retrieval_count_value(built->indexed));
  row_set_value(row, "skipped", retrieval_count_value(built->skipped));
  row_set_value(row, "terms", retrieval_count_value(built->terms));
  return ProcedureRows{std::move(row)};
}

// Needs an index that already exists. A missing one is an error, where text_index_drop merely
// reports false.
Result<ProcedureRows> text_index_refresh(WriteCall& call) {
  TESSEL_TRY(check_keys(call.name, call.params, kTypeColumnKeys));
  const TypeColumn key = TESSEL_TRY(read_type_column(call.params, call.name));
  const embeddings::TextIndexEntity entity = text_index_entity(call.name);
  const bool relationship = entity == embeddings::TextIndexEntity::Relationship;
  auto index = relationship ? embeddings::find_relationship_text_index(call.g, key.type, key.column)
                            : embeddings::find_node_text_index(call.g, key.type, key.column);
  // The message spells out the call that would build the index. For a node index on Person.bio it
  // suggests `db.node_text_index.build({type: 'Person', text_column: 'bio'})`; {0} is reused for
  // the family name, and the doubled braces print as single ones.
  if (!index)
    return call_failure(call.name, fmt::format("no {0} text index on '{1}.{2}'. Build one with CALL "
                                               "db.{0}_text_index.build({{type: '{1}', text_column: '{2}'}}).",
                                               relationship ? "relationship" : "node", key.type, key.column));
  BindingRow row;
  // The refresh runs inside this expression, and its count becomes the row's only cell.
  row_set_value(row, "refreshed",
                retrieval_count_value(embeddings::refresh_text_index(call.g, *index, entity, key.type, key.column)));
  return ProcedureRows{std::move(row)};
}

// The drop call's flag is reported as it stands, so a false result still yields a row and raises
// no error.
Result<ProcedureRows> text_index_drop(WriteCall& call) {
  TESSEL_TRY(check_keys(call.name, call.params, kTypeColumnKeys));
  const TypeColumn key = TESSEL_TRY(read_type_column(call.params, call.name));
  const bool dropped = text_index_entity(call.name) == embeddings::TextIndexEntity::Relationship
                           ? embeddings::drop_relationship_text_index(call.g, key.type, key.column)
                           : embeddings::drop_node_text_index(call.g, key.type, key.column);
  BindingRow row;
  row_set_value(row, "dropped", Value(dropped));
  return ProcedureRows{std::move(row)};
}

// Accepts the same two keys as refresh and drop, but both are optional here; one left out stays
// empty and filters nothing.
Result<ListFilters> read_filters(const ReadCall& call) {
  TESSEL_TRY(check_keys(call.name, call.params, kTypeColumnKeys));
  ListFilters out;
  out.type = PROCEDURE_TRY(optional_string_param(call.params, "type", call.name));
  out.column = PROCEDURE_TRY(optional_string_param(call.params, "text_column", call.name));
  return out;
}

// Yields one row per index of the chosen family, in the order its map iterates. Nothing matching
// gives no rows and no error.
Result<ProcedureRows> text_index_list(ReadCall& call) {
  const ListFilters filters = TESSEL_TRY(read_filters(call));
  const embeddings::TextIndexEntity entity = text_index_entity(call.name);
  const bool relationship = entity == embeddings::TextIndexEntity::Relationship;
  ProcedureRows rows;
  for (const auto& [key, index] : relationship ? *call.g.relationship_text_indexes : *call.g.node_text_indexes) {
    // Both filters must hold when both are given; with type Person alone, every indexed column of
    // Person is listed. Testing here, before text_index_status, spares the status work for indexes
    // that are left out.
    if ((filters.type && *filters.type != key.first) || (filters.column && *filters.column != key.second)) continue;
    const embeddings::TextIndexStatus status =
        embeddings::text_index_status(call.g, *index, entity, key.first, key.second);
    BindingRow row;
    row_set_value(row, "entity", Value(relationship ? "relationship" : "node"));
    row_set_value(row, "type", Value(key.first));
    row_set_value(row, "text_column", Value(key.second));
    row_set_value(row, "documents", retrieval_count_value(status.documents));
    row_set_value(row, "terms", retrieval_count_value(status.terms));
    row_set_value(row, "skipped", retrieval_count_value(status.skipped));
    // The state follows from the pending count alone, and delta shows that count: pending 0 reads
    // online with delta 0, pending 3 reads stale with delta 3.
    row_set_value(row, "index_state", Value(status.pending == 0 ? "online" : "stale"));
    row_set_value(row, "delta", retrieval_count_value(status.pending));
    // A limit of 0 is shown as 0; only an unset limit becomes null.
    row_set_value(row, "auto_refresh_limit",
                  index->auto_refresh_limit ? retrieval_count_value(*index->auto_refresh_limit) : Value());
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace retrieval_parts

}  // namespace tessel::cypher::exec
