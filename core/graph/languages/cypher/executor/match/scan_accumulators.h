// The accumulators of the fused node-scan aggregate: one state per group and
// aggregate, fed values or raw cells, merged in scan order across chunks.
#pragma once

#include <absl/container/flat_hash_set.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "datatypes/result.h"
#include "graph/languages/cypher/executor/aggregation/integer_sum.h"
#include "graph/languages/cypher/executor/aggregation/sort_keys.h"
#include "graph/languages/cypher/executor/match/column_reads.h"
#include "graph/languages/cypher/executor/match/fused_scan_support.h"
#include "graph/languages/cypher/parser/expression.h"
#include "graph/languages/cypher/planner/conditions.h"

namespace tessel::cypher::exec::fused_scan {

// ---- accumulators -------------------------------------------------------------

enum class AggKind : std::uint8_t { Count, Sum, Avg, Min, Max };

struct AggItem {
  AggKind kind = AggKind::Count;
  bool distinct = false;
  bool every_node = false;  // count(*) or count(n) of the scanned node
  Expression argument;
};

struct AggState {
  std::uint64_t count = 0;
  std::uint64_t numeric_count = 0;
  bool all_integers = true;
  double float_sum = -0.0;  // as the streaming aggregation starts it
  IntegerSum integer_sum;
  // What the float sum's terms were: a float among them, else a bound on
  // the integers' size (their bits or-ed), which says whether the terms add
  // up to the same double in any order.
  bool float_terms = false;
  std::uint64_t int_bound = 0;
  // A chunk after the first of a walk split across the pool keeps the
  // float sum's terms in order, so that joining them one by one to the
  // chunks before it gives the double one walk in order gives.
  std::unique_ptr<std::vector<double>> terms;
  std::optional<Value> min, max;
  std::unique_ptr<absl::flat_hash_set<Value, ValueHash, ValueEq>> distinct_values;
};

inline std::uint64_t magnitude(std::int64_t v) {
  const auto u = static_cast<std::uint64_t>(v);
  return v < 0 ? ~u + 1 : u;
}

// Whether `n` integer terms, each at most `bound` in size, add up to the
// same double in any order: every partial sum is then an integer of at most
// 2^53 in size, which a double holds exactly.
inline bool integer_terms_add_exactly(std::uint64_t n, std::uint64_t bound) {
  constexpr std::uint64_t kExact = std::uint64_t{1} << 53;
  return bound == 0 || (bound <= kExact && n <= kExact / bound);
}

// One term of the float sum, kept too when the state keeps its terms.
inline void add_term(AggState& s, double term) {
  s.float_sum += term;
  if (s.terms) s.terms->push_back(term);
}

inline void accumulate(AggState& s, Value value, bool distinct) {
  if (value.is_null()) return;
  if (distinct) {
    if (!s.distinct_values) s.distinct_values = std::make_unique<absl::flat_hash_set<Value, ValueHash, ValueEq>>();
    s.distinct_values->insert(std::move(value));
    return;
  }
  s.count += 1;
  if (const std::int64_t* i = value.as_int()) {
    s.numeric_count += 1;
    add_term(s, static_cast<double>(*i));
    s.integer_sum.add(*i);
    s.int_bound |= magnitude(*i);
  } else if (const double* d = value.as_float()) {
    s.numeric_count += 1;
    add_term(s, *d);
    s.all_integers = false;
    s.float_terms = true;
  } else if (value.tag() == ValueTag::UniqueId) {
    s.numeric_count += 1;
    add_term(s, static_cast<double>(std::get<UniqueId>(value.data()).value));
    s.all_integers = false;
    s.int_bound |= std::get<UniqueId>(value.data()).value;
  }
  if (!s.min || compare_values_total(value, *s.min) == std::weak_ordering::less) s.min = value;
  if (!s.max || compare_values_total(value, *s.max) == std::weak_ordering::greater) s.max = std::move(value);
}

// accumulate() of a number or a text read raw, building a value only for
// what needs one (min, max and distinct).
inline void accumulate_raw(AggState& s, const RawCell& cell, AggKind kind, bool distinct) {
  if (distinct || kind == AggKind::Min || kind == AggKind::Max) {
    accumulate(s, value_of_raw(cell), distinct);
    return;
  }
  s.count += 1;
  if (cell.kind == RawCell::Kind::Int) {
    s.numeric_count += 1;
    add_term(s, static_cast<double>(cell.i));
    s.integer_sum.add(cell.i);
    s.int_bound |= magnitude(cell.i);
  } else if (cell.kind == RawCell::Kind::UniqueId) {
    s.numeric_count += 1;
    add_term(s, static_cast<double>(cell.i));
    s.all_integers = false;
    s.int_bound |= magnitude(cell.i);
  } else if (cell.kind == RawCell::Kind::Float) {
    s.numeric_count += 1;
    add_term(s, cell.f);
    s.all_integers = false;
    s.float_terms = true;
  }
}

// Folds in the state of rows that come after `into`'s. False when the float
// sum may differ in its last bits from one walk over all the rows in order
// (both sides summed floats, or integers too large to add exactly).
inline bool merge(AggState& into, AggState& from) {
  const bool in_order =
      into.numeric_count == 0 || from.numeric_count == 0 || from.terms != nullptr ||
      (!into.float_terms && !from.float_terms &&
       integer_terms_add_exactly(into.numeric_count + from.numeric_count, into.int_bound | from.int_bound));
  into.count += from.count;
  into.numeric_count += from.numeric_count;
  into.all_integers = into.all_integers && from.all_integers;
  if (from.terms) {
    // Into a state that keeps terms too, the terms follow its own.
    for (const double term : *from.terms) add_term(into, term);
    from.terms.reset();
  } else {
    into.float_sum += from.float_sum;
    // A sum joined whole: its terms are no longer known one by one.
    into.terms.reset();
  }
  into.float_terms = into.float_terms || from.float_terms;
  into.int_bound |= from.int_bound;
  into.integer_sum.merge(from.integer_sum);
  if (from.min && (!into.min || compare_values_total(*from.min, *into.min) == std::weak_ordering::less))
    into.min = std::move(from.min);
  if (from.max && (!into.max || compare_values_total(*from.max, *into.max) == std::weak_ordering::greater))
    into.max = std::move(from.max);
  if (from.distinct_values) {
    if (!into.distinct_values)
      into.distinct_values = std::move(from.distinct_values);
    else
      for (const Value& v : *from.distinct_values) into.distinct_values->insert(v);
  }
  return in_order;
}

// Whether the item's answer reads the float sum.
inline bool sums_floats(const AggItem& item) {
  return !item.distinct && (item.kind == AggKind::Sum || item.kind == AggKind::Avg);
}

inline Result<Value> result_of(const AggItem& item, const AggState& s) {
  if (item.distinct) return Value(static_cast<std::int64_t>(s.distinct_values ? s.distinct_values->size() : 0));
  switch (item.kind) {
    case AggKind::Count: return Value(static_cast<std::int64_t>(s.count));
    case AggKind::Sum:
      if (s.numeric_count == 0) return Value(std::int64_t{0});
      if (!s.all_integers) return Value(s.float_sum);
      return s.integer_sum.result();
    case AggKind::Avg:
      if (s.numeric_count == 0) return Value();
      if (s.all_integers)
        if (auto m = s.integer_sum.mean(s.numeric_count)) return Value(*m);
      return Value(s.float_sum / static_cast<double>(s.numeric_count));
    case AggKind::Min: return s.min ? *s.min : Value();
    case AggKind::Max: return s.max ? *s.max : Value();
  }
  return Value();
}

}  // namespace tessel::cypher::exec::fused_scan
