// Operations on PropMap, the sorted property map of Map values and of node
// and relationship properties (the type itself lives in value.h).
//
// Invariant: entries are sorted by key in ascending byte order ("ab" before
// "abc") and no key occurs twice. Maps are shared through SharedPropMap and
// copied on write: a writer that is not the only holder copies first, so a map
// that another holder can see is never changed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "datatypes/message_or.h"
#include "datatypes/value.h"

namespace tessel {

using PropEntry = std::pair<std::string, Value>;
using PropEntries = std::vector<PropEntry>;

// Sorts the pairs by key (stable) and keeps, for each key, the pair given
// last. No pairs give an empty map.
SharedPropMap prop_map_from_entries(PropEntries entries);

// The entry's value, or nullptr; a binary search without allocation.
const Value* prop_map_get(const PropMap& map, std::string_view key);
// A null pointer reads as an empty map.
const Value* prop_map_get(const SharedPropMap& map, std::string_view key);

// Sets key to value and gives back the value it replaced. Copies the map
// first when another holder shares it (a null pointer becomes a new map).
std::optional<Value> prop_map_insert(SharedPropMap& map, std::string key, Value value);

// The entries, moved out when the caller held the only reference, copied
// otherwise. The caller's reference is dropped either way.
PropEntries prop_map_take_entries(SharedPropMap map);

// A missing key or Null give ""; a String its text; anything else its display
// text (format_value with the ordinary pattern).
std::string prop_map_get_text(const PropMap& map, std::string_view key);

// One step of a nested property path: a map key or a list index.
using PathSegment = std::variant<std::string, std::int64_t>;

// Replaces the value at the path below `current` and gives the new whole
// value; `current` is consumed. Missing keys (and Null) create maps on the way
// down; a list is never created or extended. path_text names the place
// reached so far and only appears in messages:
//   "{path}: expected a list to index into, found {variant}"
//   "{path}[{index}]: index out of bounds (list has {n} entries)"
//   "{path}: expected a map for '.{key}', found {variant}"
MessageOr<Value> set_value_at_path(std::string path_text, Value current, std::span<const PathSegment> segments,
                                   Value new_value);

// The before or after state of a node or relationship in a change event.
struct NodeChangeState {
  Value title;
  std::vector<std::string> labels;
  PropEntries properties;
};
struct RelationshipChangeState {
  PropEntries properties;
};

// {"labels": [...], "properties": {...}, "title": ...}, or the fallback when
// there is no state.
Value node_state_map(const std::optional<NodeChangeState>& state, Value fallback);
// {"properties": {...}}, or the fallback when there is no state.
Value relationship_state_map(const std::optional<RelationshipChangeState>& state, Value fallback);

// Removes every Map element whose entry under key equals value; other
// elements keep their order.
void remove_maps_with_entry(ValueList& list, std::string_view key, const Value& value);

// Fails on the first key (in entry order) that is neither accepted name:
// "{procedure}: unknown parameter '{key}'. Accepted: {first}, {second}."
MessageOr<void> check_map_keys(std::string_view procedure, std::span<const PropEntry> entries,
                               std::string_view first_accepted, std::string_view second_accepted);

}  // namespace tessel
