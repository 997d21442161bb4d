// text_bm25: a node's (or relationship's) BM25 score over the text index of
// (its type, property).
//
// An entity without a document, a vacant slot and a stale relationship
// binding answer null; a missing index is an error that names the remedy.

#include <fmt/ranges.h>

#include <memory>
#include <mutex>

#include "datatypes/value_text.h"
#include "graph/embeddings/text_indexes.h"
#include "graph/languages/cypher/executor/execution_support.h"
#include "graph/languages/cypher/executor/expression/bindings.h"
#include "graph/languages/cypher/executor/expression/evaluate.h"
#include "graph/languages/cypher/executor/match/dir_graph_reader.h"
#include "graph/languages/cypher/executor/scalar_functions/families.h"
#include "graph/languages/cypher/executor/scalar_functions/function_target.h"
#include "graph/languages/cypher/executor/scalar_functions/retrieval_arguments.h"
#include "graph/languages/cypher/executor/scalar_functions/retrieval_caches.h"
#include "graph/storage/backend/graph_backend.h"
#include "platform/mutex.h"

namespace tessel::cypher::exec {

// call_once makes concurrent first callers wait until the one instance is assigned, so the
// dereference below finds it set whichever thread created it.
RetrievalCaches& retrieval_caches(const ExecutionContext& ctx) {
  std::call_once(ctx.retrieval_once, [&] { ctx.retrieval_caches = std::make_shared<RetrievalCaches>(); });
  return *ctx.retrieval_caches;
}

namespace {

using F = FunctionId;

// ---- the first argument ----

std::optional<std::string> node_type_name(const DirGraph& g, std::uint32_t node) {
  // No type for the slot and a type key the interner cannot resolve both give nullopt, which
  // text_bm25 turns into Null rather than an error.
  auto key = storage::backend_node_type(g.backend, node);
  if (!key) return std::nullopt;
  auto name = resolve_key(*g.interner, *key);
  if (!name.ok()) return std::nullopt;
  return std::string(*name);
}

// The first argument: a node or relationship variable, or a relationship
// value; a node value (no longer tied to a row) answers null.
Result<FunctionTarget> resolve_target(const ExecutionContext& ctx, const Expression& arg, const BindingRow& row,
                                      std::string_view function) {
  // A variable is looked up among the row's bindings before anything is evaluated, because the
  // binding still identifies the node or relationship in the graph. A variable bound as neither
  // falls through to evaluation, so one that holds a relationship value still resolves.
  if (const auto* v = arg.as<Expression::Variable>()) {
    const std::string& name = v->name;
    if (auto n = row_node(row, name)) return node_target(*n);
    if (const RelationshipBinding* r = row_edge(row, name)) return relationship_target(*r);
  }
  const Value value = TESSEL_TRY(evaluate_expression(ctx, arg, row));
  // The empty target sets no type in text_bm25, which then answers Null; only values that are
  // neither null, node nor relationship become an error.
  if (value.is_null()) return FunctionTarget{};
  if (const RelValue* rel = value.as_rel()) return relationship_value_target(ctx, *rel);
  if (value.as_node() != nullptr || std::holds_alternative<NodeRef>(value.data())) return FunctionTarget{};
  return function_error(fmt::format("{}(): first argument must be a node or a relationship, got {}", function,
                                    builtin_value_type_name(value)));
}

// ---- text_bm25 ----

std::string missing_text_index_message(const DirGraph& g, const std::string& type, const std::string& property) {
  std::string message = fmt::format(
      "text_bm25(): no text index on '{}.{}'. BM25 ranking is opt-in — build one with build_text_index('{}', '{}'); "
      "every binding reaches it (Python, C++, and the C ABI's tessel_session_build_text_index).",
      type, property, type, property);
  // Naming the properties that are indexed on this type helps to spot a misspelt property. With
  // none indexed the sentence is left out.
  std::vector<std::string> others = embeddings::node_text_index_properties(g, type);
  if (!others.empty()) message += fmt::format(" Indexed on '{}' today: {}.", type, fmt::join(others, ", "));
  return message;
}

// The query prepared against the index, caught up first; the stale warning
// goes out once per preparation.
Result<std::shared_ptr<const text_index::PreparedQuery>> prepared_bm25(
    const ExecutionContext& ctx, const DirGraph& g, const std::shared_ptr<embeddings::NodeTextIndex>& index,
    embeddings::TextIndexEntity entity, const std::string& type, const std::string& property,
    const std::string& query) {
  // The catch-up runs before the generation is read, so the cache lookup compares against the
  // index as the catch-up left it. It runs on each call, including those that then hit the cache.
  const embeddings::TextIndexFreshness fresh = embeddings::catch_up_text_index(g, *index, entity, type, property);
  RetrievalCaches& caches = retrieval_caches(ctx);
  std::uint64_t generation = 0;
  {
    // The index lock is released before the cache lock is taken. This function holds the two one
    // after the other and never together, so it imposes no lock order between them; keep it that
    // way when changing the blocks below.
    ReaderLock lock(index->mutex);
    generation = index->generation;
  }
  {
    MutexLock lock(caches.mutex);
    // A hit needs the same index object, not just the same names, so an index replaced under the
    // same type and property misses even if its generation number is equal. The entry owns a
    // reference to its index, so that address cannot be reused by another index while the entry
    // exists.
    if (caches.bm25 && caches.bm25->index == index && caches.bm25->generation == generation &&
        caches.bm25->type == type && caches.bm25->property == property && caches.bm25->query == query)
      return caches.bm25->prepared;
  }
  // Reached only on a cache miss, which is what keeps rows with the same query from repeating the
  // warning. The cache holds a single entry, so a query text that changes from row to row
  // prepares, and may warn, again each time.
  if (fresh.stale) {
    const std::string reason =
        fresh.read_only ? std::string("and this graph is read-only, so a query cannot catch it up")
                        : fmt::format("over its auto_refresh_limit of {}", index->auto_refresh_limit.value_or(0));
    if (entity == embeddings::TextIndexEntity::Relationship)
      push_query_warning(
          ctx, fmt::format("relationship text index '{}.{}' is stale: up to {} documents are unindexed, {} — a new "
                           "relationship scores null and a changed one scores its previously indexed text. Refresh "
                           "with CALL db.relationship_text_index.refresh({{type: '{}', text_column: '{}'}}).",
                           type, property, fresh.pending, reason, type, property));
    else
      push_query_warning(ctx, fmt::format("text index '{}.{}' is stale: up to {} documents are unindexed, {} — a new "
                                          "node scores null and a changed one scores its previously indexed text. "
                                          "Rebuild with build_text_index('{}', '{}').",
                                          type, property, fresh.pending, reason, type, property));
  }
  std::shared_ptr<const text_index::PreparedQuery> prepared;
  {
    // One reader lock covers the statistics, the preparation and the second reading of the
    // generation, so all three describe the same state of the index.
    ReaderLock lock(index->mutex);
    // The mask is not part of the cache key; it comes from the same context that owns the cache.
    if (const temporal::ValidTimeMask* mask = ctx.valid_mask.get()) {
      // As of an instant, the statistics count only the documents whose
      // entity the instant admits.
      auto visible = [&](std::uint32_t slot) {
        // A slot is a node number or an edge number depending on the entity. An edge is judged
        // together with its two endpoints, and one whose endpoints cannot be found counts as not
        // visible.
        if (entity == embeddings::TextIndexEntity::Node) return mask->node_visible(slot);
        const auto ends = storage::edge_endpoints_by_index(g.backend, slot);
        return ends && mask->edge_visible(slot, ends->first, ends->second);
      };
      const text_index::VisibleDocuments seen = text_index::visible_documents(index->index(), visible);
      prepared = std::make_shared<const text_index::PreparedQuery>(
          text_index::prepare_query_within(index->index(), query, seen, visible));
    } else {
      prepared = std::make_shared<const text_index::PreparedQuery>(text_index::prepare_query(index->index(), query));
    }
    // Read again because a writer may have run since the first reading. If that gave 7 and the
    // index is at 8 by now, the entry must say 8, the state its statistics came from; stored as 7,
    // it would miss on the next row.
    generation = index->generation;
  }
  MutexLock lock(caches.mutex);
  // Replaces whatever another thread stored meanwhile; the last writer wins. Callers that still
  // use the replaced query keep it alive through their own shared_ptr.
  caches.bm25 = RetrievalCaches::Bm25Entry{type, property, query, index, generation, prepared};
  return prepared;
}

Result<Value> text_bm25(const ExecutionContext& ctx, const DirGraph& g, const Args& args, const BindingRow& row) {
  if (args.size() != 3) return function_error("text_bm25() requires 3 arguments: (node, property, query_text)");
  const FunctionTarget target = TESSEL_TRY(resolve_target(ctx, args[0], row, "text_bm25"));
  std::optional<std::string> type;
  if (target.kind == FunctionTarget::Kind::Node) type = node_type_name(g, target.node);
  if (target.kind == FunctionTarget::Kind::Relationship) type = live_relationship_type(ctx, target.relationship);
  // Returning here, before the other arguments are evaluated, means a null or vanished entity
  // gives Null even when the property is not a string or has no index.
  if (!type) return Value();
  const std::string property =
      TESSEL_TRY(text_argument(ctx, args[1], row, "text_bm25(): second argument must be a string property name"));
  const std::string query =
      TESSEL_TRY(text_argument(ctx, args[2], row, "text_bm25(): third argument must be a query string"));
  const bool relationship = target.kind == FunctionTarget::Kind::Relationship;
  std::shared_ptr<embeddings::NodeTextIndex> index = relationship
                                                         ? embeddings::find_relationship_text_index(g, *type, property)
                                                         : embeddings::find_node_text_index(g, *type, property);
  // Nodes and relationships have separate lookups and are built by different calls, so each gets
  // its own message with the remedy that applies to it.
  if (!index && relationship)
    return function_error(fmt::format(
        "text_bm25(): no text index on '{}.{}' (relationship). BM25 ranking is opt-in — build one with CALL "
        "db.relationship_text_index.build({{type: '{}', property: '{}'}}).",
        *type, property, *type, property));
  if (!index) return function_error(missing_text_index_message(g, *type, property));
  const embeddings::TextIndexEntity entity =
      relationship ? embeddings::TextIndexEntity::Relationship : embeddings::TextIndexEntity::Node;
  std::shared_ptr<const text_index::PreparedQuery> prepared =
      TESSEL_TRY(prepared_bm25(ctx, g, index, entity, *type, property, query));
  // Documents are keyed by slot number: the edge's for a relationship index, the node's for a node
  // index.
  const std::uint32_t slot = relationship ? target.relationship.edge : target.node;
  // prepared_bm25 has released its locks by now, so this takes the index lock afresh. The
  // membership test and the scoring share it, so the document cannot disappear between the two.
  ReaderLock lock(index->mutex);
  if (!index->index().docs.contains(slot)) return Value();
  return Value(text_index::score_document(index->index(), slot, *prepared));
}

}  // namespace

Result<Value> eval_retrieval_function(const ExecutionContext& ctx, FunctionId id, const Args& args,
                                      const BindingRow& row) {
  const DirGraph* g = dir_graph_of(ctx);
  // Any other id reaching this function is a dispatch mistake, reported as an internal error
  // rather than as a problem with the query.
  if (id == F::TextBm25) {
    if (g == nullptr) return function_error("text_bm25() needs a graph");
    return text_bm25(ctx, *g, args, row);
  }
  return GraphError::internal("not a retrieval function", TESSEL_HERE);
}

// A missing index is an empty optional here, not the error text_bm25 raises, so the caller decides
// what to do without one. Preparation goes through the same function and the same one-entry cache
// as the row-by-row calls, so equal arguments share one prepared query. The result owns both the
// index and the query.
Result<std::optional<PreparedNodeBm25>> prepare_node_bm25(const ExecutionContext& ctx, const DirGraph& g,
                                                          const std::string& type, const std::string& property,
                                                          const std::string& query) {
  std::shared_ptr<embeddings::NodeTextIndex> index = embeddings::find_node_text_index(g, type, property);
  if (!index) return std::optional<PreparedNodeBm25>();
  std::shared_ptr<const text_index::PreparedQuery> prepared =
      TESSEL_TRY(prepared_bm25(ctx, g, index, embeddings::TextIndexEntity::Node, type, property, query));
  return std::optional<PreparedNodeBm25>(PreparedNodeBm25{std::move(index), std::move(prepared)});
}

}  // namespace tessel::cypher::exec
