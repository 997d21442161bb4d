#include "graph/features/temporal/endpoint_index.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <string>

#include "graph/dir_graph/labels.h"
#include "graph/storage/backend/backend_iter.h"
#include "graph/storage/backend/graph_backend.h"
#include "graph/storage/interner/interned_key.h"

namespace tessel::temporal {
namespace {

constexpr std::int64_t kMicrosPerDay = 86'400'000'000LL;
constexpr std::int64_t kNoFrom = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kNoTo = std::numeric_limits<std::int64_t>::max();
constexpr std::uint64_t kDefaultIndexCap = 134'217'728ULL;

// Microseconds of a day's first moment plus an offset; none outside int64.
std::optional<std::int64_t> micros_of(std::int32_t days, std::int64_t offset) {
  const __int128 v = static_cast<__int128>(days) * kMicrosPerDay + offset;
  if (v <= static_cast<__int128>(kNoFrom) || v >= static_cast<__int128>(kNoTo)) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

enum class Encoded : std::uint8_t { Ok, Unreadable, NoMicroseconds };

Encoded encode_bound(const Value& v, bool is_from, bool half_open, std::int64_t& out) {
  if (v.is_null()) {
    out = is_from ? kNoFrom : kNoTo;
    return Encoded::Ok;
  }
  if (const auto* t = std::get_if<Timestamp>(&v.data())) {
    // A leap second's nanoseconds run past the second: no microsecond of its own.
    if (t->nanos > 999'999'999U || t->nanos % 1000 != 0) return Encoded::NoMicroseconds;
    auto us = micros_of(t->date.days, std::int64_t{t->seconds} * 1'000'000 + t->nanos / 1000);
    if (!us) return Encoded::NoMicroseconds;
    out = *us;
    return Encoded::Ok;
  }
  // A date, or text that reads as a date or date-time, as the element test reads it.
  std::optional<ValidInstant> at = instant_from_value(v);
  if (!at) return Encoded::Unreadable;
  if (at->nanos_of_day) {
    if (*at->nanos_of_day % 1000 != 0) return Encoded::NoMicroseconds;
    auto us = micros_of(at->date.days, static_cast<std::int64_t>(*at->nanos_of_day / 1000));
    if (!us) return Encoded::NoMicroseconds;
    out = *us;
    return Encoded::Ok;
  }
  const bool last_of_day = !is_from && !half_open;
  auto us = micros_of(at->date.days, last_of_day ? kMicrosPerDay - 1 : 0);
  if (!us) return Encoded::NoMicroseconds;
  out = *us;
  return Encoded::Ok;
}

// ---- the per-graph cache ----

struct IndexEntry {
  DeclarationTarget target;
  TemporalConfig config;
  EndpointIndexResult result;
};

struct GraphEntries {
  std::uint64_t version = 0;
  std::uint64_t last_use = 0;
  std::vector<IndexEntry> entries;

  std::uint64_t bytes() const {
    std::uint64_t total = 0;
    for (const IndexEntry& e : entries)
      if (e.result.outcome.index) total += e.result.outcome.index->bytes();
    return total;
  }
};

// Keyed by graph instance; an entry is current only for the version it was
// filled at (an instance and version never name two graph states), so any
// change of the graph, its declarations included, discards it whole.
struct IndexCache {
  std::mutex mu;
  std::map<std::uint64_t, GraphEntries> graphs;
  std::uint64_t clock = 0;
};

IndexCache& index_cache() {
  static IndexCache cache;
  return cache;
}

constexpr std::size_t kCachedGraphs = 8;

const IndexEntry* find_entry(const GraphEntries& graph, const DeclarationTarget& target, const TemporalConfig& config) {
  for (const IndexEntry& e : graph.entries)
    if (e.target == target && e.config == config) return &e;
  return nullptr;
}

// The elements a declaration covers: a label's nodes; a relationship type's
// relationships whose governing declaration (keyed by their source type,
// else the unkeyed one) is this one.
template <class F>
void for_each_element(const DirGraph& g, const DeclarationTarget& target, const TemporalConfig& config, F&& visit) {
  const InternedKey from_key = name_key(config.valid_from);
  const InternedKey to_key = name_key(config.valid_to);
  if (!target.relationship) {
    for (std::uint32_t n : nodes_with_label(g, target.name)) {
      const Value from = storage::node_property_by_index(g.backend, n, from_key).value_or(Value());
      const Value to = storage::node_property_by_index(g.backend, n, to_key).value_or(Value());
      visit(n, from, to);
    }
    return;
  }
  const InternedKey type_key = name_key(target.name);
  auto it = storage::iter_edge_indices(g.backend);
  while (auto e = it.next()) {
    const storage::EdgeRecord* record = storage::backend_edge_record(g.backend, *e);
    if (record == nullptr || record->connection_type != type_key) continue;
    auto ends = storage::edge_endpoints_by_index(g.backend, *e);
    if (!ends) continue;
    std::string_view source_type;
    if (auto key = storage::backend_node_type(g.backend, ends->first))
      if (auto name = resolve_key(*g.interner, *key); name.ok()) source_type = *name;
    const TemporalConfig* governing = governing_edge_config(g.validity, target.name, source_type);
    if (governing == nullptr || !(*governing == config)) continue;
    const Value from = storage::backend_edge_property(g.backend, *e, from_key).value_or(Value());
    const Value to = storage::backend_edge_property(g.backend, *e, to_key).value_or(Value());
    visit(*e, from, to);
  }
}

EndpointIndexResult scan_declaration(const DirGraph& g, const DeclarationTarget& target, const TemporalConfig& config,
                                     std::uint64_t budget) {
  EndpointIndexResult out;
  const bool half_open = config.convention == Convention::HalfOpen;
  std::vector<std::pair<std::int64_t, std::uint32_t>> from_pairs, to_pairs;
  std::vector<std::uint32_t> never_valid;
  std::optional<IndexUnavailable> abandoned;
  for_each_element(g, target, config, [&](std::uint32_t element, const Value& from_value, const Value& to_value) {
    ++out.stats.scanned_rows;
    std::int64_t from = 0, to = 0;
    const Encoded f = encode_bound(from_value, true, half_open, from);
    const Encoded t = encode_bound(to_value, false, half_open, to);
    if (f == Encoded::Unreadable || t == Encoded::Unreadable) {
      ++out.stats.unreadable_rows;
      if (!abandoned) abandoned = IndexUnavailable::UnreadableBound;
      return;
    }
    if (f == Encoded::NoMicroseconds || t == Encoded::NoMicroseconds) {
      if (!abandoned) abandoned = IndexUnavailable::SubMicrosecondBound;
      return;
    }
    const bool empty = half_open ? to <= from : to < from;
    if (empty) ++out.stats.empty_rows;
    if (abandoned) return;
    // 48 bytes per interval and 8 per never-valid element while building.
    const std::uint64_t need = 48 * (from_pairs.size() + (empty ? 0 : 1)) + 8 * (never_valid.size() + (empty ? 1 : 0));
    if (need > budget) {
      abandoned = IndexUnavailable::OverBudget;
      from_pairs = {};
      to_pairs = {};
      never_valid = {};
      return;
    }
    if (empty) {
      never_valid.push_back(element);
    } else {
      from_pairs.emplace_back(from, element);
      to_pairs.emplace_back(to, element);
    }
  });
  if (abandoned) {
    out.outcome.unavailable = abandoned;
    return out;
  }
  auto index = std::make_shared<EndpointIndex>();
  std::tie(index->from_keys, index->from_ids) = split_sorted_endpoints(std::move(from_pairs));
  std::tie(index->to_keys, index->to_ids) = split_sorted_endpoints(std::move(to_pairs));
  never_valid.shrink_to_fit();
  index->never_valid_ids = std::move(never_valid);
  index->half_open = half_open;
  out.outcome.index = std::move(index);
  return out;
}

}  // namespace

std::optional<InstantRange> instant_range(const ValidInstant& at) {
  if (at.nanos_of_day) {
    if (*at.nanos_of_day % 1000 != 0) return std::nullopt;
    auto us = micros_of(at.date.days, static_cast<std::int64_t>(*at.nanos_of_day / 1000));
    if (!us) return std::nullopt;
    return InstantRange{*us, *us};
  }
  auto lo = micros_of(at.date.days, 0);
  auto hi = micros_of(at.date.days, kMicrosPerDay - 1);
  if (!lo || !hi) return std::nullopt;
  return InstantRange{*lo, *hi};
}

std::uint64_t EndpointIndex::bytes() const {
  return 8 * (from_keys.capacity() + to_keys.capacity()) +
         4 * (from_ids.capacity() + to_ids.capacity() + never_valid_ids.capacity());
}

std::uint64_t env_byte_cap(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr) return fallback;
  std::string_view s(text);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return fallback;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return fallback;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return fallback;
    value = value * 10 + digit;
  }
  return value;
}

