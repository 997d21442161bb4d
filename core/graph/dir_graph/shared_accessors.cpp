/*
 * Reads node types, property names and edges out of a graph's storage backend and turns interned
 * keys back into text for callers. The functions keep no state of their own between calls.
 * Key-to-text work goes through one helper, so a key the interner cannot resolve ends the call
 * with that error and no partial list. Two functions serve writers: one reports which property
 * types a row adds, the other turns the row's names into keys before anything is stored.
 */
#include "graph/dir_graph/shared_accessors.h"
#include "graph/storage/backend/backend_write.h"
#include "graph/storage/backend/edge_scan.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <absl/container/flat_hash_set.h>

namespace tessel {
namespace {

// Copies the resolved name into an owned string, so the result does not depend on the interner
// staying alive.
Result<std::string> name_of(const StringInterner& interner, InternedKey key) {
  return std::string(TESSEL_TRY(resolve_key(interner, key)));
}

// Rounds one count after scaling: 3 times 2.5 is 7.5 and gives 8.
std::uint64_t scale_count(std::uint64_t count, double factor) {
  // Returned untouched because a double cannot hold every integer above 2^53, so a round trip
  // could change a large count.
  if (factor == 1.0) return count;
  double scaled = std::round(static_cast<double>(count) * factor);
  // Must come before the cast: converting NaN or an out-of-range double to an unsigned integer is
  // undefined. NaN needs its own test because it compares false with everything.
  if (std::isnan(scaled) || scaled <= 0.0) return 0;
  // 2^64 and above saturate.
  if (scaled >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(scaled);
}

// Exact, case-sensitive names that connection_type_summaries drops from its property lists.
bool is_provenance(std::string_view name) { return name == "git_sha" || name == "modified_by" || name == "updated_at"; }

}  // namespace

bool node_has_label(const LabelFilter& filter, const storage::GraphBackend& backend, std::uint32_t node) {
  if (std::optional<InternedKey> type = storage::backend_node_type(backend, node); type && *type == filter.label)
    return true;
  // Without a member list, the primary type alone decides.
  if (!filter.members) return false;
  // Relies on members being sorted ascending; in an unsorted list the search can miss a node that
  // is there.
  return std::binary_search(filter.members->begin(), filter.members->end(), node);
}

// The read-only lookup goes first, so a type without a store returns before mutable access to the
// store map is requested. The returned pointer refers to an entry inside that map.
storage::SharedColumnStore* column_store_mut(storage::GraphBackend& backend, InternedKey node_type) {
  if (storage::column_store_for_type(backend, node_type) == nullptr) return nullptr;
  storage::ColumnStoreMap& stores = storage::backend_column_stores_mut(backend.innermost());
  auto it = stores.find(node_type);
  return it == stores.end() ? nullptr : &it->second;
}

std::vector<EdgeTriple> edge_triples(const storage::GraphBackend& backend) {
  std::vector<EdgeTriple> out;
  out.reserve(storage::backend_edge_count(backend));
  // The edge index is dropped, so after a removal a position in the result no longer equals the
  // edge's slot.
  storage::for_each_backend_edge(backend, [&](storage::EdgeIndex, storage::NodeIndex source, storage::NodeIndex target,
                                              const storage::EdgeRecord& rec) {
    out.push_back(EdgeTriple{source, target, rec.connection_type});
  });
  return out;
}

// Recorded words are compared as text elsewhere, as with "Unknown" in new_property_types. Note
// that a Date is recorded as "DateTime", while a Timestamp keeps its own word.
std::string_view property_type_name(const Value& value) {
  switch (value.tag()) {
    case ValueTag::UniqueId: return "UniqueId";
    case ValueTag::Int64: return "Int64";
    case ValueTag::Float64: return "Float64";
    case ValueTag::String: return "String";
    case ValueTag::Boolean: return "Boolean";
    case ValueTag::Date: return "DateTime";
    case ValueTag::Point: return "Point";
    case ValueTag::Null: return "Unknown";
    case ValueTag::NodeRef: return "NodeRef";
    case ValueTag::Duration: return "Duration";
    case ValueTag::Node: return "Node";
    case ValueTag::Relationship: return "Relationship";
    case ValueTag::Path: return "Path";
    case ValueTag::List: return "List";
    case ValueTag::Map: return "Map";
    case ValueTag::Timestamp: return "Timestamp";
  }
  // Reached just for a tag value outside the enumerators; with no default case, a compiler can
  // warn when a new tag is left out above.
  return "Unknown";
}

// With p recorded as "Unknown", an integer gives (p, "Int64"); with p recorded as "String", the
// same integer gives nothing. The recorded map is not changed here: the caller stores the pairs.
std::vector<std::pair<std::string, std::string>> new_property_types(std::span<const std::pair<std::string, Value>> row,
                                                                    const PropertyTypeMap* recorded) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, value] : row) {
    // With no recorded map the iterator is a placeholder; the pointer test in the next two
    // statements keeps it from being compared or dereferenced.
    auto it = recorded != nullptr ? recorded->find(name) : PropertyTypeMap::const_iterator{};
    bool known = recorded != nullptr && it != recorded->end();
    if (!known || (it->second == "Unknown" && !value.is_null()))
      out.emplace_back(name, std::string(property_type_name(value)));
  }
  return out;
}

