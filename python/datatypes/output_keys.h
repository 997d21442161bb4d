// Distinct dict keys for outputs keyed by text labels (group titles, node
// titles, result names). Labels repeat: two parents share a title, every node
// without a text title is "Unknown". unique_output_keys keeps every entry: the
// entry that sorts first (by label, then by its tie-break) keeps the label, the
// others get the label, an underscore and a counter from 2, skipping any
// candidate that is an input label or a reserved name. The keys come back in
// input order; the sort only decides who gets which suffix, so the naming does
// not depend on the order the caller's groups arrive in.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "datatypes/value.h"

namespace tessel::py {

using OutputNodeIndex = std::uint32_t;

// Orders two entries, given by their positions, that share a label.
using TieBreak = std::function<std::weak_ordering(std::size_t, std::size_t)>;

// One key per label, in label order, all distinct from one another and from
// `reserved` (names the target dict already holds, which are never handed
// out). When every label and reserved name is distinct the labels come back
// unchanged and `tie_break` is never called.
std::vector<std::string> unique_output_keys(std::vector<std::string> labels, const TieBreak& tie_break,
                                            const std::vector<std::string>& reserved = {});

// ---- The tie-breaks of the group-keyed outputs ----
// The other forms (result records, node identities, connected entries) are
// built where their entries are, in grouped_output.

// Group keys by the group's parent slot (absent for the parentless group,
// which sorts first): relationships, unique_values, collect_grouped. The
// vector must outlive the tie-break.
TieBreak parent_slot_tie(const std::vector<std::optional<OutputNodeIndex>>& parents);
// Group keys by the group's rows (titles, get_properties). The vector must
// outlive the tie-break.
TieBreak group_rows_tie(const std::vector<std::vector<std::vector<Value>>>& groups);

// ---- Tie-break parts, each a total order ----

// Bytewise over UTF-8; a prefix sorts before the longer text.
std::weak_ordering compare_text(std::string_view a, std::string_view b);
// Absent before present, then ascending.
std::weak_ordering compare_index(std::optional<OutputNodeIndex> a, std::optional<OutputNodeIndex> b);
// Element by element in the total order of values; a prefix sorts first.
std::weak_ordering compare_value_lists(const std::vector<Value>& a, const std::vector<Value>& b);
// Row by row, as compare_value_lists.
std::weak_ordering compare_value_rows(const std::vector<std::vector<Value>>& a,
                                      const std::vector<std::vector<Value>>& b);
// (name, value) pairs sorted by name, compared pair by pair (name, then
// value); a prefix list sorts first. A null map is the empty list.
std::weak_ordering compare_prop_lists(const PropMap* a, const PropMap* b);

}  // namespace tessel::py
