/*
 * Turns the texts of nodes or relationships into vectors through the caller's model, without
 * writing to the graph. One entry point covers a whole node type, the other a chosen list of node
 * or relationship slots. Both first plan which texts need the model, check metric and model name
 * against the stored ones, then load the model, send the texts in batches and unload it. Vectors
 * and text hashes go into a working store, a copy of the old one or a new one, so a failure
 * halfway leaves the graph's store as it was. The finished store travels back in the run, with the
 * entities whose vectors were written, for the caller to install.
 */
#include "graph/embeddings/text_embedding.h"

#include <algorithm>

#include <fmt/format.h>

#include "graph/embeddings/embedding_store_checks.h"
#include "graph/embeddings/load_then_get.h"
#include "graph/embeddings/relationship_keys.h"
#include "graph/embeddings/relationship_stores.h"
#include "graph/storage/backend/graph_backend.h"
#include "graph/storage/interner/interned_key.h"
#include "graph/storage/node_view/node_access.h"

namespace tessel::embeddings {
namespace {

// One text for the model. The hash is taken when the text is read, so the hash stored beside the
// vector belongs to the very text that was sent.
struct WorkItem {
  std::string text;
  std::uint64_t entity = 0;
  std::uint64_t hash = 0;
};

// Each node that resolves lands in exactly one of items, skipped (no text) and skipped_existing
// (vector kept). reembedded_changed counts a part of items.
struct Collected {
  std::vector<WorkItem> items;
  std::uint64_t skipped = 0;
  std::uint64_t skipped_existing = 0;
  std::uint64_t reembedded_changed = 0;
};

std::vector<NodeIndex> nodes_of(const DirGraph& g, std::string_view node_type) {
  auto slice = g.type_index.nodes_of_type(node_type);
  return slice ? slice->to_vector() : std::vector<NodeIndex>{};
}

// True without a vector, without a recorded hash, or when the hashes differ. A vector with no hash
// counts as changed, because nothing shows which text it came from.
bool needs_reembedding(const EmbeddingStore& store, std::uint64_t entity, std::uint64_t hash) {
  if (!store.entity_to_slot.contains(entity)) return true;
  auto it = store.text_hashes.find(entity);
  return it == store.text_hashes.end() || it->second != hash;
}

// A null store means there is nothing to compare with, so every non-empty text is taken. In
// Changed mode with a store, one node without text, one with an equal hash and one with a vector
// and a new hash give skipped 1, skipped_existing 1, reembedded_changed 1 and one item.
Collected collect_texts_to_embed(const DirGraph& g, std::span<const NodeIndex> nodes, std::string_view node_type,
                                 const std::string& column, const EmbeddingStore* store, EmbedMode mode) {
  Collected out;
  const InternedKey key = name_key(column);
  for (NodeIndex n : nodes) {
    auto view = storage::resolve_node_view(g.backend, n);
    if (!view) continue;  // vacant slot
    const storage::StoreText text = storage::property_text_with_title(*view, node_type, column, key);
    if (!text.is_text() || text.text().empty()) {
      ++out.skipped;
      continue;
    }
    // Needed in All mode too: the hash is stored with the vector, and a later Changed run compares
    // against it.
    const std::uint64_t hash = text_hash(text.text());
    if (store != nullptr && mode != EmbedMode::All) {
      const bool has_vector = store->entity_to_slot.contains(n);
      if (mode == EmbedMode::Missing && has_vector) {
        ++out.skipped_existing;
        continue;
      }
      if (mode == EmbedMode::Changed) {
        if (!needs_reembedding(*store, n, hash)) {
          ++out.skipped_existing;
          continue;
        }
        // A node that had no vector is embedded as well, but is new rather than re-embedded.
        if (has_vector) ++out.reembedded_changed;
      }
    }
    out.items.push_back(WorkItem{std::string(text.text()), n, hash});
  }
  return out;
}

// The texts of items [from, to), in order: one call of the model.
std::vector<std::string> batch_texts(const std::vector<WorkItem>& items, std::size_t from, std::size_t to) {
  std::vector<std::string> texts;
  texts.reserve(to - from);
  for (std::size_t i = from; i < to; ++i) texts.push_back(items[i].text);
  return texts;
}

// The first failure, or none: the model's own, or a refusal of its answer.
std::optional<EmbedError> embed_batches(EmbeddingStore& working, const std::vector<WorkItem>& items,
                                        const TextEmbedder& embedder, std::uint64_t dimension,
                                        const EmbedRunOptions& options, std::vector<std::uint64_t>& written) {
  // A batch size of 0 becomes 1, or the loop below would never advance. Five items with a batch of
  // 2 are sent as [0,2), [2,4) and [4,5).
  const std::size_t batch = static_cast<std::size_t>(std::max<std::uint64_t>(options.batch_size, 1));
  for (std::size_t from = 0; from < items.size(); from += batch) {
    const std::size_t to = std::min(items.size(), from + batch);
    const std::vector<std::string> texts = batch_texts(items, from, to);
    auto vectors = embedder.embed(texts);
    if (!vectors.ok()) return EmbedderFailure{std::move(vectors).message()};
    // Vectors are matched to items by position, so the counts must agree before anything is
    // indexed.
    if (vectors->size() != texts.size())
      return EmbedRefusal{fmt::format("the model returned {} vectors for {} texts", vectors->size(), texts.size())};
    for (std::size_t i = 0; i < vectors->size(); ++i) {
      const std::vector<float>& v = (*vectors)[i];
      if (v.size() != dimension)
        return EmbedRefusal{
            fmt::format("the model returned a vector of dimension {} (expected {})", v.size(), dimension)};
      if (auto bad = non_finite_coordinate(v))
        return EmbedRefusal{fmt::format("the model returned an invalid vector: {}", *bad)};
      const WorkItem& item = items[from + i];
      // Earlier vectors stay in the working store and in `written` when a later one fails; the
      // callers then drop both.
      auto set = embedding_store_set(working, item.entity, v);
      if (!set.ok()) return EmbedRefusal{std::move(set).message()};
      working.text_hashes[item.entity] = item.hash;
      written.push_back(item.entity);
    }
    // Reported once the whole batch is stored, with the size of this batch and not a running
    // total.
    if (options.on_batch) options.on_batch(to - from);
  }
  return std::nullopt;
}

bool is_known_metric(std::string_view m) {
  return m == "cosine" || m == "poincare" || m == "euclidean" || m == "dot_product";
}

}  // namespace

// Stored hashes are compared with this value, so another hash function here would make vectors
// with unchanged texts look changed.
std::uint64_t text_hash(std::string_view text) { return name_key(text).value; }

// Maps an aliased column to "id" or "title", then looks for a node of the type that carries the
// name. For a type without nodes an ordinary column is refused, which is why the whole-type run
// calls this only when there are nodes.
MessageOr<std::string> resolve_text_column(const DirGraph& g, std::string_view node_type,
                                           std::string_view text_column) {
  std::string name(text_column);
  auto aliased = [&](const FieldAliases& aliases) {
    auto it = aliases.find(std::string(node_type));
    return it != aliases.end() && it->second == text_column;
  };
  // If the column is the alias of both fields, id wins.
  if (aliased(*g.id_field_aliases))
    name = "id";
  else if (aliased(*g.title_field_aliases))
    name = "title";
  // Accepted without looking at a node.
  if (name == "id" || name == "title") return name;
  // Stops at the first node that has the property; a column no node has costs a scan of the whole
  // type.
  for (NodeIndex n : nodes_of(g, node_type)) {
    auto view = storage::resolve_node_view(g.backend, n);
    if (view && storage::node_property_by_name(*view, name).present()) return name;
  }
  // These names pass even when no node reports such a property; the texts may then all be skipped
  // later.
  if (name == "name" || name == "type" || name == "label" || name == "node_type") return name;
  return fail_text(
      fmt::format("Source column '{}' not found on any '{}' node. set_embeddings() expects the text "
                  "column name (e.g. 'summary'), not the embedding store name.",
                  text_column, node_type));
}

// Embeds a whole node type. The checks that need no model come first, and a model is loaded for
// the work itself only when there are items or the options ask for it. `existing` points into the
// graph's stores, so the graph must not be written while this runs.
std::variant<EmbedRun, EmbedError> embed_node_texts(const DirGraph& g, std::string_view node_type,
                                                    std::string_view text_column, EmbedMode mode,
                                                    const TextEmbedder& embedder, const EmbedRunOptions& options,
                                                    const std::optional<std::string>& metric) {
  // The records it reads from a disk graph's maps live until it returns.
  const storage::ArenaGuard read_guard = storage::begin_arena_guard(g.backend);
  const std::pair<std::string, std::string> key{std::string(node_type), store_name_for(text_column)};
  auto found = g.node_embeddings->find(key);
  const EmbeddingStore* existing = found == g.node_embeddings->end() ? nullptr : &found->second;

  if (metric) {
    if (!is_known_metric(*metric))
      return EmbedRefusal{
          fmt::format("Unknown metric '{}'. Use 'cosine', 'dot_product', 'euclidean', or 'poincare'.", *metric)};
    // A store with no recorded metric counts as cosine, so asking for "cosine" on it is no
    // conflict.
    const std::string stored = existing != nullptr ? existing->metric.value_or("cosine") : std::string();
    // All mode builds a new store and may change the metric; the other modes add to the old
    // vectors and may not.
    if (mode != EmbedMode::All && existing != nullptr && stored != *metric)
      return EmbedRefusal{
          fmt::format("Store metric is '{}', but this call requested '{}'; embed with mode='all' to "
                      "rebuild the store under '{}'",
                      stored, *metric, *metric)};
  }
  // May be none before loading; it is asked for again further down.
  std::optional<std::string> identity = embedder.model_identity();

  const std::vector<NodeIndex> nodes = nodes_of(g, node_type);
  std::string column(text_column);
  // The resolver would refuse an ordinary column on a type without nodes, so an empty type skips
  // it and ends with no items instead.
  if (!nodes.empty()) {
    auto resolved = resolve_text_column(g, node_type, text_column);
    if (!resolved.ok()) return EmbedRefusal{std::move(resolved).message()};
    column = std::move(*resolved);
  }

  // True for All mode or when no store exists. Wherever this is false `existing` is not null, and
  // the code below relies on that.
  const bool builds_new = mode == EmbedMode::All || existing == nullptr;
  // Vectors of two models must not mix in one store. A store without a model name has nothing to
  // compare and passes.
  if (!builds_new && existing->model) {
    auto current =
        load_then_get([&] { return identity ? identity : embedder.model_identity(); }, embedder.load, embedder.unload);
    if (!current.ok()) return EmbedderFailure{std::move(current).message()};
    // A current model that gives no name differs from the recorded one too, and is refused.
    if (*current != existing->model) {
      return EmbedRefusal{
          fmt::format("the existing embedding store was generated by model '{}', but the current "
                      "model is {}; use mode='all' to rebuild the store",
                      *existing->model, *current ? fmt::format("'{}'", **current) : std::string(unknown_model_name()))};
    }
  }

  // With a new store the old vectors must not cause skips, hence the null.
  Collected collected = collect_texts_to_embed(g, nodes, node_type, column, builds_new ? nullptr : existing, mode);
  EmbedRun run;
  run.outcome.skipped = collected.skipped;
  run.outcome.skipped_existing = collected.skipped_existing;
  run.outcome.reembedded_changed = collected.reembedded_changed;
  // The model is left unloaded, so a new store has no known dimension and 0 is reported.
  if (collected.items.empty() && !options.load_when_idle) {
    run.outcome.dimension = builds_new ? 0 : existing->dimension;
    return run;
  }
  // After this succeeds, every way out has to call unload; a failed load returns without it.
  auto loaded = embedder.load();
  if (!loaded.ok()) return EmbedderFailure{std::move(loaded).message()};
  if (!identity) identity = embedder.model_identity();
  const std::uint64_t dimension = embedder.dimension();
  // One store holds vectors of one dimension, so a merge cannot go on; the caller gets both
  // numbers.
  if (!builds_new && existing->dimension != dimension) {
    embedder.unload();
    return EmbedDimensionConflict{existing->dimension, dimension};
  }
  run.outcome.dimension = dimension;
  if (collected.items.empty()) {
    embedder.unload();
    return run;
  }
  // Copying the old store keeps the vectors that are not embedded again, and keeps the graph's
  // store untouched if a batch fails.
  EmbeddingStore working = builds_new ? embedding_store_new_with_metric(dimension, std::nullopt) : *existing;
  // Room for the case that every item is new: 20 items of dimension 384 reserve 7680 more values.
  working.data.reserve(working.data.size() + collected.items.size() * static_cast<std::size_t>(dimension));
  if (options.on_start) options.on_start(collected.items.size());
  std::optional<EmbedError> failed = embed_batches(working, collected.items, embedder, dimension, options, run.written);
  // Called before the failure is looked at, so both outcomes release the model.
  embedder.unload();
  if (failed) return std::move(*failed);
  // A store that was added to keeps its own name and metric. If it had no model name it stays
  // without one, since its older vectors may come from elsewhere.
  if (builds_new) {
    working.model = identity;
    working.metric = metric;
  }
  run.outcome.embedded = collected.items.size();
  run.replaces = builds_new;
  run.store = std::move(working);
  return run;
}

// Records a name only if it can stand for all vectors in the store. With stored 'a', current 'b'
// and All mode, the answer is 'b' when the selection covers the store, and none when vectors
// outside it remain.
std::optional<std::string> resolve_recorded_model(const std::optional<std::string>& stored,
                                                  const std::optional<std::string>& current, EmbedMode mode,
                                                  bool outside, bool store_has_vectors) {
  if (stored && current && *stored == *current) return stored;
  if (!current) return std::nullopt;
  // Vectors outside the selection, or kept by Missing or Changed mode, may come from another
  // model, so no single name fits.
  if (store_has_vectors && (outside || mode != EmbedMode::All)) return std::nullopt;
  return current;
}

namespace {

// The selected entity's text at the column, or none (absent, not a text).
std::optional<std::string> selected_text(const DirGraph& g, bool relationships, std::uint32_t slot,
                                         std::string_view type, const std::string& column) {
  if (relationships) {
    std::optional<Value> value = relationship_property_value(g, slot, column);
    const std::string* text = value ? value->as_string() : nullptr;
    if (text == nullptr) return std::nullopt;
    return *text;
  }
  auto view = storage::resolve_node_view(g.backend, slot);
  if (!view) return std::nullopt;
  const storage::StoreText text = storage::property_text_with_title(*view, type, column, name_key(column));
  if (!text.is_text()) return std::nullopt;
  return std::string(text.text());
}

// removals fill up in All mode only. missing_text counts those entities too, while skipped counts
// vectors that were kept.
struct SelectedPlan {
  std::vector<WorkItem> items;
  std::vector<std::uint64_t> removals;
  std::uint64_t missing_text = 0;
  std::uint64_t skipped = 0;
};

SelectedPlan plan_selected(const DirGraph& g, const SelectedEmbedRequest& r, const std::string& column,
                           const EmbeddingStore* store) {
  SelectedPlan plan;
  for (std::uint32_t slot : r.slots) {
    const bool has_vector = store != nullptr && store->entity_to_slot.contains(slot);
    std::optional<std::string> text = selected_text(g, r.relationships, slot, r.type, column);
    if (!text || text->empty()) {
      ++plan.missing_text;
      // All mode rebuilds the selection, so a vector whose text is gone goes as well; the other
      // modes leave it in place.
      if (r.mode == EmbedMode::All && has_vector) plan.removals.push_back(slot);
      continue;
    }
    const std::uint64_t hash = text_hash(*text);
    if (has_vector && r.mode == EmbedMode::Missing) {
      ++plan.skipped;
      continue;
    }
    // `store` is not null here, because has_vector is true.
    if (has_vector && r.mode == EmbedMode::Changed && !needs_reembedding(*store, slot, hash)) {
      ++plan.skipped;
      continue;
    }
    plan.items.push_back(WorkItem{std::move(*text), slot, hash});
  }
  return plan;
}

// A relationship pass stops once its statement's deadline has passed or the
// statement was cancelled.
std::optional<EmbedError> check_generation_deadline(const SelectedEmbedRequest& r) {
  if (r.deadline && std::chrono::steady_clock::now() >= *r.deadline)
    return EmbedRefusal{"relationship embedding generation exceeded its deadline"};
  // The flag is polled, so a relaxed read will do; a cancellation missed here is seen at a later
  // check.
  if (r.cancel_flag && r.cancel_flag->load(std::memory_order_relaxed))
    return EmbedRefusal{"relationship embedding generation was cancelled"};
  return std::nullopt;
}

// The relationship route's answer checks, in its own words.
std::optional<EmbedError> embed_relationship_batches(EmbeddingStore& working, const std::vector<WorkItem>& items,
                                                     const TextEmbedder& embedder, std::uint64_t dimension,
                                                     const SelectedEmbedRequest& r,
                                                     std::vector<std::uint64_t>& written) {
  const std::size_t batch = static_cast<std::size_t>(std::max<std::uint64_t>(r.batch_size, 1));
  for (std::size_t from = 0; from < items.size(); from += batch) {
    const std::size_t to = std::min(items.size(), from + batch);
    const std::vector<std::string> texts = batch_texts(items, from, to);
    // Checked before the call so that no further batch is sent, and again after it so that late
    // vectors are not stored. A model call under way is not interrupted, and its own failure is
    // reported ahead of the deadline.
    if (auto stop = check_generation_deadline(r)) return stop;
    auto vectors = embedder.embed(texts);
    if (!vectors.ok()) return EmbedderFailure{std::move(vectors).message()};
    if (auto stop = check_generation_deadline(r)) return stop;
    // Wrong answers are embedder failures on this route, whereas the node route returns them as
    // refusals.
    if (vectors->size() != texts.size())
      return EmbedderFailure{
          fmt::format("embedder returned {} vectors for {} relationship texts", vectors->size(), texts.size())};
    for (std::size_t i = 0; i < vectors->size(); ++i) {
      const WorkItem& item = items[from + i];
      const std::vector<float>& v = (*vectors)[i];
      if (v.size() != dimension)
        return EmbedderFailure{fmt::format("embedder returned a {}-d vector for relationship {}, expected {}", v.size(),
                                           item.entity, dimension)};
      if (non_finite_coordinate(v))
        return EmbedderFailure{fmt::format("embedder returned a non-finite vector for relationship {}", item.entity)};
      auto set = embedding_store_set(working, item.entity, v);
      if (!set.ok()) return EmbedRefusal{std::move(set).message()};
      working.text_hashes[item.entity] = item.hash;
      written.push_back(item.entity);
    }
  }
  return std::nullopt;
}

}  // namespace

// Embeds the listed slots and leaves other vectors in the store alone. A run returned without a
// store, as for an empty selection, means there is nothing to install.
std::variant<SelectedEmbedRun, EmbedError> embed_selected_texts(const DirGraph& g, const SelectedEmbedRequest& r,
                                                                const TextEmbedderSource& source) {
  const bool rel = r.relationships;
  if (r.metric && !is_known_metric(*r.metric))
    return EmbedRefusal{
        rel ? fmt::format("unknown distance metric '{}'; use cosine, dot_product, euclidean, or poincare", *r.metric)
            : fmt::format("Unknown distance metric '{}'. Use cosine, dot_product, euclidean, or poincare.", *r.metric)};
  const std::pair<std::string, std::string> key{r.type, store_name_for(r.text_column)};
  const auto& stores = rel ? *g.relationship_embeddings : *g.node_embeddings;
  auto found = stores.find(key);
  const EmbeddingStore* existing = found == stores.end() ? nullptr : &found->second;

  SelectedEmbedRun run;
  // The run starts out describing the store as it stands, so the early returns below report its
  // model and dimension.
  run.model = existing != nullptr ? existing->model : std::nullopt;
  run.dimension = existing != nullptr ? existing->dimension : 0;
  if (r.slots.empty()) return run;
  // Relationships need a source at once. Nodes are asked for one after planning, so a node pass
  // with nothing to do succeeds without a model.
  if (rel && !source) return EmbedRefusal{"relationship embedding generation requires a registered embedder"};

  // The metric the store records: a store's own stays; a requested one must
  // match it (nodes: in every mode; relationships: unless rebuilding).
  std::optional<std::string> metric = existing != nullptr ? existing->metric : r.metric;
  if (existing != nullptr && r.metric) {
    const std::string stored = existing->metric.value_or("cosine");
    if (stored != *r.metric) {
      if (!rel)
        return EmbedRefusal{fmt::format("Store metric is '{}', but this pass requested '{}'", stored, *r.metric)};
      if (r.mode != EmbedMode::All)
        return EmbedRefusal{fmt::format(
            "Store metric is '{}', but this call requested '{}'; embed with mode='all' to rebuild the store under "
            "'{}'",
            stored, *r.metric, *r.metric)};
      // A relationship rebuild takes the requested metric, even if some vectors in the store are
      // not selected.
      metric = r.metric;
    }
  }

  std::string column = r.text_column;
  // Aliases exist for node types; a relationship column is used as given, and a relationship
  // without it counts as missing text.
  if (!rel) {
    auto resolved = resolve_text_column(g, r.type, r.text_column);
    if (!resolved.ok()) return EmbedRefusal{std::move(resolved).message()};
    column = std::move(*resolved);
  }

  SelectedPlan plan = plan_selected(g, r, column, existing);
  // The number differs by route: vectors kept for relationships, entities without text for nodes.
  run.skipped = rel ? plan.skipped : plan.missing_text;
  // All mode goes on because there may be removals. A relationship pass goes on in every mode and
  // loads the model even with no items.
  if (!rel && r.mode != EmbedMode::All && plan.items.empty()) return run;
  if (!source) return EmbedRefusal{"node embedding generation requires a registered embedder"};
  const TextEmbedder embedder =
      source(existing != nullptr ? existing->dimension : 0, existing != nullptr ? existing->model : std::nullopt);

  std::optional<std::string> identity = embedder.model_identity();
  // A load made just to learn the name. The model is unloaded again because checks that can still
  // refuse follow; the real load comes later.
  if (!identity) {
    auto loaded = embedder.load();
    if (!loaded.ok()) return EmbedderFailure{std::move(loaded).message()};
    identity = embedder.model_identity();
    embedder.unload();
  }
  if (existing != nullptr && existing->model && r.mode != EmbedMode::All && identity != existing->model)
    return EmbedRefusal{fmt::format(
        "the existing {}embedding store was generated by model '{}', but the current model is {}; use mode='all' to "
        "rebuild the selected {}",
        rel ? "relationship " : "", *existing->model,
        identity ? fmt::format("'{}'", *identity) : std::string(unknown_model_name()), rel ? "slice" : "nodes")};

  // Tells whether the store has vectors beyond the selection: with vectors for 1, 2 and 3 and a
  // selection of 1 and 2, entity 3 is outside. This decides below on a change of dimension and on
  // the model name.
  bool outside = false;
  if (existing != nullptr) {
    const absl::flat_hash_set<std::uint64_t> selected(r.slots.begin(), r.slots.end());
    outside = has_stale_entries(selected, existing->slot_to_entity);
  }

  if (auto stop = rel ? check_generation_deadline(r) : std::nullopt) return std::move(*stop);
  auto loaded = embedder.load();
  if (!loaded.ok()) return EmbedderFailure{std::move(loaded).message()};
  // Loading can take long, so the deadline is checked again; this time the model has to be
  // unloaded.
  if (auto stop = rel ? check_generation_deadline(r) : std::nullopt) {
    embedder.unload();
    return std::move(*stop);
  }
  const std::uint64_t dimension = embedder.dimension();
  if (dimension == 0) {
    embedder.unload();
    return EmbedRefusal{"embedder declared dimension 0"};
  }
  EmbeddingStore working;
  bool replaces = existing == nullptr;
  if (existing != nullptr && existing->dimension == dimension) {
    working = *existing;
  } else if (existing != nullptr) {
    // A new dimension needs a new store, which would lose the vectors outside the selection. So it
    // takes All mode and a selection that covers the store; a 384 store with a 768 model is
    // otherwise a conflict.
    if (r.mode != EmbedMode::All || outside) {
      embedder.unload();
      return EmbedDimensionConflict{existing->dimension, dimension};
    }
    working = embedding_store_new_with_metric(dimension, existing->metric ? existing->metric : metric);
    replaces = true;
  } else {
    working = embedding_store_new_with_metric(dimension, metric);
  }
  // Sets a metric changed by a rebuild on the copied store; a node store keeps its own.
  if (rel) working.metric = metric;

  std::vector<std::uint64_t> written;
  std::optional<EmbedError> failed;
  if (rel) {
    failed = embed_relationship_batches(working, plan.items, embedder, dimension, r, written);
  } else {
    EmbedRunOptions options;
    options.batch_size = r.batch_size;
    failed = embed_batches(working, plan.items, embedder, dimension, options, written);
  }
  embedder.unload();
  if (failed) return std::move(*failed);
  // A store built afresh never held these entities, so the answer is ignored.
  for (std::uint64_t entity : plan.removals) (void)embedding_store_remove(working, entity);
  // Read from the old store, as the working one already holds the new vectors.
  const bool had_vectors = existing != nullptr && !existing->slot_to_entity.empty();
  working.model = resolve_recorded_model(existing != nullptr ? existing->model : std::nullopt, identity, r.mode,
                                         outside, had_vectors);
  run.model = working.model;
  run.embedded = plan.items.size();
  run.dimension = working.dimension;
  // The null test stands before the comparisons that read `existing`. A missing store counts as a
  // change, so a pass that gets here without any text still yields an empty store.
  const bool changes = !plan.items.empty() || !plan.removals.empty() || existing == nullptr ||
                       working.model != existing->model || working.metric != existing->metric ||
                       working.dimension != existing->dimension;
  if (!changes) return run;
  // A removal cannot be logged as a merge: the store goes to the log whole.
  run.replaces = replaces || !plan.removals.empty();
  // A store logged whole must name every vector left in it. With vectors for 1, 2 and 3, embedding
  // 2 and removing 3 gives 1 and 2; without the removal it gives just 2. This reads the working
  // store, so it comes before the move below.
  run.written = run.replaces ? std::vector<std::uint64_t>(working.slot_to_entity.begin(), working.slot_to_entity.end())
                             : std::move(written);
  run.store = std::move(working);
  return run;
}

}  // namespace tessel::embeddings
