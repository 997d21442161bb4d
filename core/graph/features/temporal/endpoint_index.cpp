/*
 * Turns the bounds of one validity declaration into sorted endpoint lists and answers, by
 * bisection, how many elements are valid or hidden at an instant. A request first looks in the
 * graph's cache under a read lock, scans the elements with no lock held on a miss, then stores the
 * outcome under a write lock. Bounds and query instants go through the same microsecond
 * conversion, so they compare as plain integers. Cached data belongs to one graph version: a
 * reader ignores it once the version moves on, and the next writer empties and restamps it.
 */
#include "graph/features/temporal/endpoint_index.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <string>

#include "graph/dir_graph/labels.h"
#include "graph/features/temporal/valid_time_cache.h"
#include "graph/storage/backend/backend_iter.h"
#include "graph/storage/backend/graph_backend.h"
#include "graph/storage/interner/interned_key.h"

namespace tessel::temporal {
namespace {

constexpr std::int64_t kMicrosPerDay = 86'400'000'000LL;
// The two extremes stand for a missing from and a missing to bound. They sort before and after
// every encoded instant, so an open end needs no special case in the bisections.
constexpr std::int64_t kNoFrom = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kNoTo = std::numeric_limits<std::int64_t>::max();
constexpr std::uint64_t kDefaultIndexCap = 134'217'728ULL;

// Microseconds of a day's first moment plus an offset; none outside int64.
std::optional<std::int64_t> micros_of(std::int32_t days, std::int64_t offset) {
  // The product needs 128 bits: an int32 day count times 86,400,000,000 can reach about 1.9e20,
  // past the int64 limit of about 9.2e18.
  const __int128 v = static_cast<__int128>(days) * kMicrosPerDay + offset;
  // Both limits are refused as well, since a real instant equal to one would read as an open
  // bound.
  if (v <= static_cast<__int128>(kNoFrom) || v >= static_cast<__int128>(kNoTo)) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

// The two failures stay apart because the scan counts only unreadable rows and reports a different
// reason for each.
enum class Encoded : std::uint8_t { Ok, Unreadable, NoMicroseconds };

// Writes `out` only when it returns Ok. The order of the tests matters: null is an open bound
// rather than an unreadable one, and a stored timestamp is converted directly, before the general
// reading of dates and text.
Encoded encode_bound(const Value& v, bool is_from, bool half_open, std::int64_t& out) {
  if (v.is_null()) {
    out = is_from ? kNoFrom : kNoTo;
    return Encoded::Ok;
  }
  if (const auto* t = std::get_if<Timestamp>(&v.data())) {
    // A leap second's nanoseconds run past the second: no microsecond of its own.
    if (t->nanos > 999'999'999U || t->nanos % 1000 != 0) return Encoded::NoMicroseconds;
    // For day 1, second 2 and 5,000 nanoseconds this gives 86,400,000,000 + 2,000,000 + 5 =
    // 86,402,000,005.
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
  // Under 'closed' a to date includes its whole day, so day 0 becomes 86,399,999,999; under
  // 'half_open' the same date becomes 0, and day 0 itself is already outside the interval.
  const bool last_of_day = !is_from && !half_open;
  auto us = micros_of(at->date.days, last_of_day ? kMicrosPerDay - 1 : 0);
  if (!us) return Encoded::NoMicroseconds;
  out = *us;
  return Encoded::Ok;
}

// ---- the per-graph caches ----

// The graphs' caches by instance; the lock guards the map alone, each
// cache has its own.
struct ValidTimeCaches {
  std::mutex mu;
  std::map<std::uint64_t, std::pair<std::shared_ptr<ValidTimeCacheSlot>, std::uint64_t>> graphs;  // slot, last use
  std::uint64_t clock = 0;
};

ValidTimeCaches& valid_time_caches() {
  static ValidTimeCaches caches;
  return caches;
}

constexpr std::size_t kCachedGraphs = 8;

// Finds the graph's slot and marks it as used; without `make`, an unknown graph gives null and no
// slot is added. The map's lock is released on return, so the caller must take the slot's own lock
// before touching its cache.
std::shared_ptr<ValidTimeCacheSlot> cache_slot(const DirGraph& g, bool make) {
  ValidTimeCaches& caches = valid_time_caches();
  std::lock_guard lock(caches.mu);
  auto it = caches.graphs.find(g.instance);
  if (it == caches.graphs.end()) {
    if (!make) return nullptr;
    it = caches.graphs.emplace(g.instance, std::pair(std::make_shared<ValidTimeCacheSlot>(), 0)).first;
  }
  // The counter rises on each lookup, so the slot just asked for has the highest stamp and cannot
  // be the one evicted below.
  it->second.second = ++caches.clock;
  std::shared_ptr<ValidTimeCacheSlot> slot = it->second.first;
  // A cache that leaves stays alive for the threads still holding it.
  while (caches.graphs.size() > kCachedGraphs) {
    auto oldest = caches.graphs.begin();
    for (auto i = caches.graphs.begin(); i != caches.graphs.end(); ++i)
      if (i->second.second < oldest->second.second) oldest = i;
    caches.graphs.erase(oldest);
  }
  return slot;
}

// The pointer leads into the vector, so it holds only while the cache's lock is held and no entry
// is added.
const EndpointIndexEntry* find_cached_endpoint_index(const std::vector<EndpointIndexEntry>& entries,
                                                     const DeclarationTarget& target, const TemporalConfig& config) {
  for (const EndpointIndexEntry& e : entries)
    if (e.target == target && e.config == config) return &e;
  return nullptr;
}

EndpointIndexResult result_of(const EndpointIndexEntry& e) { return EndpointIndexResult{e.stats, e.outcome}; }

// The elements a declaration covers: a label's nodes; a relationship type's
// relationships whose governing declaration (keyed by their source type,
// else the unkeyed one) is this one.
template <class F>
void for_each_element(const DirGraph& g, const DeclarationTarget& target, const TemporalConfig& config, F&& visit) {
  const InternedKey from_key = name_key(config.valid_from);
  const InternedKey to_key = name_key(config.valid_to);
  if (!target.relationship) {
    const NodeBoundReader from_bound(config.valid_from), to_bound(config.valid_to);
    for (std::uint32_t n : nodes_with_label(g, target.name)) {
      const Value from = from_bound.read(g, n);
      const Value to = to_bound.read(g, n);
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
    // An element is visited for its governing declaration alone. With T declared both unkeyed and
    // for source type S, a T relationship leaving an S node is skipped when the unkeyed
    // declaration is scanned.
    if (governing == nullptr || !(*governing == config)) continue;
    const Value from = storage::backend_edge_property(g.backend, *e, from_key).value_or(Value());
    const Value to = storage::backend_edge_property(g.backend, *e, to_key).value_or(Value());
    visit(*e, from, to);
  }
}

// One pass gathers the counts and the endpoint pairs. The first reason to give up is kept, yet the
// pass runs on to the end so that the row counts stay complete even when no index results.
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
    // With from and to on the same date, 'closed' gives 0 to 86,399,999,999 on day 0, a valid day,
    // while 'half_open' gives 0 to 0, which is empty.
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
  // bytes() charges for capacity, so spare room left by growth would count against the cap.
  never_valid.shrink_to_fit();
  index->never_valid_ids = std::move(never_valid);
  index->half_open = half_open;
  out.outcome.index = std::move(index);
  return out;
}

}  // namespace

// Day 0 as a date gives 0 to 86,399,999,999; a date-time gives a range whose ends are equal. An
// instant finer than a microsecond is refused rather than rounded, which could move it across a
// bound.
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

// With exact capacities, 10 intervals and 2 never-valid elements take 8 * 20 + 4 * 22 = 248 bytes.
std::uint64_t EndpointIndex::bytes() const {
  return 8 * (from_keys.capacity() + to_keys.capacity()) +
         4 * (from_ids.capacity() + to_ids.capacity() + never_valid_ids.capacity());
}

std::uint64_t env_byte_cap(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr) return fallback;
  std::string_view s(text);
  // A single sign is dropped; in "++5" the second one fails the digit test and gives the fallback.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return fallback;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return fallback;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because unsigned arithmetic would wrap silently. A value of "0"
    // passes and is a real cap of zero, not the fallback.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return fallback;
    value = value * 10 + digit;
  }
  return value;
}

std::uint64_t temporal_index_max_bytes(std::optional<std::uint64_t> cap_override) {
  if (cap_override) return *cap_override;
  return env_byte_cap("TESSEL_TEMPORAL_INDEX_MAX_BYTES", kDefaultIndexCap);
}

// The pairs (5, 2), (3, 7), (5, 1) become the keys 3, 5, 5 and the ids 7, 1, 2; position i in both
// lists is the same element.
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
  // The records it reads from a disk graph's maps live until it returns.
  const storage::ArenaGuard reading = storage::begin_arena_guard(g.backend);
  std::uint64_t cap = 0;
  std::uint64_t held = 0;
  {
    // The reader must go out of scope before the writer below locks the same slot, or the thread
    // would wait on itself.
    ValidTimeCacheReader reader(g);
    cap = reader.cap();
    if (const ValidTimeCache* cache = reader.cache()) {
      if (const EndpointIndexEntry* e = find_cached_endpoint_index(cache->index_entries, target, config))
        return result_of(*e);
      held = cache->bytes_outside_masks();
    }
  }
  // The scan runs without the lock; two threads may scan one declaration and
  // the second to store keeps the first one's entry.
  EndpointIndexResult built = scan_declaration(g, target, config, cap > held ? cap - held : 0);
  ValidTimeCacheWriter writer(g);
  ValidTimeCache& cache = writer.cache();
  if (const EndpointIndexEntry* e = find_cached_endpoint_index(cache.index_entries, target, config))
    return result_of(*e);
  // Cached masks may leave to make room for the index.
  if (built.outcome.index && !reserve_cache_bytes(cache, built.outcome.index->bytes(), cap)) {
    built.outcome.index.reset();
    built.outcome.unavailable = IndexUnavailable::OverBudget;
  }
  // Failed outcomes are stored too, which spares later calls for the same graph version a repeated
  // scan.
  cache.index_entries.push_back(EndpointIndexEntry{config, target, built.outcome, built.stats});
  return built;
}

