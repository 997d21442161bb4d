/*
 * Picks from a node list those that satisfy a condition map, using an index to shorten the work
 * where one applies. evaluate_filter_conditions first tries the lone "type" condition, then asks a
 * composite, an equality and a range index for candidates, in that order. Candidates may be too
 * many or repeated but must not lack a match, since the input is cut down to them before scan_with
 * tests the full map. The candidate helpers return nullopt for "no index can answer" and an empty
 * list for "nothing matches", and callers depend on that difference.
 */
#include "graph/fluent/filter_eval.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <absl/container/flat_hash_map.h>

#include "graph/dir_graph/type_id_index_entries.h"
#include "graph/fluent/column_filter.h"
#include "graph/matching/filtering/value_equality.h"
#include "graph/storage/backend/graph_backend.h"
#include "graph/storage/interner/string_interner.h"

namespace tessel::fluent {
namespace {

using Kind = FilterCondition::Kind;
using RangeBound = LayeredRangeIndex::Bound;

// The exact keys an Equals value must be probed with; empty when nothing can
// equal it (Null); none when no exact probe can answer.
std::optional<std::vector<Value>> probe_keys(const Value& v) {
  if (v.is_null()) return std::vector<Value>{};
  return filtering::equality_lookup_keys(v);
}

// The node types of the input (vacant indices skipped), each once, in order
// of first appearance.
struct InputTypes {
  std::vector<InternedKey> keys;
  std::vector<std::string_view> names;
};
Result<InputTypes> input_types(const DirGraph& g, std::span<const NodeIndex> nodes) {
  InputTypes out;
  std::optional<InternedKey> last;
  for (NodeIndex n : nodes) {
    auto type = storage::backend_node_type(g.backend, n);
    // Comparing with the previous node's type skips the search through the keys while the type
    // stays the same.
    if (!type || (last && *last == *type)) continue;
    last = *type;
    if (std::find(out.keys.begin(), out.keys.end(), *type) != out.keys.end()) continue;
    out.keys.push_back(*type);
    out.names.push_back(TESSEL_TRY(resolve_key(*g.interner, *type)));
  }
  return out;
}

bool is_numeric_bound(const Value& v) {
  return v.tag() == ValueTag::Int64 || v.tag() == ValueTag::Float64 || v.tag() == ValueTag::UniqueId;
}

// The candidates of a composite equality index of the single input type.
std::optional<std::vector<NodeIndex>> composite_candidates(const DirGraph& g, std::string_view type,
                                                           const ConditionMap& conditions) {
  std::vector<std::pair<std::string, const Value*>> equals;
  for (const auto& [name, c] : conditions)
    if (c.kind == Kind::Equals) equals.emplace_back(std::string(resolve_field_alias(g, type, name)), &c.value);
  // A composite index is tried only with two or more Equals conditions. Their names were resolved
  // to the type's fields above, so an aliased condition and an index member meet under one
  // spelling.
  if (equals.size() < 2) return std::nullopt;
  for (const auto& [key, index] : g.indexes.composite) {
    if (key.first != type) continue;
    // One key list per member, in the index's key order.
    std::vector<std::vector<Value>> member_keys;
    for (const std::string& member : key.second) {
      const std::string_view resolved = resolve_field_alias(g, type, member);
      auto it = std::find_if(equals.begin(), equals.end(), [&](const auto& e) { return e.first == resolved; });
      if (it == equals.end()) break;
      auto keys = probe_keys(*it->second);
      if (!keys) break;
      member_keys.push_back(std::move(*keys));
    }
    // A break above leaves the list short, which marks a member without an Equals condition or
    // without exact keys. This index cannot answer then, and the next one is tried.
    if (member_keys.size() != key.second.size()) continue;
    // A member can have several probe keys, and each combination costs a lookup. Members with 4, 4
    // and 5 keys would make 80, which is over the limit of 64, so such an index is skipped.
    std::size_t combinations = 1;
    for (const auto& keys : member_keys) combinations *= std::max<std::size_t>(keys.size(), 1);
    if (combinations > 64) continue;
    std::vector<NodeIndex> out;
    std::vector<std::size_t> pick(member_keys.size(), 0);
    for (const auto& keys : member_keys)
      if (keys.empty()) return out;  // a Null member matches nothing
    while (true) {
      ValueList probe;
      for (std::size_t i = 0; i < pick.size(); ++i) probe.push_back(member_keys[i][pick[i]]);
      if (const PostingList* list = index.lookup(probe)) out.insert(out.end(), list->begin(), list->end());
      // Steps pick like an odometer, with the first member turning fastest. For key counts 2 and 3
      // it goes 00, 10, 01, 11, 02, 12; the next step resets both wheels, i reaches 2 and the loop
      // ends.
      std::size_t i = 0;
      while (i < pick.size() && ++pick[i] == member_keys[i].size()) pick[i++] = 0;
      if (i == pick.size()) break;
    }
    return out;
  }
  return std::nullopt;
}

// The probe keys of an Equals, or of every item of an In list; none when
// some value has no exact probe.
std::optional<std::vector<Value>> condition_probe_keys(const FilterCondition& c) {
  if (c.kind == Kind::Equals) return probe_keys(c.value);
  if (c.kind != Kind::In) return std::nullopt;
  std::vector<Value> keys;
  for (const Value& item : c.values) {
    auto item_keys = probe_keys(item);
    // The whole list is given up, because leaving one item out would lose the nodes that match it.
    // A Null item is different: it adds no keys and matches nothing.
    if (!item_keys) return std::nullopt;
    keys.insert(keys.end(), item_keys->begin(), item_keys->end());
  }
  return keys;
}

// The first Equals or In condition that an id or property index answers in
// every input type. A node found under two keys is listed twice; the
// candidate set takes it once.
std::optional<std::vector<NodeIndex>> equality_candidates(const DirGraph& g, const InputTypes& types,
                                                          const ConditionMap& conditions) {
  for (const auto& [name, c] : conditions) {
    auto keys = condition_probe_keys(c);
    if (!keys) continue;
    // Each input type must be served before any lookup is made, because nodes of a type without
    // the index would be missing from the candidates. The id field needs no property index, and
    // one name can resolve to different fields in different types.
    bool served = true;
    for (std::string_view type : types.names) {
      const std::string_view resolved = resolve_field_alias(g, type, name);
      if (resolved != "id" && !g.indexes.property.contains({std::string(type), std::string(resolved)})) {
        served = false;
        break;
      }
    }
    if (!served) continue;
    std::vector<NodeIndex> out;
    for (std::string_view type : types.names) {
      const std::string_view resolved = resolve_field_alias(g, type, name);
      if (resolved == "id") {
        for (const Value& k : *keys)
          if (auto n = indexes::lookup_node_by_id(g, type, k)) out.push_back(*n);
        continue;
      }
      const PropertyIndex& index = g.indexes.property.at({std::string(type), std::string(resolved)});
      for (const Value& k : *keys)
        if (const PostingList* list = index.lookup(k)) out.insert(out.end(), list->begin(), list->end());
    }
    return out;
  }
  return std::nullopt;
}

// A side without a value is open, and its inclusive flag is not read.
struct NumericBounds {
  std::optional<Value> lower, upper;
  bool lower_inclusive = true, upper_inclusive = true;
};
std::optional<NumericBounds> numeric_bounds(const FilterCondition& c) {
  switch (c.kind) {
    case Kind::GreaterThan: return NumericBounds{c.value, std::nullopt, false, true};
    case Kind::GreaterThanEquals: return NumericBounds{c.value, std::nullopt, true, true};
    case Kind::LessThan: return NumericBounds{std::nullopt, c.value, true, false};
    case Kind::LessThanEquals: return NumericBounds{std::nullopt, c.value, true, true};
    case Kind::Between: return NumericBounds{c.value, c.high, true, true};
    default: return std::nullopt;
  }
}

// The nodes a range index holds in the numeric lanes of the value order
// (UniqueId, Int64, Float64 sort apart): each lane is read with the bounds of
// its own kind and in full otherwise, a superset the caller narrows.
void numeric_range_nodes(const LayeredRangeIndex& index, const NumericBounds& b, std::vector<NodeIndex>& out) {
  // Each pair spans a whole lane. The float one ends at NaN instead of infinity, which relies on
  // the value order placing NaN last among floats.
  const std::pair<Value, Value> lanes[] = {
      {Value(UniqueId{0}), Value(UniqueId{std::numeric_limits<std::uint32_t>::max()})},
      {Value(std::numeric_limits<std::int64_t>::min()), Value(std::numeric_limits<std::int64_t>::max())},
      {Value(-std::numeric_limits<double>::infinity()), Value(std::numeric_limits<double>::quiet_NaN())},
  };
  for (const auto& [low, high] : lanes) {
    RangeBound lo = RangeBound::included(low);
    RangeBound hi = RangeBound::included(high);
    // For 10.5 to 20, the Int64 lane is read from its start up to 20, the Float64 lane from 10.5
    // to its end and the UniqueId lane in full. An integer 5 is thus a candidate and falls out in
    // the later test. No bound is converted to another kind, so rounding cannot drop a match.
    if (b.lower && b.lower->tag() == low.tag())
      lo = b.lower_inclusive ? RangeBound::included(*b.lower) : RangeBound::excluded(*b.lower);
    if (b.upper && b.upper->tag() == low.tag())
      hi = b.upper_inclusive ? RangeBound::included(*b.upper) : RangeBound::excluded(*b.upper);
    for (const auto& entry : index.range_entries(lo, hi))
      out.insert(out.end(), entry.second->begin(), entry.second->end());
  }
}

// The first numeric ordering condition that a range index answers in every
// input type.
std::optional<std::vector<NodeIndex>> range_candidates(const DirGraph& g, const InputTypes& types,
                                                       const ConditionMap& conditions) {
  for (const auto& [name, c] : conditions) {
    auto bounds = numeric_bounds(c);
    // The lanes hold numbers only, so a bound such as a date text, which can match stored dates,
    // is left to the scan.
    if (!bounds || (bounds->lower && !is_numeric_bound(*bounds->lower)) ||
        (bounds->upper && !is_numeric_bound(*bounds->upper)))
      continue;
    std::vector<const LayeredRangeIndex*> indexes;
    for (std::string_view type : types.names) {
      auto it = g.indexes.range.find({std::string(type), std::string(resolve_field_alias(g, type, name))});
      if (it == g.indexes.range.end()) break;
      indexes.push_back(&it->second);
    }
    // A type without a range index on this field ends the loop early, and the shorter list rules
    // the condition out.
    if (indexes.size() != types.names.size()) continue;
    std::vector<NodeIndex> out;
    for (const LayeredRangeIndex* index : indexes) numeric_range_nodes(*index, *bounds, out);
    return out;
  }
  return std::nullopt;
}

// A cheap look at the map that decides whether collecting the input's types is worth it. Equals
// and In say yes even with no index present, because the name may resolve to id, which is known
// only per type. A true answer is no promise that an index will serve.
bool may_use_index(const DirGraph& g, const ConditionMap& conditions) {
  const bool any_index = !g.indexes.property.empty() || !g.indexes.range.empty() || !g.indexes.composite.empty();
  for (const auto& [name, c] : conditions) {
    if (c.kind == Kind::Equals || c.kind == Kind::In) return true;  // an id alias may name it
    if (any_index && numeric_bounds(c)) return true;
  }
  return false;
}

// Membership in a sorted candidate list, by a bit per node index.
class CandidateSet {
 public:
  // Order and repeats in the list do not matter, as setting a bit twice changes nothing.
  // Candidates 3 and 70 need 70 / 64 + 1 = 2 words, and 70 becomes bit 6 of word 1.
  explicit CandidateSet(std::vector<NodeIndex>& candidates) {
    if (candidates.empty()) return;
    const NodeIndex top = *std::max_element(candidates.begin(), candidates.end());
    bits_.assign(std::size_t{top} / 64 + 1, 0);
    for (NodeIndex n : candidates) bits_[n / 64] |= std::uint64_t{1} << (n % 64);
  }
  bool contains(NodeIndex n) const {
    // The size test comes first, because nodes far above the highest candidate have no word to
    // read and an empty set has no words at all.
    return std::size_t{n} / 64 < bits_.size() && ((bits_[n / 64] >> (n % 64)) & 1U) != 0;
  }

