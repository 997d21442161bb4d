// Embedding generation: db.node_embeddings.embed and
// db.relationship_embeddings.embed.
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

// Embeds the texts of listed nodes or relationships, with one pass per type, and answers with a
// single row of totals. Both entry points resolve and group the elements, refuse repeats and read
// the options before the first pass, so a bad argument stops the call before any store changes.
// `types` and `grouped` run in parallel: the slots at a position belong to the type at that
// position. Each pass installs the store it produced before the next one begins.
constexpr std::array<std::string_view, 7> kNodeEmbedKeys = {"type", "types",      "text_column", "nodes",
                                                            "mode", "batch_size", "metric"};

// Differs from the node keys in the name of the element list alone.
constexpr std::array<std::string_view, 7> kRelEmbedKeys = {"type", "types",      "text_column", "relationships",
                                                           "mode", "batch_size", "metric"};

// An absent mode means missing. The names are compared as written, so 'ALL' is refused.
Result<embeddings::EmbedMode> read_embed_mode(const WriteCall& call) {
  const auto mode = PROCEDURE_TRY(optional_string_param(call.params, "mode", call.name));
  if (!mode || *mode == "missing") return embeddings::EmbedMode::Missing;
  if (*mode == "changed") return embeddings::EmbedMode::Changed;
  if (*mode == "all") return embeddings::EmbedMode::All;
  return call_failure(call.name, fmt::format("unknown mode '{}'; use missing, changed, or all", *mode));
}

// A list parameter the call requires.
Result<const ValueList*> required_list(const WriteCall& call, std::string_view key) {
  // An absent parameter and one of the wrong type get separate messages. An empty list is
  // accepted, and the passes then run with no listed slots.
  const Value* v = find_param(call.params, key);
  if (v == nullptr) return call_failure(call.name, fmt::format("missing parameter '{}'", key));
  const ValueList* list = v->as_list();
  if (list == nullptr)
    return call_failure(call.name, fmt::format("'{}' must be a list, got {}", key, builtin_value_type_name(*v)));
  return list;
}

// Turns each kind of embedding error into the call's error. Whatever is neither a conflict nor a
// refusal is taken to be an EmbedderFailure, so a further alternative in EmbedError needs its own
// branch here, or std::get throws.
GraphError embed_failure(std::string_view name, const embeddings::EmbedError& error, bool relationships) {
  if (const auto* conflict = std::get_if<embeddings::EmbedDimensionConflict>(&error)) {
    // The relationship pass reports the engine's text as it stands.
    std::string text = fmt::format(
        "the model produces {}-d vectors but the existing {} store is {}-d and retained vectors would remain",
        conflict->model_dimension, relationships ? "relationship" : "node", conflict->store_dimension);
    if (relationships) return GraphError::execution(std::move(text));
    return call_failure(name, text);
  }
  if (const auto* refusal = std::get_if<embeddings::EmbedRefusal>(&error)) return call_failure(name, refusal->message);
  return call_failure(name, std::get<embeddings::EmbedderFailure>(error).message);
}

// One pass over one store, installed when it changed anything.
Result<embeddings::SelectedEmbedRun> run_embed_pass(WriteCall& call, const embeddings::SelectedEmbedRequest& request) {
  // A named object rather than a temporary, so that the reference below stays bound to something
  // alive when the call has no run to supply an embedder.
  const embeddings::TextEmbedderSource none;
  const embeddings::TextEmbedderSource& source = call.run != nullptr ? call.run->text_embedder : none;
  auto outcome = embeddings::embed_selected_texts(call.g, request, source);
  if (auto* error = std::get_if<embeddings::EmbedError>(&outcome))
    return embed_failure(call.name, *error, request.relationships);
  embeddings::SelectedEmbedRun run = std::move(std::get<embeddings::SelectedEmbedRun>(outcome));
  // An empty `store` means the pass changed nothing, and the graph's store is left as it is.
  if (run.store) {
    if (request.relationships) {
      // The relationship installer takes edge indexes, so the written slots are copied into a
      // vector of that type.
      const std::vector<storage::EdgeIndex> written(run.written.begin(), run.written.end());
      embeddings::install_relationship_store(call.g, request.type, request.text_column, std::move(*run.store),
                                             run.replaces, written);
    } else {
      embeddings::install_node_store(call.g, request.type, request.text_column, std::move(*run.store), run.replaces,
                                     run.written);
    }
    // Moving the store out leaves the optional engaged around a moved-from object. Resetting it
    // means the returned run no longer claims to hold a store.
    run.store.reset();
  }
  return run;
}