std::uint64_t temporal_index_max_bytes(std::optional<std::uint64_t> cap_override) {
  if (cap_override) return *cap_override;
  return env_byte_cap("TESSEL_TEMPORAL_INDEX_MAX_BYTES", kDefaultIndexCap);
}

std::pair<std::vector<std::int64_t>, std::vector<std::uint32_t>> split_sorted_endpoints(
    std::vector<std::pair<std::int64_t, std::uint32_t>> pairs) {
  std::sort(pairs.begin(), pairs.end());
  std::pair<std::vector<std::int64_t>, std::vector<std::uint32_t>> out;
  out.first.reserve(pairs.size());
  out.second.reserve(pairs.size());
  for (const auto& p : pairs) {
    out.first.push_back(p.first);
    out.second.push_back(p.second);
  }
  return out;
}

EndpointIndexResult build_endpoint_index(const DirGraph& g, const DeclarationTarget& target,
                                         const TemporalConfig& config) {
  IndexCache& cache = index_cache();
  const std::uint64_t cap = temporal_index_max_bytes();
  std::uint64_t held = 0;
  {
    std::lock_guard lock(cache.mu);
    auto it = cache.graphs.find(g.instance);
    if (it != cache.graphs.end() && it->second.version == g.version) {
      it->second.last_use = ++cache.clock;
      if (const IndexEntry* e = find_entry(it->second, target, config)) return e->result;
      held = it->second.bytes();
    }
  }
  // The scan runs without the lock; two threads may scan one declaration and
  // the second to store keeps the first one's entry.
  EndpointIndexResult built = scan_declaration(g, target, config, cap > held ? cap - held : 0);
  std::lock_guard lock(cache.mu);
  GraphEntries& graph = cache.graphs[g.instance];
  if (graph.version != g.version || graph.entries.empty()) {
    graph.entries.clear();
    graph.version = g.version;
  }
  graph.last_use = ++cache.clock;
  if (const IndexEntry* e = find_entry(graph, target, config)) return e->result;
  if (built.outcome.index) {
    const std::uint64_t now_held = graph.bytes();
    if (now_held > cap || built.outcome.index->bytes() > cap - now_held) {
      built.outcome.index.reset();
      built.outcome.unavailable = IndexUnavailable::OverBudget;
    }
  }
  graph.entries.push_back(IndexEntry{target, config, built});
  while (cache.graphs.size() > kCachedGraphs) {
    auto oldest = cache.graphs.begin();
    for (auto i = cache.graphs.begin(); i != cache.graphs.end(); ++i)
      if (i->second.last_use < oldest->second.last_use) oldest = i;
    cache.graphs.erase(oldest);
  }
  return built;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> endpoint_positions(const EndpointIndex& index,
                                                                          const ValidInstant& at) {
  auto range = instant_range(at);
  if (!range) return std::nullopt;
  const auto from_pos = std::upper_bound(index.from_keys.begin(), index.from_keys.end(), range->hi);
  const auto to_pos = index.half_open ? std::upper_bound(index.to_keys.begin(), index.to_keys.end(), range->lo)
                                      : std::lower_bound(index.to_keys.begin(), index.to_keys.end(), range->lo);
  return std::pair<std::uint64_t, std::uint64_t>{static_cast<std::uint64_t>(from_pos - index.from_keys.begin()),
                                                 static_cast<std::uint64_t>(to_pos - index.to_keys.begin())};
}

std::uint64_t hidden_at_positions(const EndpointIndex& index, std::pair<std::uint64_t, std::uint64_t> positions) {
  return (index.intervals() - positions.first) + positions.second + index.never_valid_ids.size();
}

std::vector<CountedDeclaration> count_declaration_rows(const DirGraph& g) {
  std::vector<CountedDeclaration> out;
  for (DeclarationRow& row : list_validity_declarations(g.validity)) {
    EndpointIndexResult r = build_endpoint_index(g, row.target, row.config);
    out.push_back(CountedDeclaration{std::move(row), r.stats});
  }
  return out;
}

namespace {

void add_mask_target(const DirGraph& g, const ValidInstant& at, GuardMasks& out, DeclarationTarget target,
                     const TemporalConfig& config) {
  MaskTarget m{std::move(target), &config, nullptr, {0, 0}};
  EndpointIndexResult r = build_endpoint_index(g, m.target, config);
  std::optional<std::pair<std::uint64_t, std::uint64_t>> positions;
  if (r.outcome.index) positions = endpoint_positions(*r.outcome.index, at);
  if (positions) {
    m.index = r.outcome.index;
    m.positions = *positions;
    if (hidden_at_positions(*m.index, *positions) != 0) out.all_visible = false;
  } else {
    out.all_visible = false;
  }
  out.targets.push_back(std::move(m));
}

}  // namespace

GuardMasks masks_for_instant(const DirGraph& g, const ValidInstant& at) {
  GuardMasks out;
  for (const auto& [label, config] : g.validity.node_configs)
    add_mask_target(g, at, out, DeclarationTarget{false, label, std::nullopt}, config);
  for (const auto& [type, list] : g.validity.edge_configs)
    for (const TemporalConfig& config : list)
      add_mask_target(g, at, out, DeclarationTarget{true, type, config.source_type}, config);
  return out;
}

GuardMasks masks_for_guard(const DirGraph& g, const std::vector<DeclarationTarget>& targets, const ValidInstant& at) {
  GuardMasks out;
  for (const DeclarationTarget& target : targets) {
    if (!target.relationship) {
      auto it = g.validity.node_configs.find(target.name);
      if (it != g.validity.node_configs.end()) add_mask_target(g, at, out, target, it->second);
      continue;
    }
    auto it = g.validity.edge_configs.find(target.name);
    if (it == g.validity.edge_configs.end()) continue;
    for (const TemporalConfig& config : it->second)
      if (config.source_type == target.source_type) {
        add_mask_target(g, at, out, target, config);
        break;
      }
  }
  return out;
}

ValidTimeMask build_valid_mask(const GuardMasks& masks) {
  ValidTimeMask mask;
  auto clear = [](std::vector<std::uint64_t>& bits, std::uint32_t i) {
    if ((i >> 6) >= bits.size()) bits.resize((i >> 6) + 1, ~std::uint64_t{0});
    bits[i >> 6] &= ~(std::uint64_t{1} << (i & 63));
  };
  for (const MaskTarget& t : masks.targets) {
    if (!t.index) continue;
    std::vector<std::uint64_t>& bits = t.target.relationship ? mask.rel_bits : mask.node_bits;
    const EndpointIndex& index = *t.index;
    for (std::size_t i = t.positions.first; i < index.from_ids.size(); ++i) clear(bits, index.from_ids[i]);
    for (std::size_t i = 0; i < t.positions.second && i < index.to_ids.size(); ++i) clear(bits, index.to_ids[i]);
    for (std::uint32_t id : index.never_valid_ids) clear(bits, id);
  }
  return mask;
}

}  // namespace tessel::temporal
