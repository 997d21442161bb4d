/*
 * Prepares the constants of an IN test for lookup: the values as written, a flag for null and, for
 * longer lists, an index that groups them by type tag and sorts most groups. Strings that can be
 * compared with a date get a group of their own, apart from plain strings.
 */
#include "graph/languages/cypher/planner/membership_set.h"

#include <algorithm>
#include <string>

#include "graph/languages/cypher/planner/conditions.h"

namespace tessel::cypher::exec {
namespace {

// Any date would do as the probe, since only whether the two compare at all matters, not which is
// smaller.
bool reads_as_date(const std::string& s) {
  const Value text(s);
  return compare_value_to_condition(text, Value(Date{0})) != ConditionOrder::Incomparable;
}

}  // namespace

MembershipSet build_membership_set(std::vector<Value> values) {
  MembershipSet set;
  // Must come before the move below, which takes the contents of `values`.
  set.has_null = std::any_of(values.begin(), values.end(), [](const Value& v) { return v.is_null(); });
  set.values = std::move(values);
  if (set.values.size() < kMembershipIndexMinValues) return set;
  MembershipIndex index;
  for (const Value& v : set.values) {
    switch (v.tag()) {
      case ValueTag::Int64:
      case ValueTag::Float64:
      case ValueTag::Boolean: index.scalars.push_back(v); break;
      case ValueTag::String:
        (reads_as_date(*v.as_string()) ? index.temporal_strings : index.strings).push_back(*v.as_string());
        break;
      case ValueTag::Date:
      case ValueTag::Timestamp: index.temporals.push_back(v); break;
      // Tags without a group of their own, null among them, stay unsorted in written order.
      default: index.residual.push_back(v); break;
    }
  }
  auto by_value = [](const Value& a, const Value& b) { return compare_values(a, b) < 0; };
  std::sort(index.scalars.begin(), index.scalars.end(), by_value);
  std::sort(index.temporals.begin(), index.temporals.end(), by_value);
  std::sort(index.strings.begin(), index.strings.end());
  std::sort(index.temporal_strings.begin(), index.temporal_strings.end());
  set.index = std::move(index);
  return set;
}

}  // namespace tessel::cypher::exec