// Take A valid on day 0 and B from day 1 with no end, both 'closed', asked at date day 1. Both
// from bounds lie at or before the day's end, so from_pos is 2; only A's to bound lies before its
// start, so to_pos is 1, leaving one valid element. The difference is right only because empty
// intervals are kept out of the lists: whatever has ended has also begun.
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

// Adds the intervals not yet begun, those already ended and the never-valid elements, groups that
// do not overlap. `positions` must come from the same index.
std::uint64_t hidden_at_positions(const EndpointIndex& index, std::pair<std::uint64_t, std::uint64_t> positions) {
  return (index.intervals() - positions.first) + positions.second + index.never_valid_ids.size();
}

std::vector<CountedDeclaration> count_declaration_rows(const DirGraph& g) {
  std::vector<CountedDeclaration> out;
  for (DeclarationRow& row : list_validity_declarations(g.validity)) {
    EndpointIndexResult r = build_endpoint_index(g, row.target, row.config);
    // The row is moved only after the build, which reads its target and configuration.
    out.push_back(CountedDeclaration{std::move(row), r.stats});
  }
  return out;
}

// Masks are left out because they can be dropped to make room; what is summed here reduces the
// budget of a new index.
std::uint64_t ValidTimeCache::bytes_outside_masks() const {
  std::uint64_t total = peer_histogram_bytes(*peer_histograms);
  for (const EndpointIndexEntry& e : index_entries)
    if (e.outcome.index) total += e.outcome.index->bytes();
  for (const auto& [type, groups] : duplicate_ids)
    if (groups) total += 12 * groups->capacity();
  return total;
}

