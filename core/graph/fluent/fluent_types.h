// The argument records of the fluent engine: filter conditions and sort
// keys. The Python layer builds them from condition dictionaries
// and sort arguments; the engine evaluates them (conditions.h, node_sort.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "datatypes/value.h"

namespace tessel::fluent {

// A test of one stored value. `kind` decides which payload fields count:
//   Equals, NotEquals, the four orderings, Contains, StartsWith, EndsWith:
//     `value`;
//   In: `values` (an empty list holds for nothing);
//   Between: `value` (low) and `high`, both ends included;
//   Regex: `value` holds the pattern text (a String);
//   Not: `inner` holds exactly one condition; All: `inner` holds the list
//     (an empty list always holds);
//   IsNull, IsNotNull: nothing.
struct FilterCondition {
  enum class Kind : std::uint8_t {
    Equals,
    NotEquals,
    GreaterThan,
    GreaterThanEquals,
    LessThan,
    LessThanEquals,
    In,
    Between,
    IsNull,
    IsNotNull,
    Contains,
    StartsWith,
    EndsWith,
    Regex,
    Not,
    All,
  };
  // The integers and texts of an In list, for a quick exact hit before the
  // list is searched item by item (built by `in`).
  struct ExactMembers {
    absl::flat_hash_set<std::int64_t> ints;
    absl::flat_hash_set<std::string> texts;
  };

  Kind kind = Kind::IsNull;
  Value value;
  Value high;
  std::vector<Value> values;
  std::vector<FilterCondition> inner;
  std::shared_ptr<const ExactMembers> exact;

  static FilterCondition of(Kind kind, Value v = Value()) {
    FilterCondition c;
    c.kind = kind;
    c.value = std::move(v);
    return c;
  }
  static FilterCondition in(std::vector<Value> items) {
    FilterCondition c;
    c.kind = Kind::In;
    c.values = std::move(items);
    if (c.values.size() >= 8) {
      auto members = std::make_shared<ExactMembers>();
      for (const Value& v : c.values) {
        if (const std::int64_t* n = v.as_int()) members->ints.insert(*n);
        if (const std::string* t = v.as_string()) members->texts.insert(*t);
      }
      c.exact = std::move(members);
    }
    return c;
  }
  static FilterCondition between(Value low, Value high) {
    FilterCondition c;
    c.kind = Kind::Between;
    c.value = std::move(low);
    c.high = std::move(high);
    return c;
  }
  static FilterCondition negate(FilterCondition inner) {
    FilterCondition c;
    c.kind = Kind::Not;
    c.inner.push_back(std::move(inner));
    return c;
  }
  static FilterCondition all(std::vector<FilterCondition> conditions) {
    FilterCondition c;
    c.kind = Kind::All;
    c.inner = std::move(conditions);
    return c;
  }
};

// Property name -> condition. Entries keep the caller's order; a node passes
// when every entry holds, so the order only decides the work done.
// Invariant: names are distinct.
using ConditionMap = std::vector<std::pair<std::string, FilterCondition>>;

struct SortKey {
  std::string property;
  bool ascending = true;
  friend bool operator==(const SortKey&, const SortKey&) = default;
};
// The first key decides, later keys break ties. Never empty when it comes
// from the Python layer.
using SortSpec = std::vector<SortKey>;

}  // namespace tessel::fluent