 private:
  std::vector<std::uint64_t> bits_;
};

// The column filters of the stores met during one scan, built on first
// use; none for a store whose rows need the general test.
class StoreFilters {
 public:
  StoreFilters(const DirGraph& g, const ConditionMap& conditions) : g_(g), conditions_(conditions), types_(g) {}
  // The pointer leads into built_, whose entries can move when it grows, so use it before the next
  // call. Stores that get no filter are recorded too, which keeps the build to one attempt per
  // store.
  const ColumnFilter* for_node(const FluentNode& node) {
    const storage::ColumnStore* store = node.view.store;
    if (store == nullptr) return nullptr;
    auto it = built_.find(store);
    if (it == built_.end()) {
      std::optional<ColumnFilter> filter;
      // A type name that cannot be resolved leaves the filter empty, and the node goes on to the
      // general test, which can report the error.
      if (auto type = types_.type_name(node.type); type.ok())
        filter = build_column_filter(g_, *store, *type, conditions_);
      it = built_.emplace(store, std::move(filter)).first;
    }
    return it->second ? &*it->second : nullptr;
  }

 private:
  const DirGraph& g_;
  const ConditionMap& conditions_;
  TypeNameCache types_;
  absl::flat_hash_map<const storage::ColumnStore*, std::optional<ColumnFilter>> built_;
};

// Scans of this many nodes or more run in chunks on the query worker pool.
constexpr std::size_t kParallelScanMin = 16384;

Result<std::vector<NodeIndex>> scan_chunk(const DirGraph& g, std::span<const NodeIndex> nodes,
                                          const ConditionMap& conditions, const RegexCache& cache) {
  // StoreFilters grows while it scans, so each chunk has its own, along with its own tester.
  // Chunks share only the graph, the conditions and the finished regex cache.
  NodeConditionTester tester(g, conditions, cache);
  StoreFilters filters(g, conditions);
  std::vector<NodeIndex> out;
  for (NodeIndex n : nodes) {
    auto node = resolve_fluent_node(g, n);
    if (!node) continue;
    if (const ColumnFilter* filter = filters.for_node(*node)) {
      const RowDecision decided = column_filter_node(*filter, node->view, cache);
      if (decided == RowDecision::Pass) out.push_back(n);
      // A decided row ends here, kept or not; only an undecided one pays for the general test
      // below.
      if (decided != RowDecision::Undecided) continue;
    }
    if (TESSEL_TRY(tester.matches(*node))) out.push_back(n);
  }
  return out;
}

Result<std::vector<NodeIndex>> scan_with(const DirGraph& g, std::span<const NodeIndex> nodes,
                                         const ConditionMap& conditions) {
  RegexCache cache;
  // This has to be finished before the chunks start, since they may read the cache at the same
  // time and matching adds nothing to it.
  compile_map_regexes(conditions, cache);
  if (nodes.size() < kParallelScanMin) return scan_chunk(g, nodes, conditions, cache);
  return parallel_chunk_collect(nodes, scan_chunk_size(nodes.size()), [&](std::span<const NodeIndex> chunk) {
    return scan_chunk(g, chunk, conditions, cache);
  });
}

}  // namespace

NodeConditionTester::NodeConditionTester(const DirGraph& g, const ConditionMap& conditions, const RegexCache& cache)
    : g_(g), conditions_(conditions), cache_(cache), types_(g) {
  names_.reserve(conditions.size());
  // names_ keeps the map's order, because matches uses one index for both the resolved name and
  // the condition.
  for (const auto& [name, c] : conditions) names_.push_back(name);
}

Result<bool> NodeConditionTester::matches(NodeIndex n) {
  auto node = resolve_fluent_node(g_, n);
  if (!node) return false;
  return matches(*node);
}

Result<bool> NodeConditionTester::matches(const FluentNode& node) {
  const std::vector<std::string>* resolved = TESSEL_TRY(types_.resolved(node.type, names_));
  for (std::size_t i = 0; i < conditions_.size(); ++i) {
    const FilterCondition& c = conditions_[i].second;
    storage::StoreValue v = read_property(node, (*resolved)[i]);
    const Value* value = v.get();
    // A null pointer means the node lacks the property. A stored Null is a value and takes the
    // other path, so Not around Contains holds for it but fails for a missing property.
    const bool holds = value == nullptr ? condition_accepts_missing(c) : filter_condition_matches(*value, c, cache_);
    if (!holds) return false;
  }
  return true;
}

const std::string* type_shortcut_name(const ConditionMap& conditions) {
  // With a second condition beside it, "type" is read as an ordinary property, so the size test
  // decides the meaning and not just the speed.
  if (conditions.size() != 1 || conditions[0].first != "type") return nullptr;
  const FilterCondition& c = conditions[0].second;
  return c.kind == Kind::Equals ? c.value.as_string() : nullptr;
}

Result<std::vector<NodeIndex>> evaluate_filter_conditions(const DirGraph& g, std::span<const NodeIndex> nodes,
                                                          const ConditionMap& conditions) {
  if (const std::string* type = type_shortcut_name(conditions)) {
    std::vector<NodeIndex> out;
    // An unknown type name ends the search before any node is read. Otherwise the name becomes a
    // key once, and each node costs one key comparison.
    if (!g.type_index.has_node_type(*type)) return out;
    const InternedKey key = name_key(*type);
    for (NodeIndex n : nodes)
      if (auto t = storage::backend_node_type(g.backend, n); t && *t == key) out.push_back(n);
    return out;
  }
  if (nodes.empty() || !may_use_index(g, conditions)) return scan_with(g, nodes, conditions);
  const InputTypes types = TESSEL_TRY(input_types(g, nodes));
  if (types.names.empty()) return std::vector<NodeIndex>{};
  std::optional<std::vector<NodeIndex>> candidates;
  // Composite indexes belong to one type, so a mixed input cannot use them. The steps below test
  // for nullopt and not for emptiness, so the search stops as soon as one index has answered, even
  // with no nodes.
  if (types.names.size() == 1) candidates = composite_candidates(g, types.names[0], conditions);
  if (!candidates) candidates = equality_candidates(g, types, conditions);
  if (!candidates) candidates = range_candidates(g, types, conditions);
  if (!candidates) return scan_with(g, nodes, conditions);
  if (candidates->empty()) return std::vector<NodeIndex>{};
  const CandidateSet set(*candidates);
  // The input's candidates in input order, picked by one bit test each; only
  // those are tested, so an index probe over a large input runs no parallel
  // scan.
  std::vector<NodeIndex> picked;
  // Walking the input instead of the candidates keeps its order and its repeats, and leaves out
  // indexed nodes that the input did not name.
  for (NodeIndex n : nodes)
    if (set.contains(n)) picked.push_back(n);
  return scan_with(g, picked, conditions);
}

std::optional<std::vector<NodeIndex>> type_index_candidates(const DirGraph& g, std::string_view type,
                                                            const ConditionMap& conditions) {
  if (!may_use_index(g, conditions)) return std::nullopt;
  InputTypes types;
  types.keys.push_back(name_key(type));
  // The name is a view of the caller's text, used only during this call.
  types.names.push_back(type);
  auto candidates = composite_candidates(g, type, conditions);
  if (!candidates) candidates = equality_candidates(g, types, conditions);
  if (!candidates) candidates = range_candidates(g, types, conditions);
  return candidates;
}

Result<std::vector<NodeIndex>> scan_filter_conditions(const DirGraph& g, std::span<const NodeIndex> nodes,
                                                      const ConditionMap& conditions) {
  return scan_with(g, nodes, conditions);
}

}  // namespace tessel::fluent