// One pass per type, its listed slots taken from `grouped`; the row sums
// what they embedded and skipped, with dimension and model as every counted
// pass reports them (the passes of types with a listed element, or all when
// none had one), null where they differ.
Result<ProcedureRows> run_embed_passes(WriteCall& call, const embeddings::SelectedEmbedRequest& base,
                                       const std::vector<std::string>& types,
                                       std::vector<std::vector<std::uint32_t>>& grouped) {
  // Must be worked out before the loop, which moves the slot lists out of `grouped` one by one.
  const bool none_listed =
      std::all_of(grouped.begin(), grouped.end(), [](const auto& slots_of) { return slots_of.empty(); });
  std::uint64_t embedded = 0, skipped = 0;
  std::optional<std::uint64_t> dimension;
  std::optional<std::string> model;
  bool counted_any = false, same_dimension = true, same_model = true;
  for (std::size_t t = 0; t < types.size(); ++t) {
    embeddings::SelectedEmbedRequest request = base;
    request.type = types[t];
    // Read before the next line moves the list away. For types A with two slots and B with none,
    // B's pass still runs and its counts are added, but its dimension and model are not compared.
    // If neither had a slot, both would be.
    const bool counted = none_listed || !grouped[t].empty();
    request.slots = std::move(grouped[t]);
    const embeddings::SelectedEmbedRun run = TESSEL_TRY(run_embed_pass(call, request));
    embedded += run.embedded;
    skipped += run.skipped;
    if (!counted) continue;
    // The first counted pass sets the reference and later ones are compared with it, which is
    // enough because equality carries over between them. Dimensions 384, 384 and 768 end as null.
    // The optionals themselves are compared, so a pass reporting no dimension differs from one
    // reporting 384.
    if (!counted_any) {
      dimension = run.dimension;
      model = run.model;
      counted_any = true;
    } else {
      same_dimension = same_dimension && dimension == run.dimension;
      same_model = same_model && model == run.model;
    }
  }
  BindingRow row;
  row_set_value(row, "embedded", retrieval_count_value(embedded));
  row_set_value(row, "skipped", retrieval_count_value(skipped));
  // Null stands both for passes that disagree and for counted passes that reported no dimension.
  // The model follows the same rule.
  row_set_value(row, "dimension", same_dimension && dimension ? retrieval_count_value(*dimension) : Value());
  row_set_value(row, "model", same_model && model ? Value(*model) : Value());
  return ProcedureRows{std::move(row)};
}

// Both callers use this after resolving their elements, so a bad element is reported ahead of a
// bad mode, batch size or metric. The type and slots are left for the loop over passes to fill in.
Result<embeddings::SelectedEmbedRequest> read_embed_options(const WriteCall& call) {
  embeddings::SelectedEmbedRequest request;
  request.text_column = TESSEL_TRY(required_name(call.params, "text_column", call.name));
  request.mode = TESSEL_TRY(read_embed_mode(call));
  // Without a batch size, 256 is used.
  request.batch_size = TESSEL_TRY(positive_param(call.params, "batch_size", call.name)).value_or(256);
  request.metric = PROCEDURE_TRY(optional_string_param(call.params, "metric", call.name));
  return request;
}

}  // namespace

