/*
 * Keeps property maps as vectors of pairs sorted by key with no key twice, which is what lets
 * lookups use binary search. prop_map_from_entries establishes that order for the maps built here,
 * and prop_map_insert keeps it by placing a new key at its sorted position. Maps are shared by
 * pointer and copied before an insert when another holder exists. Path updates, change-state maps
 * and argument checks build on these pieces.
 */
#include "datatypes/prop_map.h"

#include <algorithm>

#include <fmt/format.h>

#include "datatypes/value_text.h"

namespace tessel {
namespace {

// Compares bytes, so "Z" sorts before "a". lower_bound_key must use the same order, or lookups
// miss keys.
bool key_less(const PropEntry& a, const PropEntry& b) { return std::string_view(a.first) < std::string_view(b.first); }

// Position of the first entry whose key is not less than key.
std::vector<PropEntry>::const_iterator lower_bound_key(const PropEntries& entries, std::string_view key) {
  return std::lower_bound(entries.begin(), entries.end(), key,
                          [](const PropEntry& e, std::string_view k) { return std::string_view(e.first) < k; });
}

// Makes `map` safe to change: a private map when it was shared or null.
PropMap& writable(SharedPropMap& map) {
  if (!map) {
    map = std::make_shared<PropMap>();
  } else if (map.use_count() != 1) {
    map = std::make_shared<PropMap>(*map);
  }
  return *map;
}

bool strictly_ascending(const PropEntries& entries) {
  for (std::size_t i = 1; i < entries.size(); ++i) {
    // Equal neighbours fail too, which sends duplicates through the merge in
    // prop_map_from_entries.
    if (!key_less(entries[i - 1], entries[i])) return false;
  }
  return true;
}

}  // namespace

// Inputs of fewer than two entries skip the sorting block. For an empty one this matters: the
// closing resize(kept + 1) would give it a blank entry.
SharedPropMap prop_map_from_entries(PropEntries entries) {
  // Keys that already arrive in strictly ascending order are kept as they are.
  if (entries.size() >= 2 && !strictly_ascending(entries)) {
    if (entries.size() <= 20) {
      // Small maps are the common case: a stable insertion sort without allocation.
      for (std::size_t i = 1; i < entries.size(); ++i) {
        std::size_t j = i;
        if (!key_less(entries[j], entries[j - 1])) continue;
        PropEntry moving = std::move(entries[i]);
        // The strict comparison leaves equal keys in the order given, which the last-wins merge
        // below relies on.
        while (j > 0 && key_less(moving, entries[j - 1])) {
          entries[j] = std::move(entries[j - 1]);
          --j;
        }
        entries[j] = std::move(moving);
      }
    } else {
      std::stable_sort(entries.begin(), entries.end(), key_less);
    }
    // Among equal keys the pair given last wins.
    std::size_t kept = 0;
    // For sorted a:1, a:3, b:2 the first a takes 3 at i = 1, then kept becomes 1 and b moves there
    // at i = 2, leaving a:3, b:2. The ++kept != i test avoids moving an entry onto itself.
    for (std::size_t i = 1; i < entries.size(); ++i) {
      if (entries[i].first == entries[kept].first) {
        entries[kept].second = std::move(entries[i].second);
      } else if (++kept != i) {
        entries[kept] = std::move(entries[i]);
      }
    }
    entries.resize(kept + 1);
  }
  auto map = std::make_shared<PropMap>();
  map->entries = std::move(entries);
  return map;
}

// The pointer leads into the map's own entries, so a later insert into that map can leave it
// dangling.
const Value* prop_map_get(const PropMap& map, std::string_view key) {
  if (map.entries.empty()) return nullptr;
  auto it = lower_bound_key(map.entries, key);
  if (it == map.entries.end() || it->first != key) return nullptr;
  return &it->second;
}

const Value* prop_map_get(const SharedPropMap& map, std::string_view key) {
  return map ? prop_map_get(*map, key) : nullptr;
}

std::optional<Value> prop_map_insert(SharedPropMap& map, std::string key, Value value) {
  PropMap& m = writable(map);
  // Must follow writable(), which may replace the map. The subtraction turns the const iterator
  // into one that can modify.
  auto pos = m.entries.begin() + (lower_bound_key(m.entries, key) - m.entries.cbegin());
  if (pos != m.entries.end() && pos->first == key) {
    Value old = std::move(pos->second);
    pos->second = std::move(value);
    return old;
  }
  m.entries.emplace(pos, std::move(key), std::move(value));
  return std::nullopt;
}

PropEntries prop_map_take_entries(SharedPropMap map) {
  if (!map) return {};
  // The pairs can be moved out only when the caller has given up its handle, for example by
  // std::move; otherwise they are copied.
  if (map.use_count() == 1) return std::move(map->entries);
  return map->entries;
}

std::string prop_map_get_text(const PropMap& map, std::string_view key) {
  const Value* v = prop_map_get(map, key);
  if (v == nullptr || v->is_null()) return {};
  if (const std::string* s = v->as_string()) return *s;
  return format_value(*v, kDisplayTimestampPattern);
}

// Goes down one segment per call and stores the returned value on the way back. For {a: [10, 20]},
// path a, 1 and value 5, the calls return 5, then [10, 5], then {a: [10, 5]}. A missing map key is
// created, but an index outside the list is refused.
MessageOr<Value> set_value_at_path(std::string path_text, Value current, std::span<const PathSegment> segments,
                                   Value new_value) {
  if (segments.empty()) return new_value;
  const PathSegment& segment = segments.front();
  auto rest = segments.subspan(1);

  if (const std::int64_t* index = std::get_if<std::int64_t>(&segment)) {
    ValueList* list = current.as_list();
    if (list == nullptr) {
      return fail_text(
          fmt::format("{}: expected a list to index into, found {}", path_text, builtin_value_type_name(current)));
    }
    const auto length = static_cast<std::int64_t>(list->size());
    // In a list of 3, index -1 becomes 2, while -4 becomes -1 and is refused.
    std::int64_t at = *index < 0 ? *index + length : *index;
    if (at < 0 || at >= length) {
      return fail_text(
          fmt::format("{}[{}]: index out of bounds (list has {} entries)", path_text, *index, list->size()));
    }
    // The element is moved out with Null holding its place, so the call below receives it without
    // a copy. If that call fails, current is dropped together with the gap.
    Value element = std::exchange((*list)[static_cast<std::size_t>(at)], Value::null());
    std::string below = fmt::format("{}[{}]", path_text, *index);
    (*list)[static_cast<std::size_t>(at)] =
        TESSEL_TRY_MSG(set_value_at_path(std::move(below), std::move(element), rest, std::move(new_value)));
    return current;
  }

  const std::string& key = std::get<std::string>(segment);
  PropEntries entries;
  if (const PropMap* map = current.as_map()) {
    entries = map->entries;  // the shared map itself is never changed
  } else if (!current.is_null()) {
    return fail_text(
        fmt::format("{}: expected a map for '.{}', found {}", path_text, key, builtin_value_type_name(current)));
  }
  // The iterator stays valid across the call below, which works on a copy of the value and leaves
  // entries alone.
  auto it = std::find_if(entries.begin(), entries.end(), [&](const PropEntry& e) { return e.first == key; });
  Value below_value = it != entries.end() ? it->second : Value::null();
  Value updated = TESSEL_TRY_MSG(
      set_value_at_path(fmt::format("{}.{}", path_text, key), std::move(below_value), rest, std::move(new_value)));
  if (it != entries.end()) {
    it->second = std::move(updated);
  } else {
    entries.emplace_back(key, std::move(updated));
  }
  return Value(prop_map_from_entries(std::move(entries)));
}

Value node_state_map(const std::optional<NodeChangeState>& state, Value fallback) {
  if (!state) return fallback;
  ValueList labels;
  labels.reserve(state->labels.size());
  for (const std::string& label : state->labels) labels.emplace_back(label);
  PropEntries entries;
  // The three keys are added in ascending order, so prop_map_from_entries has nothing to sort.
  entries.emplace_back("labels", Value(std::move(labels)));
  entries.emplace_back("properties", Value(prop_map_from_entries(state->properties)));
  entries.emplace_back("title", state->title);
  return Value(prop_map_from_entries(std::move(entries)));
}

Value relationship_state_map(const std::optional<RelationshipChangeState>& state, Value fallback) {
  if (!state) return fallback;
  PropEntries entries;
  entries.emplace_back("properties", Value(prop_map_from_entries(state->properties)));
  return Value(prop_map_from_entries(std::move(entries)));
}

void remove_maps_with_entry(ValueList& list, std::string_view key, const Value& value) {
  std::erase_if(list, [&](const Value& element) {
    const PropMap* map = element.as_map();
    if (map == nullptr) return false;
    const Value* entry = prop_map_get(*map, key);
    // A map without the key stays in the list, even when the value looked for is Null.
    return entry != nullptr && value_equals(*entry, value);
  });
}

// Looks at key names only and reports the first unknown one; an empty span passes.
MessageOr<void> check_map_keys(std::string_view procedure, std::span<const PropEntry> entries,
                               std::string_view first_accepted, std::string_view second_accepted) {
  for (const PropEntry& entry : entries) {
    if (entry.first != first_accepted && entry.first != second_accepted) {
      return fail_text(fmt::format("{}: unknown parameter '{}'. Accepted: {}, {}.", procedure, entry.first,
                                   first_accepted, second_accepted));
    }
  }
  return {};
}

}  // namespace tessel
