// Counting forms of the hop expansion: how many ways expand_hop gives across
// one hop from a node, and how many paths a two-hop chain has, without a
// binding or a result vector per way. A hop admits relationships and reached
// nodes exactly as expand_hop does (types, pushed-down filter, the target's
// labels and properties, a self-loop of an undirected hop once), so a count
// equals the size of the expansion it stands for.
//
// Counts over many nodes run on the query worker pool when asked: the nodes
// are cut into ranges, each range counted by one worker into its own total,
// and the deadline and cancel flag are read every 1024 nodes. A two-hop
// count over many starts takes each middle node's second hop once (a dense
// table by node index, filled by whichever worker reaches the node first);
// over most of a heap graph with both hops directed it reads the
// relationship table in slot order instead, once, on the pool: each middle
// node's ways in over the first hop and out over the second, multiplied
// node by node. A one-hop count over most of a
// heap graph, summed or per node, reads the table once, on the pool. Under a
// valid-time mask the table reads skip the relationships the mask hides, as
// the list walks do.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <absl/functional/function_ref.h>

#include "datatypes/result.h"
#include "graph/matching/pattern_matching/edge_walk.h"
#include "graph/matching/pattern_matching/matcher.h"

namespace tessel::matching {

// One hop of a pattern (relationship element and the node it reaches),
// resolved once for counting from many nodes. Borrows the options and both
// elements; safe to use from several threads at once.
class HopCount {
 public:
  HopCount(const MatcherOptions& opts, const EdgeElement& edge, const NodeElement& target);

  // A single hop, counted by walking the lists; a variable-length hop is
  // counted through expand_hop.
  bool single() const { return !edge_->var_length; }
  // The relationship types name none the graph knows: nothing is admitted.
  bool never() const { return never_; }

  // The number of ways expand_hop gives from `source` (no cap, no fixed
  // target). `scratch` serves a variable-length hop only.
  Result<std::uint64_t> count(NodeIndex source, VisitedScratch& scratch) const;

  // Whether expand_hop takes its breadth-first form for the hop: variable
  // length from at most one hop up, the steps not asked for.
  bool breadth_first() const { return edge_->var_length && edge_->var_length->first <= 1 && !edge_->needs_path_info; }
  // The nodes that breadth-first form gives from `source` (no cap, no fixed
  // target), each handed to f in its order, without a result vector; their
  // number. REQUIRES: breadth_first().
  Result<std::uint64_t> for_each_reached(NodeIndex source, VisitedScratch& scratch,
                                         absl::FunctionRef<void(NodeIndex)> f) const;

  // Calls f(ref, other, storage direction) for each way across a single hop
  // from `source`, in expand_hop's order.
  template <class F>
  void for_each_way(NodeIndex source, F&& f) const {
    if (never_) return;
    if (plain_) {
      for_each_plain_way(source, f);
      return;
    }
    for (Direction dir : storage_directions(edge_->direction)) {
      const bool skip_self = edge_->direction == Direction::Both && dir == Direction::Incoming;
      lists_.for_each(source, dir, [&](const EdgeRef& ref, NodeIndex other) {
        if (skip_self && other == source) return true;  // a self-loop is produced once
        if (!admits(ref, dir) || !target_passes(other)) return true;
        f(ref, other, dir);
        return true;
      });
    }
  }

  // Whether the hop, read in storage direction `dir`, admits the relationship.
  // Inlined always: it runs once per relationship of the counting walks, and
  // as a call it costs them a fifth of their time.
  [[gnu::always_inline]] bool admits(const EdgeRef& ref, Direction dir) const {
    return type_admits(ref.connection_type) && (!edge_->filter || edge_->filter(*opts_->graph, ref, dir));
  }
  [[gnu::always_inline]] bool type_admits(InternedKey type) const {
    if (one_type_) return type == *one_type_;
    return any_type_ || types_.accepts(type);
  }
  // The target element's tests (the type test skipped when the hop says so).
  bool target_passes(NodeIndex n) const;
  // Whether target_passes holds for every node: no label the hop checks
  // (or only the one node type the graph has) and no property test.
  bool target_untested() const;
  // Whether `ref`, reached at `middle`, is itself a way of this hop from
  // `middle` (a walk using one relationship at two consecutive hops).
  bool readmits(const EdgeRef& ref, NodeIndex middle) const;

