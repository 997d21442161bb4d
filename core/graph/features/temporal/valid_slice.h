// Reading a graph as of one valid-time instant.
//
// An element of a declared label or relationship type is valid at an instant
// when its interval holds it: from <= instant, and to >= instant under
// 'closed' (to > instant under 'half_open'). A date bound or instant stands
// for its whole day: a date from starts at the day's first instant, a date to
// under 'closed' ends at its last; a missing or null bound never excludes.
// A bound that is no date, date-time or ISO date text is unreadable and its
// element is valid at no instant.
//
// The slice is the graph with every element that is not valid at the instant
// removed (a relationship also goes with either end); node and relationship
// indices are those of the source, so results name the same elements.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "datatypes/result.h"
#include "datatypes/value.h"
#include "graph/dir_graph/dir_graph.h"

namespace tessel::temporal {

// A date, or a date-time to the nanosecond.
struct ValidInstant {
  Date date;
  std::optional<std::uint64_t> nanos_of_day;  // none: the whole day
  friend bool operator==(const ValidInstant&, const ValidInstant&) = default;
};

// A date text ('2009', '2009-6', '2009-06-30', '20090630'; a date stands for
// its whole day), else a date-time text: naive as written, one with an offset
// or 'Z' moved to UTC. None for any other text.
std::optional<ValidInstant> parse_instant_text(std::string_view text);

// Date, Timestamp or a text as parse_instant_text reads it; none otherwise.
std::optional<ValidInstant> instant_from_value(const Value& v);

// "{value} ({TYPE}) is not a date or datetime": why a value is no instant,
// a text shown in single quotes.
std::string not_an_instant_text(const Value& v);

// How a node's bound is read by its property name: "id" reads the node's
// id, "title" its title, any other name the stored property; null when the
// node or the value is missing.
class NodeBoundReader {
 public:
  explicit NodeBoundReader(std::string_view name);
  Value read(const DirGraph& g, std::uint32_t node) const;

 private:
  std::string name_;
  InternedKey key_;
};

// Whether an element with these bound values is valid at `at`.
bool interval_holds(const Value& from, const Value& to, const TemporalConfig& config, const ValidInstant& at);

// Whether the interval shares a moment with the closed range [start, end].
bool interval_overlaps(const Value& from, const Value& to, const TemporalConfig& config, const ValidInstant& start,
                       const ValidInstant& end);

// What a slice left out: per declared label or relationship type (each one
// present, 0 included), its elements whose own interval misses the instant;
// and the relationships of declared types valid themselves but dropped
// because an end is not.
struct SliceHidden {
  std::map<std::string, std::uint64_t> hidden;
  // The same counts per declaration, under the name a guard gives its
  // target (guard_target_name).
  std::map<std::string, std::uint64_t> by_target;
  std::uint64_t endpoint_invalid = 0;

  // Every declaration of the registry present, each hiding nothing yet.
  void start_from(const ValidityRegistry& reg);
  void add(const DeclarationTarget& target, std::uint64_t count);
};

// The name a valid-time guard gives a declaration's target: "(:L)" for a
// label, "[:T]" for a relationship type and "[:T from :S]" for one declared
// per source label.
std::string guard_target_name(const DeclarationTarget& target);
// The graph as of one instant, shared between the graph's cache and its
// callers.
struct ValidSlice {
  // The nodes it holds, ascending; they keep their indices in the slice.
  std::vector<std::uint32_t> node_indices;
  std::shared_ptr<const DirGraph> graph;
  // What the slice holds as the byte cap counts it.
  std::uint64_t size_bytes = 0;
  std::shared_ptr<const SliceHidden> hidden;
};

// TESSEL_TEMPORAL_SLICE_MAX_BYTES read as an unsigned decimal (an optional
// leading "+"), else 134217728; read on every slice build. A slice counts
// 132 bytes per node, 48 per relationship, 40 per property value and the
// bytes of its nodes' string ids, titles and string values; one over the cap
// is refused before the graph is copied, and the slices a graph state keeps
// together stay within it (oldest leave first).
std::uint64_t temporal_slice_max_bytes();

// The graph as of `at`, kept in the graph's valid-time cache by the
// declarations' index positions and the instant until the graph changes.
Result<std::shared_ptr<const DirGraph>> valid_slice(const DirGraph& g, const ValidInstant& at);
// The same, with what it hid.
Result<std::shared_ptr<const ValidSlice>> valid_slice_view(const DirGraph& g, const ValidInstant& at);

}  // namespace tessel::temporal
