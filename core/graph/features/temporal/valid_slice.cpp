/*
 * Builds the graph as it stands at one valid-time instant: a copy without the nodes and
 * relationships whose declared interval does not hold then. valid_slice_view asks for the
 * declarations' guard masks, looks for a kept slice under the same mask targets and instant, and
 * otherwise has build_slice gather what is hidden, estimate the size, clone and remove. Bounds and
 * instants pass through instant_from_value, and interval_holds decides for elements that no
 * endpoint index answers. Kept slices sit in the graph's valid-time cache, ordered by last use and
 * bounded by the same byte cap that limits a single slice.
 */
#include "graph/features/temporal/valid_slice.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <mutex>
#include <set>
#include <tuple>
#include <vector>

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "datatypes/date.h"
#include "datatypes/temporal_text.h"
#include "datatypes/value_text.h"
#include "graph/dir_graph/labels.h"
#include "graph/dir_graph/node_set_removal.h"
#include "graph/embeddings/relationship_stores.h"
#include "graph/features/temporal/endpoint_index.h"
#include "graph/features/temporal/interval_checks.h"
#include "graph/features/temporal/valid_time_cache.h"
#include "graph/features/temporal/valid_time_masks.h"
#include "graph/schema/base/constraint_finding.h"
#include "graph/storage/backend/backend_iter.h"
#include "graph/storage/backend/graph_backend.h"
#include "graph/storage/interner/interned_key.h"
#include "graph/storage/node_view/node_access.h"