  // Whether the relationship's type is all a way is judged by (heap lists,
  // no valid-time mask, no filter, no test of the target).
  bool plain() const { return plain_; }
  // The ways of a plain single hop in one direction from `source`, read
  // from the heap graph's kept degrees; none when they do not answer it.
  std::optional<std::uint64_t> kept_count(NodeIndex source) const;

  const MatcherOptions& options() const { return *opts_; }
  Direction direction() const { return edge_->direction; }
  // The heap graph whose lists the hop walks; none for a disk generation.
  const storage::HeapGraph* heap() const { return lists_.heap; }

 private:
  // for_each_way over a heap graph's lists when the relationship's type is
  // the hop's only test: each slot is read once, nothing else is looked up.
  template <class F>
  void for_each_plain_way(NodeIndex source, F& f) const {
    const Direction d = edge_->direction;
    if (d != Direction::Incoming)
      lists_.heap->for_each_listed_edge(source, true,
                                        [&](EdgeIndex e, NodeIndex from, NodeIndex to, const storage::EdgeRecord& rec) {
                                          if (type_admits(rec.connection_type))
                                            f(EdgeRef{rec.connection_type, from, to, e}, to, Direction::Outgoing);
                                        });
    if (d != Direction::Outgoing)
      lists_.heap->for_each_listed_edge(source, false,
                                        [&](EdgeIndex e, NodeIndex from, NodeIndex to, const storage::EdgeRecord& rec) {
                                          if (d == Direction::Both && from == source)
                                            return;  // a self-loop is produced once
                                          if (type_admits(rec.connection_type))
                                            f(EdgeRef{rec.connection_type, from, to, e}, from, Direction::Incoming);
                                        });
  }

  const MatcherOptions* opts_;
  const EdgeElement* edge_;
  const NodeElement* target_;
  EdgeLists lists_;
  EdgeTypeFilter types_;
  bool never_ = false;
  // The target's labels as keys: one of `alternatives` (else `type`) and
  // every one of `extras`.
  bool check_type_ = false;
  std::optional<InternedKey> type_;
  std::vector<InternedKey> alternatives_;
  std::vector<InternedKey> extras_;
  // `type_` is the only node type the graph has held, so every node has it.
  bool type_universal_ = false;
  // The relationship type test, resolved: any type, or exactly one.
  bool any_type_ = false;
  std::optional<InternedKey> one_type_;
  // Heap lists, no valid-time mask, no filter and no test of the target:
  // the type is all a way is judged by.
  bool plain_ = false;
};

// A count with the work it took: one unit per node expanded and per way
// admitted, as the chain walks charge them.
struct HopTally {
  __int128 paths = 0;
  std::uint64_t work = 0;
};

// The ways of `hop` from each source into out[i] (out.size() == sources.size()).
// Over most of a heap graph every node's ways are counted from one read of
// the relationship table instead of each source's lists.
Result<HopTally> count_hops_each(const HopCount& hop, std::span<const NodeIndex> sources, std::span<__int128> out,
                                 bool parallel);

// The ways of `hop` summed over many sources. Over most of a heap graph
// the relationship table is read in slot order (on the pool when asked)
// instead of each source's lists.
Result<HopTally> one_hop_paths_over(const HopCount& hop, std::span<const NodeIndex> sources, bool parallel);

// The paths of the two-hop chain first, second from one start, leaving out
// walks that use one relationship at both hops.
Result<HopTally> two_hop_paths_from(const HopCount& first, const HopCount& second, NodeIndex start);

// The same for each start into out[i] (out.size() == starts.size()).
Result<HopTally> two_hop_paths_each(const HopCount& first, const HopCount& second, std::span<const NodeIndex> starts,
                                    std::span<__int128> out, bool parallel);

// The same summed over many starts, each middle node's second hop counted
// once. Both hops must be single.
Result<HopTally> two_hop_paths_over(const HopCount& first, const HopCount& second, std::span<const NodeIndex> starts,
                                    bool parallel);

}  // namespace tessel::matching
