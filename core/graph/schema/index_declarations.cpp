/*
 * Applies index changes to a DirGraph and answers questions about the indexes it holds. A create
 * call does the build first and logs the declaration afterwards, so a build that is refused or
 * fails leaves no log record. In-memory state lives in two places that a drop must clear together:
 * the declared key lists and the built maps in g.indexes. When g.disk_indexes is set, equality
 * builds go to persisted bundles instead, and the equality queries consult both stores.
 */
#include "graph/schema/index_declarations.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "graph/dir_graph/disk_property_indexes.h"
#include "graph/dir_graph/index_layers/index_build.h"
#include "graph/dir_graph/index_layers/index_registry.h"
#include "graph/storage/disk/disk_error.h"
#include "graph/storage/recording/capture_state.h"

namespace tessel {
namespace {

void log_index(DirGraph& g, std::string_view type, std::vector<std::string> properties, wal::IndexKind kind,
               bool create) {
  log_index_declaration(g, type, std::move(properties), kind, create);
}

// The comparison is exact and case-sensitive: "label" matches, "Label" does not.
bool structural_name(std::string_view property) {
  return property == "type" || property == "node_type" || property == "label";
}

// A type counts as known if it has at least one node or, failing that, if the graph's schema
// declares it. A declared type without nodes is therefore known.
bool type_known(const DirGraph& g, std::string_view type) {
  if (auto slice = g.type_index.nodes_of_type(type); slice && !slice->to_vector().empty()) return true;
  return g.schema.schema && g.schema.schema->node_schemas.contains(std::string(type));
}

template <class Index>
IndexStatistics statistics_of(const Index& index) {
  // Counts only what visible_entries yields. Two keys with lists of 3 and 1 entries give
  // unique_keys 2 and total_entries 4, hence an average of 2.
  IndexStatistics s;
  for (const auto& [key, list] : index.visible_entries()) {
    ++s.unique_keys;
    s.total_entries += list->size();
  }
  return s;
}

std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

// The composite index of the type over the same names in any order.
auto find_composite(const DirGraph& g, std::string_view type, const std::vector<std::string>& properties) {
  // Both sides are sorted before comparing, so (b, a) finds an index keyed (a, b). Repeated names
  // still count: (a, a) does not match (a). The scan is linear, and the type test comes first so
  // that keys of other types are not sorted.
  const std::vector<std::string> wanted = sorted(properties);
  return std::find_if(g.indexes.composite.begin(), g.indexes.composite.end(), [&](const auto& entry) {
    return entry.first.first == type && sorted(entry.first.second) == wanted;
  });
}

// The predicate sees the key alone, which lets one lambda serve both this map and the vector of
// declared keys.
template <class Map, class Pred>
bool erase_keys_if(Map& map, Pred&& pred) {
  bool any = false;
  for (auto it = map.begin(); it != map.end();) {
    if (pred(it->first)) {
      // Erasing invalidates the iterator, so the loop continues from the one erase returns and
      // advances by itself only when nothing was removed.
      it = map.erase(it);
      any = true;
    } else {
      ++it;
    }
  }
  return any;
}

template <class Key>
bool erase_key(std::vector<Key>& declared, const Key& key) {
  // Removes every copy of the key, so a key declared twice is gone after one drop.
  return std::erase(declared, key) > 0;
}

std::string not_serving_message(std::string_view type, std::string_view property) {
  return fmt::format(
      "'{}' is resolved structurally on {}: a node carrying no stored '{}' answers with its node type, which this "
      "index was built from stored values alone and does not hold. Lookups scan rather than read a subset, so "
      "this index accelerates nothing. Index the property the values are actually stored under, or match on the "
      "node type directly.",
      property, type, property);
}

bool type_has_nodes(const DirGraph& g, std::string_view type) {
  auto slice = g.type_index.nodes_of_type(type);
  return slice && !slice->to_vector().empty();
}

// A disk graph keeps its equality indexes as persisted bundles beside its
// generations, not in memory.
// An I/O failure with a sentence in front, keeping its kind; any other
// failure passes unchanged.
GraphError io_prefixed(std::string_view prefix, GraphError e) {
  // The error is rebuilt with its original kind, so callers that test the kind still recognise it
  // after the text has changed.
  if (const auto* f = e.as<GraphError::FileIo>())
    return disk::disk_error(f->error.kind, fmt::format("{}{}", prefix, f->error.message));
  return e;
}

Result<std::variant<PropertyIndexReport, IndexRefusal>> build_persisted_index(DirGraph& g, std::string_view type,
                                                                              std::string_view property) {
  // Requires g.disk_indexes to be set; build_property_index checks this before calling.
  disk::DiskIndexState& s = *g.disk_indexes;
  PropertyIndexReport report;
  // Must be read before the build, which would itself make the key exist.
  report.created = !has_index(g, type, property) && !disk::has_persisted_property_index(s, type, property);
  auto built = disk::build_persisted_property_index(s, g, type, property);
  if (!built.ok())
    return io_prefixed(fmt::format("Failed to build persistent property index for {}.{}: ", type, property),
                       std::move(built).error());
  const std::uint64_t written = *built;
  // Zero values is a refusal only when the type has nodes. For a type with no nodes the empty
  // bundle is accepted, logged and reported with unique_values 0.
  if (written == 0 && type_has_nodes(g, type)) {
    (void)disk::drop_persisted_property_index(s, type, property);
    return IndexRefusal{fmt::format(
        "an index on a disk-backed graph indexed no values for '{}.{}'. Persistent property indexes cover string "
        "columns; '{}' is either absent from {} or not stored as a string. Check `describe()` for the column's "
        "type, or use an in-memory / mapped graph, where every property type is indexable.",
        type, property, property, type)};
  }
  // Placed after the refusal above, so a declaration that was turned down is not logged.
  log_index(g, type, {std::string(property)}, wal::IndexKind::Property, true);
  report.unique_values = written;
  report.persistent = true;
  // Either store may serve the lookup: an in-memory index on the key, or a bundle that can be read
  // now. Structural names are excluded on both sides, since is_property_indexed applies the same
  // test.
  report.serves_lookups = is_property_indexed(g, type, property) ||
                          (!structural_name(property) && disk::persisted_property_index(s, g, type, property));
  // Only structural names get an explanation here. A bundle that cannot be read yet leaves
  // serves_lookups false and not_serving empty.
  if (!report.serves_lookups && structural_name(property)) report.not_serving = not_serving_message(type, property);
  report.node_type_known = type_known(g, type);
  return report;
}

}  // namespace

void log_index_declaration(DirGraph& g, std::string_view type, std::vector<std::string> properties, wal::IndexKind kind,
                           bool create) {
  // Callers need not check the backend themselves: on a graph that logs no writes this does
  // nothing.
  if (!storage::logs_writes(g.backend)) return;
  storage::capture_prepared_record(
      g.backend, wal::WalRecord{wal::IndexDeclaration{std::string(type), std::move(properties), kind, create}});
}

Result<std::variant<PropertyIndexReport, IndexRefusal>> build_property_index(DirGraph& g, std::string_view type,
                                                                             std::string_view property) {
  // Asked before either kind of build, so a refused type leaves the indexes and the log untouched.
  if (auto refused = secondary_label_index_error(g, type)) return IndexRefusal{std::move(*refused)};
  if (g.disk_indexes != nullptr) return build_persisted_index(g, type, property);
  PropertyIndexReport report;
  // Taken before the rebuild, because afterwards the key is present whether or not it was new.
  report.created = !has_index(g, type, property);
  TESSEL_TRY(rebuild_property_index(g, type, property));
  log_index(g, type, {std::string(property)}, wal::IndexKind::Property, true);
  // Relies on the rebuild having stored an entry under this exact key; at() throws if there is
  // none.
  report.unique_values = g.indexes.property.at(std::pair{std::string(type), std::string(property)}).visible_len();
  report.serves_lookups = is_property_indexed(g, type, property);
  if (!report.serves_lookups) report.not_serving = not_serving_message(type, property);
  report.node_type_known = type_known(g, type);
  return report;
}

bool drop_property_index(DirGraph& g, std::string_view type, std::string_view property) {
  std::pair<std::string, std::string> key{std::string(type), std::string(property)};
  // Both removals run as separate statements. Joined directly with ||, a hit in the declared list
  // would skip erasing the built index.
  const bool declared = erase_key(g.property_index_keys, key);
  const bool built = g.indexes.property.erase(key) > 0;
  // Dropping a key found in neither place writes no record and returns false.
  if (declared || built) log_index(g, type, {key.second}, wal::IndexKind::Property, false);
  return declared || built;
}

Result<bool> drop_equality_index(DirGraph& g, std::string_view type, std::string_view property) {
  // The in-memory index goes first and logs its own removal. If the bundle removal then fails, the
  // error is returned with the in-memory part already dropped.
  bool dropped = drop_property_index(g, type, property);
  if (g.disk_indexes != nullptr) {
    auto removed = disk::drop_persisted_property_index(*g.disk_indexes, type, property);
    if (!removed.ok()) return io_prefixed("persistent index removal failed: ", std::move(removed).error());
    const bool persisted = *removed;
    // Keeps it to one record per drop. If both copies existed, drop_property_index has already
    // logged; if only the bundle existed, the record is written here; if neither did, none is
    // written.
    if (persisted && !dropped) log_index(g, type, {std::string(property)}, wal::IndexKind::Property, false);
    dropped = dropped || persisted;
  }
  return dropped;
}

std::optional<IndexStatistics> equality_index_stats(const DirGraph& g, std::string_view type,
                                                    std::string_view property) {
  auto it = g.indexes.property.find(std::pair{std::string(type), std::string(property)});
  // The in-memory index takes precedence, so the bundle is not opened when both exist.
  if (it != g.indexes.property.end()) return statistics_of(it->second);
  if (g.disk_indexes == nullptr || !disk::has_persisted_property_index(*g.disk_indexes, type, property))
    return std::nullopt;
  const std::optional<disk::SharedBundle> bundle = disk::persisted_property_index(*g.disk_indexes, g, type, property);
  // A bundle may exist and yet not be readable at the moment. The answer is then empty although
  // has_equality_index returns true.
  if (!bundle || !*bundle) return std::nullopt;
  // Keys are stored in order: each change of key is a new value.
  IndexStatistics stats;
  stats.total_entries = (*bundle)->count();
  // Compares neighbours only, which is enough for ordered keys: a, a, b counts at positions 0 and
  // 2, giving 2 unique keys out of 3 entries. The cost grows with the number of entries.
  for (std::uint64_t i = 0; i < stats.total_entries; ++i)
    if (i == 0 || (*bundle)->key_at(i) != (*bundle)->key_at(i - 1)) ++stats.unique_keys;
  return stats;
}

bool has_equality_index(const DirGraph& g, std::string_view type, std::string_view property) {
  // Tests existence, not usefulness: an index on a structural name, or a bundle behind the graph's
  // writes, still counts.
  return has_index(g, type, property) ||
         (g.disk_indexes != nullptr && disk::has_persisted_property_index(*g.disk_indexes, type, property));
}

std::vector<EqualityIndexListing> list_equality_indexes(const DirGraph& g) {
  std::vector<std::pair<std::string, std::string>> keys;
  // While index work is pending, the declared keys are listed instead of the built map, which may
  // not hold them yet.
  if (g.pending_index_work) {
    keys = g.property_index_keys;
  } else {
    for (const auto& [key, _] : g.indexes.property) keys.push_back(key);
  }
  const std::string_view state = g.pending_index_work ? "DEFERRED" : "ONLINE";
  std::vector<EqualityIndexListing> out;
  for (auto& [type, property] : keys) {
    // Computed before the next line moves the two strings out of the pair.
    const bool serves = is_property_indexed(g, type, property);
    out.push_back(EqualityIndexListing{std::move(type), std::move(property), state, serves});
  }
  if (g.disk_indexes == nullptr) return out;
  for (auto& key : disk::persisted_property_index_keys(*g.disk_indexes)) {
    // The duplicate test below reads the names through key, so it has to run before they are moved
    // into the listing.
    auto& [type, property] = key;
    if (std::any_of(out.begin(), out.end(), [&key](const EqualityIndexListing& l) {
          return l.node_type == key.first && l.property == key.second;
        }))
      continue;
    // A bundle serves once it has caught up with the graph's writes.
    const bool serves = !is_reserved_property_name(property) &&
                        disk::persisted_property_index(*g.disk_indexes, g, type, property).has_value();
    out.push_back(EqualityIndexListing{std::move(type), std::move(property), "ONLINE", serves});
  }
  return out;
}

bool is_property_indexed(const DirGraph& g, std::string_view type, std::string_view property) {
  return has_index(g, type, property) && !structural_name(property);
}

bool is_reserved_property_name(std::string_view property) { return structural_name(property); }

std::optional<std::string> persistent_index_read_check(DirGraph& g, std::string_view type, std::string_view property) {
  // Checked first because it holds whatever state the index is in. An empty result means only that
  // neither obstacle applies; a property with no index at all also gives one.
  if (structural_name(property)) return not_serving_message(type, property);
  if (g.disk_indexes != nullptr && disk::has_persisted_property_index(*g.disk_indexes, type, property) &&
      !disk::persisted_property_index(*g.disk_indexes, g, type, property))
    return fmt::format(
        "the persistent index bundle for {}.{} has not caught up with writes made since it was built, so lookups "
        "scan until the next reindex() or save().",
        type, property);
  return std::nullopt;
}

Result<std::uint64_t> rebuild_equality_indexes(DirGraph& g) {
  // The keys are copied out first, so the loop does not iterate over the map while
  // rebuild_property_index works on the same graph.
  std::vector<std::pair<std::string, std::string>> keys;
  for (const auto& [key, _] : g.indexes.property) keys.push_back(key);
  for (const auto& [type, property] : keys) TESSEL_TRY(rebuild_property_index(g, type, property));
  return static_cast<std::uint64_t>(keys.size());
}

Result<std::variant<std::uint64_t, IndexRefusal>> create_range_index(DirGraph& g, std::string_view type,
                                                                     std::string_view property) {
  if (auto refused = secondary_label_index_error(g, type)) return IndexRefusal{std::move(*refused)};
  TESSEL_TRY(rebuild_range_index(g, type, property));
  log_index(g, type, {std::string(property)}, wal::IndexKind::Range, true);
  // Uses find rather than at, so a key without an entry after the rebuild reports 0 distinct
  // values.
  auto it = g.indexes.range.find(std::pair{std::string(type), std::string(property)});
  return static_cast<std::uint64_t>(it == g.indexes.range.end() ? 0 : it->second.visible_len());
}

bool drop_range_index(DirGraph& g, std::string_view type, std::string_view property) {
  std::pair<std::string, std::string> key{std::string(type), std::string(property)};
  const bool declared = erase_key(g.range_index_keys, key);
  const bool built = g.indexes.range.erase(key) > 0;
  if (declared || built) log_index(g, type, {key.second}, wal::IndexKind::Range, false);
  return declared || built;
}

Result<std::variant<std::uint64_t, IndexRefusal>> create_composite_index(DirGraph& g, std::string_view type,
                                                                         std::vector<std::string> properties) {
  if (auto refused = secondary_label_index_error(g, type)) return IndexRefusal{std::move(*refused)};
  // An index over the same names in another order (a Cypher declaration
  // keeps its own order) is rebuilt under its key.
  auto existing = find_composite(g, type, properties);
  // An existing index keeps its key: with (b, a) stored, a request for (a, b) rebuilds (b, a) and
  // adds no second index. With no match, (b, a) is stored as (a, b). The names are copied here, so
  // the iterator is not needed once the rebuild changes the map.
  properties = existing != g.indexes.composite.end() ? existing->first.second : sorted(std::move(properties));
  TESSEL_TRY(rebuild_composite_index(g, type, properties));
  log_index(g, type, properties, wal::IndexKind::Composite, true);
  return static_cast<std::uint64_t>(
      composite_index_statistics(g, type, properties).value_or(IndexStatistics{}).unique_keys);
}

bool drop_composite_index(DirGraph& g, std::string_view type, std::vector<std::string> properties) {
  const std::vector<std::string> wanted = sorted(std::move(properties));
  // One predicate for both stores, so the declared list and the built map lose the same keys, in
  // whatever order their names were kept.
  auto same = [&](const auto& key) { return key.first == type && sorted(key.second) == wanted; };
  const bool declared = std::erase_if(g.composite_index_keys, same) > 0;
  const bool built = erase_keys_if(g.indexes.composite, same);
  // The record carries the sorted names, which may differ from the order in the erased key.
  if (declared || built) log_index(g, type, wanted, wal::IndexKind::Composite, false);
  return declared || built;
}

bool has_composite_index(const DirGraph& g, std::string_view type, std::vector<std::string> properties) {
  return find_composite(g, type, properties) != g.indexes.composite.end();
}

std::optional<IndexStatistics> composite_index_statistics(const DirGraph& g, std::string_view type,
                                                          std::vector<std::string> properties) {
  auto it = find_composite(g, type, properties);
  if (it == g.indexes.composite.end()) return std::nullopt;
  return statistics_of(it->second);
}

}  // namespace tessel
