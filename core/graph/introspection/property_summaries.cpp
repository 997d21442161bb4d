/*
 * Condenses the nodes of one type into per-property summaries or into counts of the relationships
 * around them. The property scan feeds values into one accumulator per name and turns these into
 * rows once the scan ends, scaling the carrier counts when a sample was read. The topology scan
 * gathers pair counts keyed by interned names, then resolves and sorts them. Both hold an arena
 * guard for the whole scan and fail with the same error on an unknown type.
 */
#include "graph/introspection/property_summaries.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include <absl/container/flat_hash_set.h>

#include "graph/introspection/value_texts.h"
#include "graph/storage/backend/backend_iter.h"
#include "graph/storage/backend/graph_backend.h"
#include "graph/storage/node_view/node_access.h"

namespace tessel::introspection {
namespace {

// Accumulators compare these words, not the tags, to decide whether a property is mixed. Int64 and
// UniqueId have different words, so a property holding both is reported as mixed.
std::string_view word_of(ValueTag tag) {
  switch (tag) {
    case ValueTag::UniqueId: return "uniqueid";
    case ValueTag::Int64: return "int";
    case ValueTag::Float64: return "float";
    case ValueTag::String: return "str";
    case ValueTag::Boolean: return "bool";
    case ValueTag::Date: return "datetime";
    case ValueTag::Point: return "point";
    case ValueTag::Null: return "";
    case ValueTag::NodeRef: return "noderef";
    case ValueTag::Duration: return "duration";
    case ValueTag::Node: return "node";
    case ValueTag::Relationship: return "relationship";
    case ValueTag::Path: return "path";
    case ValueTag::List: return "list";
    case ValueTag::Map: return "map";
    case ValueTag::Timestamp: return "timestamp";
  }
  return "";
}

// Running figures for one property. Once `distinct` holds `limit` values it stops growing while
// `count` goes on, so memory stays bounded on a property with many values.
struct Accumulator {
  absl::flat_hash_set<Value, ValueHash, ValueEq> distinct;
  std::size_t limit = 0;  // 0: unbounded
  std::uint64_t count = 0;
  std::optional<std::string_view> type_name;
  bool mixed = false;