namespace tessel::temporal {

// The key is derived once here, so a loop over a label's nodes does not derive it again for each
// node.
NodeBoundReader::NodeBoundReader(std::string_view name) : name_(name), key_(name_key(name)) {}

// Gives null both for a node that does not resolve and for a property it lacks, which
// interval_holds then takes as an open bound. An owned value is moved out; a borrowed one is
// copied.
Value NodeBoundReader::read(const DirGraph& g, std::uint32_t node) const {
  const std::optional<storage::NodeView> view = storage::resolve_node_view(g.backend, node);
  if (!view) return Value();
  storage::StoreValue found = view_property_by_name(*view, name_, key_);
  if (found.kind == storage::StoreValue::Kind::Owned) return std::move(found.owned);
  const Value* value = found.get();
  return value != nullptr ? *value : Value();
}

// Enters each declaration with 0, so one that hides nothing still appears in the counts.
// Relationship declarations that differ only in source type share one entry in hidden but have
// their own in by_target.
void SliceHidden::start_from(const ValidityRegistry& reg) {
  for (const auto& entry : reg.node_configs) {
    hidden[entry.first] = 0;
    by_target[guard_target_name(DeclarationTarget{false, entry.first, std::nullopt})] = 0;
  }
  for (const auto& entry : reg.edge_configs) {
    hidden[entry.first] = 0;
    for (const TemporalConfig& config : entry.second)
      by_target[guard_target_name(DeclarationTarget{true, entry.first, config.source_type})] = 0;
  }
}

// Both maps must grow together: hidden sums by bare name, while by_target keeps apart the
// declarations that share a name.
void SliceHidden::add(const DeclarationTarget& target, std::uint64_t count) {
  hidden[target.name] += count;
  by_target[guard_target_name(target)] += count;
}

// Gives (:Person), [:KNOWS] or [:KNOWS from :Person]. statement_echo looks up the merged guard's
// target names in by_target, so a change of spelling here would make its counts read 0.
std::string guard_target_name(const DeclarationTarget& target) {
  if (!target.relationship) return fmt::format("(:{})", target.name);
  if (target.source_type) return fmt::format("[:{} from :{}]", target.name, *target.source_type);
  return fmt::format("[:{}]", target.name);
}

namespace {

// A point on the time line: (day, nanoseconds since midnight).
using Point = std::pair<std::int64_t, std::uint64_t>;
// Larger than any real count of nanoseconds in a day, so the end of a bare date sorts after every
// time on that day and still before the next day.
constexpr std::uint64_t kDayEnd = std::numeric_limits<std::uint64_t>::max();

// A bare date covers its whole day, from (day, 0) to (day, kDayEnd). A date-time is a single
// point, so its first and last points are equal.
Point first_point(const ValidInstant& i) { return {i.date.days, i.nanos_of_day.value_or(0)}; }
Point last_point(const ValidInstant& i) { return {i.date.days, i.nanos_of_day.value_or(kDayEnd)}; }

// Missing and Unreadable must stay apart: a missing bound leaves the interval open on that side,
// while an unreadable one makes it hold at no instant.
enum class Bound : std::uint8_t { Missing, Read, Unreadable };

// Null is tested first because instant_from_value answers none for null and for unreadable values
// alike. out is written only when the result is Read.
Bound read_bound(const Value& v, ValidInstant& out) {
  if (v.is_null()) return Bound::Missing;
  auto i = instant_from_value(v);
  if (!i) return Bound::Unreadable;
  out = *i;
  return Bound::Read;
}

constexpr std::uint64_t kSliceNodeBytes = 132;
constexpr std::uint64_t kSliceEdgeBytes = 48;
constexpr std::uint64_t kSlicePropertyBytes = 40;

std::uint64_t text_bytes(const std::optional<Value>& v) {
  const std::string* s = v ? v->as_string() : nullptr;
  return s != nullptr ? s->size() : 0;
}

struct SliceEstimate {
  std::uint64_t bytes = 0;
  std::uint64_t elements = 0;  // nodes and relationships kept
};

// What the slice would hold: 132 bytes per node, 48 per relationship, 40 per
// property value, and the bytes of the nodes' string ids, titles and string
// property values.
SliceEstimate slice_estimate(const DirGraph& g, const NodeRemovalSet& hidden_nodes,
                             const std::vector<storage::EdgeIndex>& hidden_edges) {
  std::uint64_t bytes = 0, elements = 0;
  auto nodes = storage::iter_node_indices(g.backend);
  while (auto n = nodes.next()) {
    if (hidden_nodes.contains(*n)) continue;
    ++elements;
    // A node with a 7-byte string id, a 5-byte title and two properties, one of them a 10-byte
    // string, comes to 132 + 7 + 5 + 2 * 40 + 10 = 234 bytes.
    bytes += kSliceNodeBytes + text_bytes(storage::backend_node_id(g.backend, *n)) +
             text_bytes(storage::backend_node_title(g.backend, *n));
    if (auto view = storage::resolve_node_view(g.backend, *n))
      for (const auto& entry : storage::node_property_entries(*view)) {
        bytes += kSlicePropertyBytes;
        if (const std::string* text = entry.second.as_string()) bytes += text->size();
      }
  }
  const absl::flat_hash_set<storage::EdgeIndex> dropped(hidden_edges.begin(), hidden_edges.end());
  auto edges = storage::iter_edge_indices(g.backend);
  while (auto e = edges.next()) {
    if (dropped.contains(*e)) continue;
    auto ends = storage::edge_endpoints_by_index(g.backend, *e);
    // build_slice leaves relationships with a hidden end out of hidden_edges, so the ends are
    // tested here too; otherwise the estimate would count relationships that go with their nodes.
    if (!ends || hidden_nodes.contains(ends->first) || hidden_nodes.contains(ends->second)) continue;
    ++elements;
    bytes += kSliceEdgeBytes;
    if (const storage::EdgeRecord* record = storage::backend_edge_record(g.backend, *e))
      bytes += kSlicePropertyBytes * record->properties.size();
  }
  return SliceEstimate{bytes, elements};
}

// The slice keeps the source's node and relationship indices (results and
// element ids name the same elements, and the stores keyed by them, such as
// text and vector indexes, stay usable): it is a copy of the graph with the
// hidden elements removed, not a renumbered copy of the kept ones.
Result<ValidSlice> build_slice(const DirGraph& g, const ValidInstant& at, const GuardMasks& masks, std::uint64_t cap) {
  const ValidityRegistry& reg = g.validity;
  auto counts = std::make_shared<SliceHidden>();
  counts->start_from(reg);
  // Declarations answered by their endpoint index hide through the mask;
  // the others are tested element by element.
  static const ValidTimeMask kNothingHidden;
  const ValidTimeMask& mask = masks.result.mask ? *masks.result.mask : kNothingHidden;
  // Relationship declarations already counted from their index. The relationship loop below reads
  // their answer from the mask and must not count them again.
  std::set<DeclarationTarget> indexed_edges;
  NodeRemovalSet hidden_nodes;
  for (std::size_t i = 0; i < masks.resolved.size(); ++i) {
    const DeclarationTarget& target = masks.resolved[i].target.key;
    // resolved and answered run in parallel. A declaration outside the fallback list is expected
    // to have its answer at the same position, which is dereferenced below without a test.
    const bool tested =
        std::find(masks.result.fallback.begin(), masks.result.fallback.end(), target) != masks.result.fallback.end();
    if (!tested) {
      const MaskTarget& t = *masks.answered[i];
      // The count comes from the two positions in the index, without visiting the elements.
      counts->add(target, hidden_at_positions(*t.index, {t.from_pos, t.to_pos}));
      if (target.relationship) indexed_edges.insert(target);
      continue;
    }
    // Relationship declarations without an index wait for the loop over relationships, which needs
    // the full set of hidden nodes first.
    if (target.relationship || !masks.resolved[i].config) continue;
    const TemporalConfig& config = *masks.resolved[i].config;
    // Each declared label of a node counts on its own.
    const NodeBoundReader from_bound(config.valid_from), to_bound(config.valid_to);
    // A node with two declared labels that both fail adds 1 to each label's count but enters
    // hidden_nodes once.
    for (std::uint32_t n : nodes_with_label(g, target.name)) {
      const Value from = from_bound.read(g, n);
      const Value to = to_bound.read(g, n);
      if (!interval_holds(from, to, config, at)) {
        hidden_nodes.insert(n);
        counts->add(target, 1);
      }
    }
  }
  // A clear bit in the mask is a hidden node, so each word is inverted and its set bits are taken
  // from the lowest up. With bit 5 of word 1 clear, the node is 1 * 64 + 5 = 69.
  for (std::size_t w = 0; w < mask.node_bits.size(); ++w)
    for (std::uint64_t bits = ~mask.node_bits[w]; bits != 0; bits &= bits - 1)
      hidden_nodes.insert(static_cast<std::uint32_t>(w * 64 + static_cast<std::uint32_t>(__builtin_ctzll(bits))));
  std::vector<storage::EdgeIndex> hidden_edges;
  if (!reg.edge_configs.empty()) {
    auto it = storage::iter_edge_indices(g.backend);
    while (auto e = it.next()) {
      const storage::EdgeRecord* record = storage::backend_edge_record(g.backend, *e);
      if (record == nullptr) continue;
      auto type = resolve_key(*g.interner, record->connection_type);
      // Relationships of undeclared types have no interval to test; they leave only when the
      // removal of a hidden node takes them along.
      if (!type.ok() || !reg.edge_configs.contains(std::string(*type))) continue;
      auto ends = storage::edge_endpoints_by_index(g.backend, *e);
      if (!ends) continue;
      const bool end_hidden = hidden_nodes.contains(ends->first) || hidden_nodes.contains(ends->second);
      // Stays empty when the start node's type cannot be resolved; the governing declaration is
      // then chosen without a source type.
      std::string_view source_type;
      if (auto key = storage::backend_node_type(g.backend, ends->first))
        if (auto name = resolve_key(*g.interner, *key); name.ok()) source_type = *name;
      const TemporalConfig* config = governing_edge_config(reg, std::string(*type), source_type);
      if (config == nullptr) continue;
      bool holds = false;
      if (indexed_edges.contains(DeclarationTarget{true, std::string(*type), config->source_type})) {
        holds = ValidTimeMask::visible(mask.rel_bits, *e);
      } else {
        // An absent property becomes null, and so an open bound, just as for nodes.
        const Value from =
            storage::backend_edge_property(g.backend, *e, name_key(config->valid_from)).value_or(Value());
        const Value to = storage::backend_edge_property(g.backend, *e, name_key(config->valid_to)).value_or(Value());
        holds = interval_holds(from, to, *config, at);
        if (!holds) counts->add(DeclarationTarget{true, std::string(*type), config->source_type}, 1);
      }
      if (!holds) {
        // A relationship with a hidden end goes with that end.
        if (!end_hidden) hidden_edges.push_back(*e);
      } else if (end_hidden) {
        // Counts relationships whose own interval holds but which lose an end. One that fails its
        // own interval is counted under its declaration instead, even if an end is hidden too.
        ++counts->endpoint_invalid;
      }
    }
  }
  // The estimate comes before the clone, so a slice over a cap is refused without the cost of
  // copying the graph.
  const SliceEstimate estimate = slice_estimate(g, hidden_nodes, hidden_edges);
  // A disk-mode graph's slice is also bounded by its element count.
  if (g.backend.innermost().disk() != nullptr) {
    const std::uint64_t elements = env_byte_cap("TESSEL_TEMPORAL_DISK_SLICE_MAX_ELEMENTS", 2'000'000ULL);
    if (estimate.elements > elements)
      return GraphError::execution(fmt::format(
          "the valid slice would hold more than {} nodes and relationships, the Disk-mode slice cap ({}); run it on "
          "an in-memory graph, or narrow the declared types",
          elements, "TESSEL_TEMPORAL_DISK_SLICE_MAX_ELEMENTS"));
  }
  if (auto refused = slice_cap_message(estimate.bytes, cap)) return GraphError::execution(std::move(*refused));
  auto slice = std::make_shared<DirGraph>(g);
  // The slice records nothing for the log, the change feed or an undo.
  slice->backend = storage::clone_backend(g.backend.innermost());
  // The ends of these relationships both stay. Those with a hidden end are not in the list,
  // because the node removal below takes them.
  for (storage::EdgeIndex e : hidden_edges) embeddings::remove_relationship(*slice, e);
  if (!hidden_nodes.empty()) {
    TESSEL_TRY(detach_delete_nodes(*slice, hidden_nodes));
    // An id lookup finds the version valid at the instant: the id indexes
    // are rebuilt over the slice's nodes when next read.
    slice->id_index.invalidate_all_id_indexes();
  }
  ValidSlice out;
  auto kept = storage::iter_node_indices(slice->backend);
  while (auto n = kept.next()) out.node_indices.push_back(*n);
  // Indices keep their gaps, since the slice is not renumbered; sorting makes the list ascending
  // whatever order the backend iterates in.
  std::sort(out.node_indices.begin(), out.node_indices.end());
  out.graph = std::shared_ptr<const DirGraph>(std::move(slice));
  // This is the estimate, not a measured size, and valid_slice_view adds up these figures when it
  // makes room in the cache.
  out.size_bytes = estimate.bytes;
  out.hidden = std::move(counts);
  return out;
}

// The mask targets the declarations' guard was cut at: the key of a kept
// slice beside its instant.
std::vector<MaskTarget> slice_key_targets(const GuardMasks& masks) {
  // Declarations tested element by element have no mask target and add nothing to the key. Their
  // outcome depends on the instant, which same_slice_key compares as well.
  std::vector<MaskTarget> out;
  for (const std::optional<MaskTarget>& t : masks.answered)
    if (t) out.push_back(*t);
  return out;
}

bool same_slice_key(const SliceCacheEntry& entry, const std::vector<MaskTarget>& targets, const ValidInstant& at) {
  // The sizes are compared first because same_mask_targets is given a single count for both lists.
  return entry.targets.size() == targets.size() && same_mask_targets(entry.targets, targets, targets.size()) &&
         entry.instant == std::optional<ValidInstant>(at);
}

}  // namespace

namespace {

ValidInstant instant_of(const Timestamp& t) {
  // Seconds are widened before the multiplication, which would overflow 32 bits after 4 seconds.
  // 01:00:00.5 gives 3600 * 1,000,000,000 + 500,000,000 = 3,600,500,000,000.
  return ValidInstant{t.date, std::uint64_t{t.seconds} * 1'000'000'000ULL + t.nanos};
}

}  // namespace

std::optional<ValidInstant> parse_instant_text(std::string_view text) {
  // The stored forms first, without building a failure message.
  if (auto d = parse_date_text(text)) return ValidInstant{*d, std::nullopt};
  if (auto t = parse_timestamp_text(text)) return instant_of(*t);
  auto date = cypher::exec::parse_date_string(text);
  if (const auto* reading = std::get_if<cypher::exec::DateReading>(&date))
    return ValidInstant{reading->date, std::nullopt};
  const cypher::exec::DatetimeReading datetime = cypher::exec::parse_datetime_string(text);
  if (const auto* naive = std::get_if<cypher::exec::NaiveDatetime>(&datetime)) return instant_of(naive->wall);
  // A date-time with an offset is moved to UTC, which can change its day: 02:00 on 1 May at +03:00
  // becomes 23:00 on 30 April. One without an offset keeps its wall time.
  if (const auto* offset = std::get_if<cypher::exec::OffsetDatetime>(&datetime))
    if (auto utc = cypher::exec::offset_to_utc(*offset)) return instant_of(*utc);
  return std::nullopt;
}

// Null, numbers and other kinds of value give none, as does text that no parser reads.
std::optional<ValidInstant> instant_from_value(const Value& v) {
  if (const auto* d = std::get_if<Date>(&v.data())) return ValidInstant{*d, std::nullopt};
  if (const auto* t = std::get_if<Timestamp>(&v.data())) return instant_of(*t);
  if (const std::string* s = v.as_string()) return parse_instant_text(*s);
  return std::nullopt;
}

std::string not_an_instant_text(const Value& v) {
  const std::string* text = v.as_string();
  return fmt::format("{} ({}) is not a date or datetime", text ? "'" + *text + "'" : value_display_string(v),
                     supplied_type_word(v.tag()));
}

// With bounds 1 January and 31 January, a closed interval holds on the 31st, since that day's end
// is not before its start. Under the other convention the 31st is already outside and the 30th is
// the last day that holds.
bool interval_holds(const Value& from_value, const Value& to_value, const TemporalConfig& config,
                    const ValidInstant& at) {
  ValidInstant from, to;
  const Bound f = read_bound(from_value, from);
  const Bound t = read_bound(to_value, to);
  if (f == Bound::Unreadable || t == Bound::Unreadable) return false;
  // Equal bare dates show the difference: closed, they span that one day; otherwise the interval
  // is empty. With a bound missing there is nothing to compare, so the test is skipped.
  if (f == Bound::Read && t == Bound::Read) {
    // An empty interval is valid at no instant, not even on the day it names.
    const bool empty = config.convention == Convention::Closed ? last_point(to) < first_point(from)
                                                               : first_point(to) <= first_point(from);
    if (empty) return false;
  }
  // The start is compared with the last point of the instant. A start at 15:00 therefore holds for
  // the bare date of that day, but not for 09:00 on it.
  if (f == Bound::Read && first_point(from) > last_point(at)) return false;
  if (t == Bound::Missing) return true;
  if (config.convention == Convention::Closed) return last_point(to) >= first_point(at);
  return first_point(to) > first_point(at);
}

// The rule of interval_holds with the instant widened to a window: the start is tested against the
// window's last point and the end against its first. Passing one instant as both start and end
// gives the same answer as interval_holds.
bool interval_overlaps(const Value& from_value, const Value& to_value, const TemporalConfig& config,
                       const ValidInstant& start, const ValidInstant& end) {
  ValidInstant from, to;
  const Bound f = read_bound(from_value, from);
  const Bound t = read_bound(to_value, to);
  if (f == Bound::Unreadable || t == Bound::Unreadable) return false;
  if (f == Bound::Read && t == Bound::Read) {
    const bool empty = config.convention == Convention::Closed ? last_point(to) < first_point(from)
                                                               : first_point(to) <= first_point(from);
    if (empty) return false;
  }
  if (f == Bound::Read && first_point(from) > last_point(end)) return false;
  if (t == Bound::Missing) return true;
  // For an interval ending on 10 January and a window opening that day, a closed interval
  // overlaps, while under the other convention it has ended just before.
  if (config.convention == Convention::Closed) return last_point(to) >= first_point(start);
  return first_point(to) > first_point(start);
}

// The default is 128 MiB. The same figure limits one slice and the sum of the slices kept.
std::uint64_t temporal_slice_max_bytes() { return env_byte_cap("TESSEL_TEMPORAL_SLICE_MAX_BYTES", 134'217'728ULL); }

Result<std::shared_ptr<const ValidSlice>> valid_slice_view(const DirGraph& g, const ValidInstant& at) {
  // The records it reads from a disk graph's maps live until it returns.
  const storage::ArenaGuard reading = storage::begin_arena_guard(g.backend);
  // The masks are needed even when a kept slice is found, since its key is made from them.
  const GuardMasks masks = TESSEL_TRY(guard_masks(g, *declarations_guard(g), at));
  const std::vector<MaskTarget> targets = slice_key_targets(masks);
  {
    // This writer's scope closes before build_slice runs, so the cache is not held during a long
    // build. That is why it is searched a second time afterwards.
    ValidTimeCacheWriter writer(g);
    std::deque<SliceCacheEntry>& kept = writer.cache().slice_cache;
    for (auto it = kept.begin(); it != kept.end(); ++it) {
      if (!same_slice_key(*it, targets, at)) continue;
      // The newest end holds the slice used last.
      SliceCacheEntry entry = std::move(*it);
      // The entry is moved out before the erase destroys its place. The erase also invalidates the
      // iterator, so the loop must not go on; the return below ends it.
      kept.erase(it);
      kept.push_back(std::move(entry));
      return kept.back().slice;
    }
  }
  const std::uint64_t cap = temporal_slice_max_bytes();
  // A failed build returns from here, so nothing is kept for it and the next call tries again.
  auto slice = std::make_shared<const ValidSlice>(TESSEL_TRY(build_slice(g, at, masks, cap)));
  ValidTimeCacheWriter writer(g);
  std::deque<SliceCacheEntry>& kept = writer.cache().slice_cache;
  // Another statement may have built the same slice meanwhile.
  for (const SliceCacheEntry& entry : kept)
    if (same_slice_key(entry, targets, at)) return slice;
  // The oldest slices leave until the new one fits beside the rest.
  std::uint64_t held = 0;
  for (const SliceCacheEntry& entry : kept) held += entry.slice->size_bytes;
  // With a cap of 128, slices of 30 and 70 held and a new one of 50, the total of 150 is too much;
  // the 30 leaves and 120 fits. A slice dropped here lives on for those still holding its pointer.
  while (!kept.empty() && held + slice->size_bytes > cap) {
    held -= kept.front().slice->size_bytes;
    kept.pop_front();
  }
  kept.push_back(SliceCacheEntry{targets, at, slice});
  return slice;
}

// The returned pointer shares ownership of the graph itself, so the graph outlives both its
// ValidSlice and its cache entry.
Result<std::shared_ptr<const DirGraph>> valid_slice(const DirGraph& g, const ValidInstant& at) {
  return TESSEL_TRY(valid_slice_view(g, at))->graph;
}

}  // namespace tessel::temporal