// Keeps the row's order and pairs each key with a copy of its value.
Result<std::vector<storage::KeyValue>> intern_row_keys(std::span<const std::pair<std::string, Value>> row,
                                                       SharedInterner& interner) {
  std::vector<storage::KeyValue> out;
  out.reserve(row.size());
  for (const auto& [name, value] : row) {
    auto key = intern_name(interner, name);
    if (!key.ok()) return key.error();  // InternerCollision, before anything is written
    out.emplace_back(*key, value);
  }
  return out;
}

std::vector<ConnectionTypeSummary> connection_type_summaries(std::span<const ConnectionTypeStats> stats) {
  std::vector<ConnectionTypeSummary> out;
  out.reserve(stats.size());
  for (const ConnectionTypeStats& s : stats) {
    // The source and target sets are already ordered and free of duplicates, so the copied vectors
    // are too.
    ConnectionTypeSummary summary{s.name,
                                  {s.source_types.begin(), s.source_types.end()},
                                  {s.target_types.begin(), s.target_types.end()},
                                  {},
                                  s.count};
    for (const std::string& p : s.property_names) {
      // The statistics carry property names without types, hence the fixed word "Any".
      if (!is_provenance(p)) summary.properties.emplace_back(p, "Any");
    }
    out.push_back(std::move(summary));
  }
  return out;
}

// The first key that fails to resolve ends the whole call; counts pass through unchanged.
Result<std::vector<ConnectivityTriple>> resolve_type_triples(std::span<const KeyTriple> triples,
                                                             const StringInterner& interner) {
  std::vector<ConnectivityTriple> out;
  out.reserve(triples.size());
  for (const auto& [src, conn, tgt, count] : triples) {
    auto source = TESSEL_TRY(name_of(interner, src));
    auto connection = TESSEL_TRY(name_of(interner, conn));
    auto target = TESSEL_TRY(name_of(interner, tgt));
    out.push_back(ConnectivityTriple{std::move(source), std::move(connection), std::move(target), count});
  }
  return out;
}

Result<std::vector<std::tuple<std::string, std::string, std::uint64_t>>> resolve_scaled_pair_counts(
    std::span<const KeyPairCount> pairs, const StringInterner& interner, double factor) {
  // Each pair is rounded separately, so totals can drift: counts 3 and 1 at factor 2.5 give 8 and
  // 3, together 11, while 4 times 2.5 is 10.
  std::vector<std::tuple<std::string, std::string, std::uint64_t>> out;
  out.reserve(pairs.size());
  for (const auto& [a, b, count] : pairs)
    out.emplace_back(TESSEL_TRY(name_of(interner, a)), TESSEL_TRY(name_of(interner, b)), scale_count(count, factor));
  return out;
}

Result<std::vector<std::string>> property_columns(const storage::GraphBackend& backend, const StringInterner& interner,
                                                  std::span<const std::uint32_t> nodes,
                                                  std::span<const std::string> excluded) {
  std::vector<std::string> out;
  // Seeding the set with the excluded names lets one insert test reject both exclusions and
  // repeats.
  absl::flat_hash_set<std::string> seen(excluded.begin(), excluded.end());
  // Returns a Result so that an unresolved key can leave the lambda; each call is wrapped in
  // TESSEL_TRY to pass it on.
  auto take = [&](InternedKey key) -> Result<void> {
    std::string name = TESSEL_TRY(name_of(interner, key));
    if (seen.insert(name).second) out.push_back(std::move(name));
    return ok();
  };
  for (std::uint32_t n : nodes) {
    const storage::NodeRecord* rec = storage::backend_node_record(backend, n);
    // A slot without a record adds no names and is no error.
    if (rec == nullptr) continue;
    // A record holds its properties either inline or as a row of its type's column store. The
    // second branch dereferences the row, so a record without inline properties must have one if
    // its type has a store.
    if (const auto* inline_props = rec->inline_properties()) {
      for (const auto& [key, _] : *inline_props) TESSEL_TRY(take(key));
    } else if (const storage::SharedColumnStore* s = storage::column_store_for_type(backend, rec->node_type)) {
      for (InternedKey key : storage::column_store_row_keys(**s, *rec->row())) TESSEL_TRY(take(key));
    }
  }
  // Names arrive in the order the nodes were visited; sorting makes the result independent of that
  // order.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tessel
