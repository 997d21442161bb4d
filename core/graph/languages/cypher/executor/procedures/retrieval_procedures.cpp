// The retrieval procedures' shared parameter readers and the routers: the
// body of each text-index and embedding-store procedure by name, and the
// db.embeddings.* and db.text_index.* routers that pick one by entity. The
// procedures themselves: text_index_procedures.cpp,
// node_embedding_procedures.cpp, relationship_embedding_procedures.cpp,
// embedding_generation_procedures.cpp.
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

// Value holds integers as signed 64-bit, so the cast keeps a count exact up to
// 9223372036854775807.
Value retrieval_count_value(std::uint64_t n) { return Value(static_cast<std::int64_t>(n)); }

// Puts the procedure's name in front of the message, so name "db.x" and message "bad" give an
// execution error reading "CALL db.x: bad".
GraphError call_failure(std::string_view name, std::string_view message) {
  return GraphError::execution(fmt::format("CALL {}: {}", name, message));
}

// A required text that is not empty.
Result<std::string> required_name(const ProcedureParams& params, std::string_view key, std::string_view name) {
  return PROCEDURE_TRY(required_nonempty_string_param(params, key, name));
}

// An absent key and an explicit null both come back as an empty optional, which leaves the default
// to the caller. 0 is accepted; -1, or a value not held as an integer, is refused.
Result<std::optional<std::uint64_t>> non_negative_param(const ProcedureParams& params, std::string_view key,
                                                        std::string_view name) {
  const Value* v = find_param(params, key);
  if (v == nullptr || v->is_null()) return std::optional<std::uint64_t>();
  const auto* i = std::get_if<std::int64_t>(&v->data());
  if (i == nullptr || *i < 0) return call_failure(name, fmt::format("'{}' must be a non-negative integer", key));
  // The sign test above makes this cast lossless.
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(*i));
}

// The range check is left to positive_int_param; this wrapper changes the integer to unsigned and
// keeps an empty result empty.
Result<std::optional<std::uint64_t>> positive_param(const ProcedureParams& params, std::string_view key,
                                                    std::string_view name) {
  auto v = PROCEDURE_TRY(positive_int_param(params, key, name));
  if (!v) return std::optional<std::uint64_t>();
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(*v));
}

// 'type' is read first, so a call that lacks both keys is told about 'type'.
Result<TypeColumn> read_type_column(const ProcedureParams& params, std::string_view name) {
  TypeColumn out;
  out.type = TESSEL_TRY(required_name(params, "type", name));
  out.column = TESSEL_TRY(required_name(params, "text_column", name));
  return out;
}

// The checker's error is passed up as it is. Its subject is given as "CALL <name>", the same
// prefix that call_failure uses.
Result<void> check_keys(std::string_view name, const ProcedureParams& params,
                        std::span<const std::string_view> accepted) {
  PROCEDURE_TRY(check_procedure_params(fmt::format("CALL {}", name), params, accepted));
  return {};
}

}  // namespace retrieval_parts

// ---- the routers of db.embeddings.* and db.text_index.* ----