  // Null and NaN count as absent: they add nothing to the count, the distinct set or the type.
  void observe(const Value& v) {
    if (v.is_null()) return;
    if (const double* f = v.as_float(); f != nullptr && std::isnan(*f)) return;
    ++count;
    if (limit == 0 || distinct.size() < limit) distinct.insert(v);
    const std::string_view word = word_of(v.tag());
    if (!type_name) {
      type_name = word;
    } else if (*type_name != word) {
      mixed = true;
    }
  }
};

}  // namespace

std::string_view value_type_word(ValueTag tag) { return word_of(tag); }

// Adds to the maps without clearing them, so a caller can sum over many nodes by passing the same
// pair again, as neighbors_schema does.
void count_node_connections(const DirGraph& g, std::uint32_t node, PairCounts& outgoing, PairCounts& incoming) {
  const storage::GraphBackend& b = g.backend;
  for (auto dir : {storage::Direction::Outgoing, storage::Direction::Incoming}) {
    storage::EdgesIter it = storage::backend_edges_directed(b, node, dir);
    while (std::optional<storage::EdgeRef> e = it.next()) {
      const storage::NodeIndex peer = dir == storage::Direction::Outgoing ? e->target : e->source;
      std::optional<InternedKey> peer_type = storage::backend_node_type(b, peer);
      if (!peer_type || e->record == nullptr) continue;
      PairCounts& counts = dir == storage::Direction::Outgoing ? outgoing : incoming;
      ++counts[{e->record->connection_type, *peer_type}];
    }
  }
}

GraphError node_type_not_found(std::string_view node_type) {
  return GraphError::argument(fmt::format("Node type '{}' not found", node_type));
}

Result<std::vector<PropertySummary>> properties_overview(const DirGraph& g, std::string_view node_type,
                                                         std::size_t max_values, bool sample, std::size_t sample_size) {
  // The records it reads from a disk graph's maps live until it returns.
  const storage::ArenaGuard reading = storage::begin_arena_guard(g.backend);
  std::optional<indexes::NodeSlice> nodes = g.type_index.nodes_of_type(node_type);
  if (!nodes) return node_type_not_found(node_type);
  const std::uint64_t total = nodes->size();
  const bool sampled = sample && sample_size > 0 && sample_size < total;
  // With 1000 nodes and a sample of 300 the stride is 3: positions 0, 3, ... 897 are read, then
  // the cap on `examined` ends the sample, since rounding down leaves more candidates than wanted.
  const std::uint64_t stride = sampled ? total / sample_size : 1;

  // One slot beyond the maximum is enough to tell "too many" from "exactly full": for 20 values
  // the set may reach 21. Zero leaves the set unbounded, so the distinct count is exact for the
  // nodes read.
  const std::size_t limit = max_values == 0 ? 0 : max_values + 1;
  std::map<std::string, Accumulator> accumulators;
  Accumulator title, id;
  title.limit = id.limit = limit;
  const PropertyTypeMap* recorded = nullptr;
  if (auto it = g.node_type_metadata->find(std::string(node_type)); it != g.node_type_metadata->end())
    recorded = &it->second;
  // A sample can miss a rare property altogether. Seeding the recorded names still gives it a row,
  // with zero counts and its recorded type.
  if (sampled && recorded != nullptr) {
    for (const auto& [name, _] : *recorded)
      if (name != "id" && name != "title") accumulators[name].limit = limit;
  }

  std::uint64_t position = 0, examined = 0;
  for (storage::NodeIndex n : *nodes) {
    const std::uint64_t here = position++;
    if (sampled && (here % stride != 0 || examined >= sample_size)) continue;
    // Counted before the view is resolved, so an index without a view also uses up a place in the
    // sample.
    ++examined;
    std::optional<storage::NodeView> view = storage::resolve_node_view(g.backend, n);
    if (!view) continue;
    const storage::StoreValue id_value = storage::node_view_id(*view);
    const storage::StoreValue title_value = storage::node_view_title(*view);
    if (const Value* v = id_value.get()) id.observe(*v);
    if (const Value* v = title_value.get()) title.observe(*v);
    for (const auto& [key, value] : storage::node_property_entries(*view)) {
      auto name = resolve_key(*g.interner, key);
      if (!name.ok()) continue;
      auto [it, fresh] = accumulators.try_emplace(std::string(*name));
      // A new accumulator starts with limit 0, which means unbounded, so the limit has to be set
      // before the first value is observed.
      if (fresh) it->second.limit = limit;
      it->second.observe(value);
    }
  }
  // Reading 100 of 1000 nodes gives 10, so 40 carriers are reported as 400. The test for zero
  // avoids a division by zero.
  const double scale =
      examined == 0 || examined >= total ? 1.0 : static_cast<double>(total) / static_cast<double>(examined);

  std::vector<PropertySummary> out;
  PropertySummary type_row;
  type_row.name = "type";
  type_row.type = "str";
  type_row.values = ValueList{Value(std::string(node_type))};
  type_row.non_null = total;
  type_row.unique = 1;
  out.push_back(std::move(type_row));

  auto summarise = [&](const std::string& name, const Accumulator& acc) {
    PropertySummary s;
    s.name = name;
    // Observed disagreement outranks the recorded type, which in turn outranks the word seen in
    // the scan.
    if (acc.mixed) {
      s.type = "mixed";
    } else if (auto w = recorded ? recorded->find(name) : PropertyTypeMap::const_iterator();
               recorded != nullptr && w != recorded->end()) {
      s.type = w->second;
    } else if (acc.type_name) {
      s.type = std::string(*acc.type_name);
    } else {
      s.type = "unknown";
    }
    s.non_null = scale_count(acc.count, scale);
    // Not scaled, unlike `non_null`: it is the number of distinct values seen, at most `limit`
    // when one is set.
    s.unique = acc.distinct.size();
    if (s.unique >= 1 && s.unique <= max_values) {
      ValueList values(acc.distinct.begin(), acc.distinct.end());
      // The hash set has no defined order; sorting makes the list repeatable.
      std::sort(values.begin(), values.end(),
                [](const Value& a, const Value& b) { return compare_values(a, b) == std::weak_ordering::less; });
      s.values = std::move(values);
    } else if (s.unique >= 1) {
      // Whichever value the hash set yields first, so callers can't rely on a particular one.
      s.example = *acc.distinct.begin();
    }
    s.approx = examined < total || (limit != 0 && s.unique >= limit);
    out.push_back(std::move(s));
  };
  summarise("title", title);
  summarise("id", id);
  for (const auto& [name, acc] : accumulators) {
    // Both rows were written above from the node's own id and title.
    if (name == "title" || name == "id") continue;
    summarise(name, acc);
  }
  return out;
}

Result<NeighborSchema> neighbors_schema(const DirGraph& g, std::string_view node_type) {
  // The records it reads from a disk graph's maps live until it returns.
  const storage::ArenaGuard reading = storage::begin_arena_guard(g.backend);
  std::optional<indexes::NodeSlice> nodes = g.type_index.nodes_of_type(node_type);
  if (!nodes) return node_type_not_found(node_type);
  PairCounts outgoing, incoming;
  // Nothing is sampled here, hence the factor of 1.0 below, which leaves the counts exact.
  for (storage::NodeIndex n : *nodes) count_node_connections(g, n, outgoing, incoming);
  auto rows = [&](const PairCounts& counts) -> Result<std::vector<NeighborRow>> {
    std::vector<NeighborRow> out;
    for (auto& [conn, peer, count] : TESSEL_TRY(scaled_pair_counts(g, counts, 1.0)))
      out.push_back({std::move(conn), std::move(peer), count});
    std::sort(out.begin(), out.end(), [](const NeighborRow& a, const NeighborRow& b) {
      return std::tie(a.connection_type, a.peer_type) < std::tie(b.connection_type, b.peer_type);
    });
    return out;
  };
  NeighborSchema schema;
  schema.outgoing = TESSEL_TRY(rows(outgoing));
  schema.incoming = TESSEL_TRY(rows(incoming));
  return schema;
}

}  // namespace tessel::introspection
