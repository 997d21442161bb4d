// The accumulator of the common aggregates (count, sum, avg, min, max),
// folded one value at a time. The grouping of a materialized projection and
// the streaming aggregation share it, so both routes give the same answer:
// sum and avg read integers, floats and unique ids and skip every other
// value (Booleans and texts included); an integer sum is exact and must fit
// an Int64 at the end, and the mean of integers is taken from that exact
// sum; min and max keep the first of equal values.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>

#include "datatypes/result.h"
#include "datatypes/value.h"
#include "graph/languages/cypher/executor/aggregation/integer_sum.h"
#include "graph/languages/cypher/executor/aggregation/sort_keys.h"
#include "graph/languages/cypher/parser/expression.h"

namespace tessel::cypher::exec {

enum class AccumulatorKind : std::uint8_t { CountStar, Count, Sum, Avg, Min, Max };

struct Accumulator {
  using Kind = AccumulatorKind;
  Kind kind = Kind::Count;
  const Expression* argument = nullptr;
  std::int64_t count = 0;
  IntegerSum exact;
  double float_sum = -0.0;
  bool all_integer = true;
  std::optional<Value> held;

  void add(Value v) {
    switch (kind) {
      case Kind::CountStar: ++count; break;
      case Kind::Count:
        if (!v.is_null()) ++count;
        break;
      case Kind::Sum:
      case Kind::Avg:
        if (const auto* i = v.as_int()) {
          exact.add(*i);
          float_sum += static_cast<double>(*i);
        } else if (const auto* d = v.as_float()) {
          float_sum += *d;
          all_integer = false;
        } else if (v.tag() == ValueTag::UniqueId) {
          float_sum += static_cast<double>(std::get<UniqueId>(v.data()).value);
          all_integer = false;
        } else {
          break;
        }
        ++count;
        break;
      case Kind::Min:
      case Kind::Max: {
        if (v.is_null()) break;
        if (!held) {
          held = std::move(v);
          break;
        }
        auto o = compare_values_total(v, *held);
        if (kind == Kind::Min ? o == std::weak_ordering::less : o == std::weak_ordering::greater) held = std::move(v);
        break;
      }
    }
  }

  // add(Value(i)) without the Value.
  void add_int(std::int64_t i) {
    switch (kind) {
      case Kind::CountStar:
      case Kind::Count: ++count; return;
      case Kind::Sum:
      case Kind::Avg:
        exact.add(i);
        float_sum += static_cast<double>(i);
        ++count;
        return;
      case Kind::Min:
      case Kind::Max:
        if (const auto* h = held ? held->as_int() : nullptr) {
          if (kind == Kind::Min ? i < *h : i > *h) held = Value(i);
          return;
        }
        add(Value(i));
        return;
    }
  }
  // add(Value(d)) without the Value.
  void add_float(double d) {
    switch (kind) {
      case Kind::CountStar:
      case Kind::Count: ++count; return;
      case Kind::Sum:
      case Kind::Avg:
        float_sum += d;
        all_integer = false;
        ++count;
        return;
      case Kind::Min:
      case Kind::Max:
        // Two numbers that are not NaN order as the total order does; equal
        // ones keep the first.
        if (const auto* h = held ? held->as_float() : nullptr; h != nullptr && !std::isnan(d) && !std::isnan(*h)) {
          if (kind == Kind::Min ? d < *h : d > *h) held = Value(d);
          return;
        }
        add(Value(d));
        return;
    }
  }

  Result<Value> result() {
    switch (kind) {
      case Kind::CountStar:
      case Kind::Count: return Value(count);
      case Kind::Sum:
        if (count == 0) return Value(std::int64_t{0});
        if (!all_integer) return Value(float_sum);
        return exact.result();
      case Kind::Avg:
        if (count == 0) return Value();
        if (all_integer)
          if (auto m = exact.mean(static_cast<std::uint64_t>(count))) return Value(*m);
        return Value(float_sum / static_cast<double>(count));
      case Kind::Min:
      case Kind::Max: return held ? std::move(*held) : Value();
    }
    return Value();
  }
};

// The value of an aggregate of `kind` over one group: its running
// accumulator, or under DISTINCT its distinct nodes, relationships and values
// (the values folded afresh in first-seen order).
template <class DistinctState>
Result<Value> finish_plain_or_distinct(AccumulatorKind kind, bool distinct, DistinctState& s) {
  if (!distinct) return s.plain.result();
  if (kind == AccumulatorKind::Count)
    return Value(static_cast<std::int64_t>(s.nodes.size() + s.relationships.size() + s.values.size()));
  Accumulator fresh;
  fresh.kind = kind;
  for (Value& v : s.values) fresh.add(std::move(v));
  return fresh.result();
}

}  // namespace tessel::cypher::exec