namespace retrieval_parts {

// The routed procedure of a router call: its entity parameter read and taken
// out of the parameters.
Result<std::string> routed_name(std::string_view name, ProcedureParams& params) {
  // An absent or null entity leaves this default, so db.embeddings.set without one becomes
  // db.node_embeddings.set.
  std::string entity = "node";
  if (const Value* v = find_param(params, "entity"); v != nullptr && !v->is_null()) {
    const std::string* text = v->as_string();
    // A value that is not a string gives a null text and fails here together with unknown words.
    // The comparison is exact, so 'Node' is refused.
    if (text == nullptr || (*text != "node" && *text != "relationship"))
      return call_failure(name, fmt::format("'entity' must be 'node' (the default) or 'relationship', got {}",
                                            value_display_string(*v)));
    entity = *text;
  }
  // The entity now lives in the routed name, so the key is taken out and the routed body sees just
  // the parameters meant for it.
  params.erase(std::remove_if(params.begin(), params.end(), [](const auto& p) { return p.first == "entity"; }),
               params.end());
  // The search starts at 3 to pass the dot of "db.". In "db.text_index.build" the next dot is at
  // 13, the family is the 10 characters from 3, and ".build" keeps its dot, so a relationship call
  // becomes "db.relationship_text_index.build". The name must have that second dot, which the
  // prefixes tested before a router is chosen ensure.
  const std::size_t dot = name.find('.', 3);
  const std::string_view family = name.substr(3, dot - 3);  // "embeddings" or "text_index"
  return fmt::format("db.{}_{}{}", entity, family, name.substr(dot));
}

namespace {

// Declared ahead because write_router calls it and its definition comes after the routers.
WriteBody retrieval_write_body_of(std::string_view name);

// Works on a copy of the parameters, since routed_name erases the entity and the caller's call
// must stay as it was. The body then runs with the routed name and the same yields.
Result<ProcedureRows> read_router(ReadCall& call) {
  ProcedureParams params = call.params;
  const std::string routed = TESSEL_TRY(routed_name(call.name, params));
  ReadBody body = retrieval_read_body_of(routed);
  // Reached when the family lacks the operation: db.text_index.query routes to
  // db.node_text_index.query, which the read table does not list.
  if (body == nullptr)
    return GraphError::internal(fmt::format("CALL {}: {} has no procedure body", call.name, routed), TESSEL_HERE);
  ReadCall inner{call.ctx, call.g, routed, std::move(params), call.named_yields, call.resolved_yields};
  return body(inner);
}

// The same steps as read_router against the write table. The routed name and the parameter copy
// live in this frame until the body returns.
Result<ProcedureRows> write_router(WriteCall& call) {
  ProcedureParams params = call.params;
  const std::string routed = TESSEL_TRY(routed_name(call.name, params));
  WriteBody body = retrieval_write_body_of(routed);
  // An operation that the table lacks ends here, for example db.text_index.embed, which becomes
  // db.node_text_index.embed.
  if (body == nullptr)
    return GraphError::internal(fmt::format("CALL {}: {} has no procedure body", call.name, routed), TESSEL_HERE);
  WriteCall inner{call.g, call.ctx, routed, params, call.run};
  return body(inner);
}

}  // namespace

// Matches whole names and returns null for one it does not list. Both entities share the
// text-index body, while the embedding stores have a body for each entity.
ReadBody retrieval_read_body_of(std::string_view name) {
  if (name == "db.node_text_index.list" || name == "db.relationship_text_index.list") return &text_index_list;
  if (name == "db.node_embeddings.list") return &store_list;
  if (name == "db.node_embeddings.query") return &store_query;
  if (name == "db.relationship_embeddings.list") return &relationship_store_list;
  if (name == "db.relationship_embeddings.query") return &relationship_store_query;
  return nullptr;
}

namespace {

// The write counterpart of retrieval_read_body_of. A new write procedure needs a line here, or
// both the direct name and its router end in null.
WriteBody retrieval_write_body_of(std::string_view name) {
  if (name == "db.node_text_index.build" || name == "db.relationship_text_index.build") return &text_index_build;
  if (name == "db.node_text_index.refresh" || name == "db.relationship_text_index.refresh") return &text_index_refresh;
  if (name == "db.node_text_index.drop" || name == "db.relationship_text_index.drop") return &text_index_drop;
  if (name == "db.node_embeddings.set") return &store_set;
  if (name == "db.node_embeddings.drop") return &store_drop;
  if (name == "db.node_embeddings.build_index") return &store_build_index;
  if (name == "db.node_embeddings.refresh_index") return &store_refresh_index;
  if (name == "db.node_embeddings.drop_index") return &store_drop_index;
  if (name == "db.node_embeddings.remove") return &node_vectors_remove;
  if (name == "db.node_embeddings.embed") return &node_embeddings_embed;
  if (name == "db.relationship_embeddings.embed") return &relationship_embeddings_embed;
  if (name == "db.relationship_embeddings.set") return &relationship_store_set;
  if (name == "db.relationship_embeddings.remove") return &relationship_store_remove;
  if (name == "db.relationship_embeddings.drop") return &relationship_store_drop;
  if (name == "db.relationship_embeddings.build_index") return &relationship_store_build_index;
  if (name == "db.relationship_embeddings.refresh_index") return &relationship_store_refresh_index;
  if (name == "db.relationship_embeddings.drop_index") return &relationship_store_drop_index;
  return nullptr;
}

}  // namespace
}  // namespace retrieval_parts

ReadBody retrieval_read_body(std::string_view name) {
  using namespace retrieval_parts;
  // A router name is judged by its suffix alone, because the entity that picks the real body is a
  // parameter and is not known until the call runs.
  if (name.starts_with("db.embeddings.") || name.starts_with("db.text_index.")) {
    if (name.ends_with(".list") || name.ends_with(".query")) return &read_router;
    // Null means "not a read". retrieval_write_body tests the same prefixes and suffixes the other
    // way round, so a router name is claimed by exactly one of the two.
    return nullptr;
  }
  return retrieval_read_body_of(name);
}

WriteBody retrieval_write_body(std::string_view name) {
  using namespace retrieval_parts;
  if (name.starts_with("db.embeddings.") || name.starts_with("db.text_index.")) {
    if (name.ends_with(".list") || name.ends_with(".query")) return nullptr;
    // An unknown operation also gets the router here, and fails when the call runs and the table
    // has no body for it.
    return &write_router;
  }
  return retrieval_write_body_of(name);
}

}  // namespace tessel::cypher::exec
