// The pieces the fused match aggregates and the fused OPTIONAL MATCH
// aggregate share: the chain counter of one start, the count items of a
// projection and the substitution of counts into the expressions over them.
// For the aggregation sources alone.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "datatypes/result.h"
#include "graph/languages/cypher/executor/aggregation/chain_walks.h"
#include "graph/languages/cypher/executor/execution_context.h"
#include "graph/languages/cypher/parser/clause.h"
#include "graph/languages/cypher/parser/display_text.h"

namespace tessel::cypher::exec {

inline GraphError aggregate_internal(std::string_view message) {
  return GraphError::internal(std::string(message), TESSEL_HERE);
}

inline const std::optional<std::string>& element_variable(const PatternElement& el) {
  return el.is_node() ? el.node()->variable : el.edge()->variable;
}

// Two hops may meet one relationship unless each has exactly one type and
// the two types differ.
inline bool hops_may_share_a_relationship(const Pattern& pattern) {
  std::set<std::string> types;
  std::size_t hops = 0;
  for (const PatternElement& el : pattern.elements) {
    const EdgePattern* e = el.edge();
    if (e == nullptr) continue;
    ++hops;
    if (!e->connection_type || (e->connection_types && e->connection_types->size() > 1)) return true;
    types.insert(*e->connection_type);
  }
  return types.size() != hops;
}

inline Result<std::int64_t> count_as_int64(__int128 total) {
  if (total > std::numeric_limits<std::int64_t>::max() || total < 0)
    return GraphError::execution(std::string(kPathCountOverflow));
  return static_cast<std::int64_t>(total);
}

// The matches of a chain that start at one node: path counts carried hop by
// hop, less the walks that use one relationship at both of two hops; or the
// distinct nodes at the far end.
class AnchoredChainCounter {
 public:
  AnchoredChainCounter(const ExecutionContext& ctx, const Pattern& pattern, std::string_view label)
      : walker_(ctx, pattern, label), parallel_(ctx.parallel) {}

  Result<void> prepare() {
    TESSEL_TRY(walker_.prepare());
    shared_ = walker_.hops() == 2 && hops_may_share_a_relationship(walker_.pattern());
    if (shared_) {
      const Direction first = walker_.pattern().elements[1].edge()->direction;
      same_way_ = first != Direction::Both && walker_.pattern().elements[3].edge()->direction == first;
    }
    return {};
  }
  Result<std::vector<std::uint32_t>> start_nodes() { return walker_.start_nodes(); }
  Result<void> check_budget() const { return walker_.check_budget(); }

  Result<__int128> paths_from(const std::vector<std::uint32_t>& starts) {
    if (walker_.counts_matches()) {
      if (starts.size() == 1) return walker_.matches_from(starts[0]);
      return walker_.matches_over(starts, parallel_);
    }
    if (starts.size() == 1) {
      __int128 total = TESSEL_TRY(walker_.paths_from(starts[0]));
      if (shared_ && total > 0) total -= TESSEL_TRY(repeated_walks(starts));
      return total;
    }
    ChainCounts counts;
    for (std::uint32_t s : starts) counts[s] = 1;
    for (std::size_t h = 0; h < walker_.hops() && !counts.empty(); ++h)
      counts = TESSEL_TRY(walker_.count_paths(h, counts));
    __int128 total = 0;
    for (const auto& entry : counts)
      if (__builtin_add_overflow(total, entry.second, &total))
        return GraphError::execution(std::string(kPathCountOverflow));
    if (shared_ && total > 0) total -= TESSEL_TRY(repeated_walks(starts));
    return total;
  }

  // The matches from each start when the hop counts walk the chain (on the
  // query pool when the query may use it), else none.
  Result<std::optional<std::vector<__int128>>> paths_each(const std::vector<std::uint32_t>& starts) {
    if (!walker_.counts_matches()) return std::optional<std::vector<__int128>>();
    return std::optional<std::vector<__int128>>(TESSEL_TRY(walker_.matches_from_each(starts, parallel_)));
  }

  Result<__int128> distinct_ends_from(std::uint32_t start) {
    if (shared_) return aggregate_internal("internal: a distinct end count over two hops that may share a type");
    ChainNodeSet nodes{start};
    for (std::size_t h = 0; h < walker_.hops() && !nodes.empty(); ++h) nodes = TESSEL_TRY(walker_.forward(h, nodes));
    return static_cast<__int128>(nodes.size());
  }

 private:
  // Two-hop walks that use one relationship at both hops. When both hops
  // go the same way, such a relationship leaves and enters the middle node:
  // a self-loop at the start node, admitted at both hops.
  Result<__int128> repeated_walks(const std::vector<std::uint32_t>& starts) {
    if (!same_way_) return walker_.repeated_edge_walks(starts);
    __int128 total = 0;
    ChainNodeSet self;
    for (std::uint32_t s : starts) {
      self.clear();
      self.insert(s);
      const std::vector<std::uint32_t> first = TESSEL_TRY(walker_.hop_targets(0, s, self, true));
      if (first.empty()) continue;
      const std::vector<std::uint32_t> second = TESSEL_TRY(walker_.hop_targets(1, s, self, true));
      for (std::uint32_t r : first)
        if (std::binary_search(second.begin(), second.end(), r)) ++total;
    }
    return total;
  }

  ChainWalker walker_;
  bool parallel_ = false;
  bool shared_ = false;
  bool same_way_ = false;
};

// A count item of the match aggregates: count(*) or count(v) counts the
// matches, count(DISTINCT v) the distinct far-end nodes.
struct CountItem {
  std::size_t item = 0;
  bool distinct = false;
};

struct AggregateItems {
  std::vector<std::size_t> keys;
  std::vector<CountItem> counts;
  std::vector<std::size_t> expressions;  // other items holding an aggregate
  std::vector<std::string> columns;
};

inline Result<AggregateItems> classify_items(const std::vector<ReturnItem>& items) {
  AggregateItems out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    out.columns.push_back(item_column_name(items[i]));
    const Expression& e = items[i].expression;
    if (!has_aggregate_call(e)) {
      out.keys.push_back(i);
      continue;
    }
    const auto* f = e.as<Expression::FunctionCall>();
    if (f == nullptr || f->name != "count" || f->args.size() != 1)
      out.expressions.push_back(i);
    else
      out.counts.push_back(CountItem{i, f->distinct});
  }
  return out;
}

// A copy of `e` with every count call replaced by its total: `rows` for
// count(*) and count(), `matches` for any other argument; through + - * / %
// and negation, every other node copied as it is.
Expression substitute_count_totals(const Expression& e, std::int64_t rows, std::int64_t matches);

}  // namespace tessel::cypher::exec