// Never creates a slot. A cache stamped with another version counts as absent, though the shared
// lock is still held.
ValidTimeCacheReader::ValidTimeCacheReader(const DirGraph& g) : slot_(cache_slot(g, false)) {
  if (!slot_) return;
  lock_ = std::shared_lock(slot_->mu);
  if (slot_->initialised && slot_->cache.stamp == g.version) cache_ = &slot_->cache;
}

// The override is a setting, not derived from the graph's contents, so it applies even when the
// cache is stale.
std::uint64_t ValidTimeCacheReader::cap() const {
  return temporal_index_max_bytes(slot_ && slot_->initialised ? slot_->cache.cap_override : std::nullopt);
}

void reset_valid_time_cache(ValidTimeCache& cache) {
  const std::uint64_t stamp = cache.stamp;
  const std::optional<std::uint64_t> cap_override = cache.cap_override;
  cache = ValidTimeCache{};
  cache.stamp = stamp;
  cache.cap_override = cap_override;
}

// Drops the plans alone. Index entries can stay, since each is looked up by its own target and
// configuration.
void invalidate_guard_plans(const DirGraph& g) {
  std::shared_ptr<ValidTimeCacheSlot> slot = cache_slot(g, false);
  if (!slot) return;
  std::unique_lock lock(slot->mu);
  if (!slot->initialised) return;
  slot->cache.plan_cache.clear();
  slot->cache.guard_entry.reset();
}

ValidTimeCacheWriter::ValidTimeCacheWriter(const DirGraph& g) : slot_(cache_slot(g, true)), lock_(slot_->mu) {
  if (!slot_->initialised || slot_->cache.stamp != g.version) {
    reset_valid_time_cache(slot_->cache);
    slot_->cache.stamp = g.version;
    slot_->initialised = true;
  }
}

}  // namespace tessel::temporal
