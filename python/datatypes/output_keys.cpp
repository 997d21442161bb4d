/*
 * Makes output labels unique and supplies the orderings that decide which of several equal labels
 * stays bare. unique_output_keys ranks positions by label and tie-break, then hands out names in
 * that order, while the result keeps the input order. The comparison functions build on one
 * another, from text and indexes up to rows of values and property lists, and serve as parts of
 * tie-breaks.
 */
#include "datatypes/output_keys.h"

#include <algorithm>
#include <numeric>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace tessel::py {

std::vector<std::string> unique_output_keys(std::vector<std::string> labels, const TieBreak& tie_break,
                                            const std::vector<std::string>& reserved) {
  // Fast path: nothing collides, nothing is sorted or renamed.
  std::unordered_set<std::string_view> seen;
  seen.reserve(labels.size() + reserved.size());
  bool collision = false;
  // A name repeated within `reserved` also counts as a collision; that merely leads to the slower
  // path.
  for (const std::string& r : reserved) collision |= !seen.insert(r).second;
  for (const std::string& l : labels) collision |= !seen.insert(l).second;
  if (!collision) return labels;

  // `taken`: every input label and reserved name (never a suffixed key).
  // `given`: names handed out so far; reserved names count as handed out.
  std::unordered_set<std::string> taken(labels.begin(), labels.end());
  taken.insert(reserved.begin(), reserved.end());
  std::unordered_set<std::string> given(reserved.begin(), reserved.end());
  std::unordered_map<std::string, std::int32_t> next_suffix;

  // Positions are sorted instead of the labels, so each key can be written back to its label's own
  // place.
  std::vector<std::size_t> order(labels.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Equal labels end up side by side in tie-break order. Stability keeps input order where the
  // tie-break finds no difference or is empty.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const auto by_label = compare_text(labels[a], labels[b]);
    if (by_label != 0) return by_label < 0;
    return tie_break && tie_break(a, b) < 0;
  });

  std::vector<std::string> keys(labels.size());
  for (std::size_t pos : order) {
    const std::string& label = labels[pos];
    // The first in rank keeps the bare label, unless that name is reserved.
    if (given.insert(label).second) {
      keys[pos] = label;
      continue;
    }
    // Each label has its own counter starting at 2, which persists between duplicates so that used
    // suffixes are not tried again.
    std::int32_t& counter = next_suffix.try_emplace(label, 2).first->second;
    for (;;) {
      std::string candidate = label + "_" + std::to_string(counter);
      ++counter;
      // A suffixed key must not take a name that another input label holds: "a", "a", "a_2" gives
      // "a", "a_3", "a_2".
      if (taken.contains(candidate)) continue;
      if (given.insert(candidate).second) {
        keys[pos] = std::move(candidate);
        break;
      }
    }
  }
  return keys;
}

// The returned function refers to `parents` without copying it, so the vector must outlive it and
// have an entry for each label position.
TieBreak parent_slot_tie(const std::vector<std::optional<OutputNodeIndex>>& parents) {
  return [&parents](std::size_t a, std::size_t b) { return compare_index(parents[a], parents[b]); };
}

// Holds `groups` by reference as well, under the same conditions.
TieBreak group_rows_tie(const std::vector<std::vector<std::vector<Value>>>& groups) {
  return [&groups](std::size_t a, std::size_t b) { return compare_value_rows(groups[a], groups[b]); };
}

std::weak_ordering compare_text(std::string_view a, std::string_view b) {
  const int c = a.compare(b);  // char_traits<char> compares as unsigned bytes
  return c < 0 ? std::weak_ordering::less : c > 0 ? std::weak_ordering::greater : std::weak_ordering::equivalent;
}

// An absent index ranks before any present one, and two absent ones are equal.
std::weak_ordering compare_index(std::optional<OutputNodeIndex> a, std::optional<OutputNodeIndex> b) {
  if (a.has_value() != b.has_value()) return a.has_value() ? std::weak_ordering::greater : std::weak_ordering::less;
  if (!a) return std::weak_ordering::equivalent;
  return *a <=> *b;
}

// The first differing value decides; if one list is the start of the other, the shorter ranks
// first, so [1] comes before [1, 2].
std::weak_ordering compare_value_lists(const std::vector<Value>& a, const std::vector<Value>& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i)
    if (const auto c = compare_values(a[i], b[i]); c != 0) return c;
  return a.size() <=> b.size();
}

std::weak_ordering compare_value_rows(const std::vector<std::vector<Value>>& a,
                                      const std::vector<std::vector<Value>>& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i)
    if (const auto c = compare_value_lists(a[i], b[i]); c != 0) return c;
  return a.size() <=> b.size();
}

// Null compares as an empty list. Entries are compared pairwise in stored order, name before
// value, so the same properties stored in another order can compare as different.
std::weak_ordering compare_prop_lists(const PropMap* a, const PropMap* b) {
  static const PropMap kEmpty;
  const auto& x = (a != nullptr ? *a : kEmpty).entries;
  const auto& y = (b != nullptr ? *b : kEmpty).entries;
  const std::size_t n = std::min(x.size(), y.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (const auto c = compare_text(x[i].first, y[i].first); c != 0) return c;
    if (const auto c = compare_values(x[i].second, y[i].second); c != 0) return c;
  }
  return x.size() <=> y.size();
}

}  // namespace tessel::py