// Each node is resolved to its slot and the type it has in the graph now, and that type picks the
// group. The order of checks decides which error a call with several mistakes reports: keys,
// types, text column, list, elements, repeats, then options.
Result<ProcedureRows> node_embeddings_embed(WriteCall& call) {
  TESSEL_TRY(check_keys(call.name, call.params, kNodeEmbedKeys));
  auto listed = PROCEDURE_TRY(type_list_param(call.params, call.name, "node", "or pass type"));
  if (!listed) return call_failure(call.name, "missing parameter 'type'");
  const std::vector<std::string> types = std::move(*listed);
  const std::string text_column = TESSEL_TRY(required_name(call.params, "text_column", call.name));
  const ValueList* nodes = TESSEL_TRY(required_list(call, "nodes"));

  // A type with no listed node keeps an empty group rather than losing its place, which the passes
  // rely on to match groups with types.
  std::vector<std::vector<std::uint32_t>> grouped(types.size());
  // Keeps the nodes in the order they were listed, which grouping by type loses and the message
  // about repeats needs.
  std::vector<std::pair<std::uint32_t, std::string>> slots;
  absl::flat_hash_map<std::uint32_t, std::size_t> seen;
  for (std::size_t i = 0; i < nodes->size(); ++i) {
    const std::string label = fmt::format("nodes[{}]", i);
    auto [slot, type] = TESSEL_TRY(node_arg(call.g, (*nodes)[i], call.name, label));
    auto it = std::find(types.begin(), types.end(), type);
    if (it == types.end()) {
      if (types.size() == 1)
        return call_failure(call.name, fmt::format("{} has type '{}', expected '{}'", label, type, types.front()));
      return call_failure(call.name,
                          fmt::format("{} has type '{}', expected one of {}", label, type, fmt::join(types, ", ")));
    }
    grouped[static_cast<std::size_t>(it - types.begin())].push_back(slot);
    slots.emplace_back(slot, type);
  }
  // A node listed twice is refused once every element has resolved.
  for (std::size_t i = 0; i < slots.size(); ++i)
    if (auto [at, fresh] = seen.emplace(slots[i].first, i); !fresh) {
      // The failed emplace leaves the first position stored, so the list [a, b, a] is reported as
      // nodes[0] and nodes[2]. If the id cannot be read, the slot number stands in for it.
      const Value id = storage::backend_node_id(call.g.backend, slots[i].first)
                           .value_or(Value(static_cast<std::int64_t>(slots[i].first)));
      return call_failure(call.name, fmt::format("node {}:{} appears more than once (nodes[{}] and nodes[{}])",
                                                 slots[i].second, value_display_string(id), at->second, i));
    }
  embeddings::SelectedEmbedRequest base = TESSEL_TRY(read_embed_options(call));
  base.text_column = text_column;

  return run_embed_passes(call, base, types, grouped);
}

// Works like the node call but refuses a repeat inside the loop, as soon as it is met. A repeat at
// position 2 is therefore reported ahead of an element at position 3 that is no relationship.
Result<ProcedureRows> relationship_embeddings_embed(WriteCall& call) {
  TESSEL_TRY(check_keys(call.name, call.params, kRelEmbedKeys));
  auto listed = PROCEDURE_TRY(type_list_param(call.params, call.name, "relationship", "or pass type"));
  if (!listed) return call_failure(call.name, "missing parameter 'type'");
  const std::vector<std::string> types = std::move(*listed);
  const std::string text_column = TESSEL_TRY(required_name(call.params, "text_column", call.name));
  const ValueList* rels = TESSEL_TRY(required_list(call, "relationships"));
  std::vector<std::vector<std::uint32_t>> grouped(types.size());
  absl::flat_hash_map<storage::EdgeIndex, std::size_t> seen;
  for (std::size_t i = 0; i < rels->size(); ++i) {
    const std::string label = fmt::format("relationships[{}]", i);
    const RelValue* rel = (*rels)[i].as_rel();
    // Must come before the type lookup below, which reads through the pointer.
    if (rel == nullptr) return call_failure(call.name, kNotRelationships);
    // With one listed type the relationship is resolved against it; with
    // several its own type must be among them.
    std::size_t at = 0;
    if (types.size() > 1) {
      auto it = std::find(types.begin(), types.end(), rel->rel_type);
      if (it == types.end())
        return call_failure(call.name, fmt::format("{} has type '{}', expected one of {}", label, rel->rel_type,
                                                   fmt::join(types, ", ")));
      at = static_cast<std::size_t>(it - types.begin());
    }
    const storage::EdgeIndex slot = TESSEL_TRY(
        typed_relationship_arg(call.ctx, call.g, (*rels)[i], types[at], call.name, label, kNotRelationships));
    grouped[at].push_back(slot);
    // `first` keeps the position where the slot was first listed, so the message can give both
    // places.
    if (auto [first, fresh] = seen.emplace(slot, i); !fresh)
      return repeated_relationship(call.g, call.name, slot, "relationships", first->second, i);
  }
  for (std::size_t t = 0; t < types.size(); ++t) {
    // The text column is checked for types that have listed relationships and no store yet. Doing
    // this for every type ahead of the passes means that a bad column on the second type stops the
    // call before the first type has been embedded.
    if (grouped[t].empty() || embeddings::find_relationship_store(call.g, types[t], text_column) != nullptr) continue;
    auto carried = embeddings::check_relationship_text_column(call.g, types[t], text_column);
    if (!carried.ok()) return call_failure(call.name, carried.message());
  }
  embeddings::SelectedEmbedRequest base = TESSEL_TRY(read_embed_options(call));
  base.relationships = true;
  // Set on `base`, from which the request of each pass is copied, so the statement's deadline and
  // cancel flag reach them all.
  base.deadline = call.ctx.deadline;
  base.cancel_flag = call.ctx.cancel_flag;

  return run_embed_passes(call, base, types, grouped);
}

}  // namespace retrieval_parts

}  // namespace tessel::cypher::exec
