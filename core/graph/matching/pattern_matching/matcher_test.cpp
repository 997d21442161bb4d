/*
 * Checks the pattern matcher on small graphs whose matches can be worked out by hand, then checks
 * the counting walks on larger seeded random graphs, where the matcher's own result is the
 * expected value. The fixture builds a five-relationship graph, and run() passes a pattern and the
 * shared options to the matcher. Those options last for the whole test, so anchors, masks, hooks
 * and cancel flags set for one check must be cleared before the next. Tests that call the
 * lower-level functions directly need opts.graph set first. The visited set and the overlap test
 * are checked without a graph.
 */
#include "graph/matching/pattern_matching/matcher.h"

#include <algorithm>
#include <chrono>
#include <numeric>
#include <random>

#include <gtest/gtest.h>

#include "graph/dir_graph/dir_graph.h"
#include "graph/matching/pattern_matching/bound_relationships.h"
#include "graph/matching/pattern_matching/hop_counts.h"
#include "graph/parallel/deadline_node_scan.h"

namespace tessel::matching {
namespace {

// alice -KNOWS-> bob -KNOWS-> carol -KNOWS-> alice, bob -KNOWS-> bob,
// alice -LIVES_IN-> paris.
class MatcherTest : public ::testing::Test {
 protected:
  // Insertion order matters: the tests expect results in the order alice, bob, carol, and expect
  // alice's first relationship to be ab.
  void SetUp() override {
    alice = add("Person", "alice", {{"age", Value(std::int64_t{30})}});
    bob = add("Person", "bob");
    carol = add("Person", "carol");
    paris = add("City", "paris");
    ab = link(alice, bob, "KNOWS");
    bc = link(bob, carol, "KNOWS");
    ca = link(carol, alice, "KNOWS");
    bb = link(bob, bob, "KNOWS");
    ap = link(alice, paris, "LIVES_IN");
  }

  // Stores a node and enters it under its type. Property names and the type are interned first,
  // next to the name_key() calls that turn the same names into the stored keys. The title is
  // derived from the id, so "alice" gets "alice title".
  NodeIndex add(std::string_view type, std::string_view id, std::vector<std::pair<std::string, Value>> props = {}) {
    std::vector<storage::KeyValue> kv;
    for (auto& [k, v] : props) {
      (void)intern_name(g.interner, k);
      kv.emplace_back(name_key(k), v);
    }
    (void)intern_name(g.interner, type);
    storage::NodeRecord rec{Value(id), Value(std::string(id) + " title"), name_key(type), std::move(kv)};
    NodeIndex n = *g.backend.heap_mut().graph.add_node(std::move(rec));
    // A node added to the graph alone would not be listed under its type, so the index is filled
    // in the same step.
    EXPECT_TRUE(g.type_index.append(type, n).ok());
    return n;
  }
  // Adds a relationship without properties and records its type key on the graph as well. Parallel
  // relationships are allowed, since nothing here looks for an existing one.
  EdgeIndex link(NodeIndex s, NodeIndex t, std::string_view type) {
    (void)intern_name(g.interner, type);
    g.connection_type_keys.insert(name_key(type));
    return *g.backend.heap_mut().graph.add_edge(s, t, storage::EdgeRecord{{}, name_key(type)});
  }

  // Without arguments this gives an element that matches any node: no variable, no type.
  static NodeElement node(std::optional<std::string> var = std::nullopt,
                          std::optional<std::string> type = std::nullopt) {
    NodeElement n;
    n.variable = std::move(var);
    n.node_type = std::move(type);
    return n;
  }
  // Range, filter and alternative types keep their defaults; tests that need them set them on the
  // returned element.
  static EdgeElement edge(std::optional<std::string> type, Direction dir = Direction::Outgoing,
                          std::optional<std::string> var = std::nullopt) {
    EdgeElement e;
    e.connection_type = std::move(type);
    e.direction = dir;
    e.variable = std::move(var);
    return e;
  }

  // Sets graph and limit on every call, so a limit from an earlier run does not carry over unless
  // the caller passes it again. All other options stay as the test left them.
  Result<std::vector<PatternMatch>> run(const std::vector<PatternElement>& p, std::optional<std::size_t> limit = {}) {
    opts.graph = &g;
    opts.limit = limit;
    return run_pattern_matcher(opts, p);
  }
  // The node bound to `var` in each match.
  static std::vector<NodeIndex> nodes_of(const std::vector<PatternMatch>& ms, const std::string& var) {
    std::vector<NodeIndex> out;
    for (const auto& m : ms)
      for (const auto& [n, b] : m.bindings)
        if (n == var) {
          // One entry per binding, not per match: a variable used at both ends of a hop adds its
          // node twice.
          if (auto node = binding_node(b)) out.push_back(*node);
          // A walk bound to the variable counts as the node it ends at.
          if (const auto* p = std::get_if<VariableLengthPath>(&b)) out.push_back(p->end);
        }
    return out;
  }

  // A fresh graph replaces the fixture's in place (store.emplace), so `g` stays valid.
  std::optional<DirGraph> store{DirGraph::create()};
  // Must be declared after store, because members are initialised in declaration order and this
  // binds to the graph inside it.
  DirGraph& g = *store;
  // Each test gets a new fixture object, so settings made here do not leak into other tests.
  MatcherOptions opts;
  NodeIndex alice = 0, bob = 0, carol = 0, paris = 0;
  EdgeIndex ab = 0, bc = 0, ca = 0, bb = 0, ap = 0;
};

TEST_F(MatcherTest, SingleNodesAndMaterialisedBindings) {
  auto all = run({node()});
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 4u);

  auto people = run({node("p", "Person")});
  ASSERT_TRUE(people.ok());
  EXPECT_EQ(nodes_of(*people, "p"), (std::vector<NodeIndex>{alice, bob, carol}));
  const auto& first = std::get<NodeBinding>(people->front().bindings[0].second);
  EXPECT_EQ(first.node_type, "Person");
  EXPECT_EQ(first.id, "alice");
  EXPECT_EQ(*first.title.as_string(), "alice title");
  // Only age is listed: id, title and type have fields of their own and are not repeated among the
  // properties.
  ASSERT_EQ(first.properties.size(), 1u);
  EXPECT_EQ(first.properties[0].first, "age");

  // With this set, a binding holds just the node's index instead of a copy of its id, title and
  // properties.
  opts.index_only_bindings = true;
  auto refs = run({node("p", "City")});
  EXPECT_TRUE(std::holds_alternative<NodeRefBinding>(refs->front().bindings[0].second));

  // Three Persons match, so a size of 2 can only come from the limit.
  EXPECT_EQ(run({node("p", "Person")}, 2)->size(), 2u);
}

TEST_F(MatcherTest, MalformedPatterns) {
  struct Case {
    std::vector<PatternElement> pattern;
    std::string_view message;
  };
  // Each pattern breaks the node, edge, node alternation at another place: an edge first, an edge
  // last, two nodes in a row, two edges in a row. Each has its own message.
  const std::vector<Case> cases = {
      {{edge("KNOWS"), node()}, kPatternStartMessage},
      {{node(), edge("KNOWS")}, kEdgeNeedsNodeMessage},
      {{node(), node()}, kExpectedEdgeMessage},
      {{node(), edge("KNOWS"), edge("KNOWS")}, kExpectedNodeMessage},
  };
  for (const Case& c : cases) {
    auto r = run(c.pattern);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(failure_message(r.error()), c.message);
  }
  // A pattern without elements is not malformed: it succeeds with no matches.
  EXPECT_TRUE(run({})->empty());
}

TEST_F(MatcherTest, DirectionsSelfLoopsAndEdgeBindings) {
  auto out = run({node("a", "Person"), edge("KNOWS", Direction::Outgoing, "r"), node("b")});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->size(), 4u);  // ab, bc, bb, ca
  // Bindings follow the order of the pattern, so index 0 is a, 1 is r and 2 is b. Candidates are
  // scanned from alice, whose only outgoing KNOWS is ab.
  const EdgeRef& r0 = std::get<EdgeRef>(out->front().bindings[1].second);
  EXPECT_EQ(r0, (EdgeRef{name_key("KNOWS"), alice, bob, ab}));

  // Incoming: the edges from b to a.
  auto in = run({node("a", "Person"), edge("KNOWS", Direction::Incoming, "r"), node("b")});
  ASSERT_TRUE(in.ok());
  for (const auto& m : *in) {
    const EdgeRef& r = std::get<EdgeRef>(m.bindings[1].second);
    // The bound relationship keeps its stored direction even when walked backwards, so the walk's
    // starting node a is its target.
    EXPECT_EQ(r.target, *binding_node(m.bindings[0].second));
  }

  // Both directions: bob's self-loop once.
  opts.anchors = {{"a", bob}};
  auto both = run({node("a"), edge("KNOWS", Direction::Both), node("b")});
  ASSERT_TRUE(both.ok());
  auto reached = nodes_of(*both, "b");
  // The loop both leaves and enters bob, so a walk that simply joined the outgoing and incoming
  // relationships would report him twice.
  EXPECT_EQ(std::count(reached.begin(), reached.end(), bob), 1);
  EXPECT_EQ(reached.size(), 3u);  // carol (out), bob (loop), alice (in)
}

TEST_F(MatcherTest, RepeatedVariablesAndRelationshipUniqueness) {
  // Using a twice demands the same node at both ends, which only bob's loop satisfies. That one
  // match holds two bindings of a, hence bob twice below.
  auto loops = run({node("a"), edge("KNOWS"), node("a")});
  ASSERT_TRUE(loops.ok());
  EXPECT_EQ(nodes_of(*loops, "a"), (std::vector<NodeIndex>{bob, bob}));

  // Undirected two hops: no match crosses the same relationship twice.
  auto two = run(
      {node("x"), edge("KNOWS", Direction::Both, "r1"), node("y"), edge("KNOWS", Direction::Both, "r2"), node("z")});
  ASSERT_TRUE(two.ok());
  // Without this check the loop below would pass on an empty result.
  ASSERT_FALSE(two->empty());
  for (const auto& m : *two)
    EXPECT_NE(std::get<EdgeRef>(m.bindings[1].second).edge, std::get<EdgeRef>(m.bindings[3].second).edge);
  // The same with anonymous relationships.
  auto anon = run({node(), edge("KNOWS", Direction::Both), node(), edge("KNOWS", Direction::Both), node()});
  ASSERT_TRUE(anon.ok());
  // With no variable there is no relationship binding to compare, so the crossed relationships are
  // read from used_edges.
  for (const auto& m : *anon) {
    ASSERT_EQ(m.used_edges.size(), 2u);
    EXPECT_NE(m.used_edges[0], m.used_edges[1]);
  }
  // Naming the relationships must not change which matches exist.
  EXPECT_EQ(anon->size(), two->size());
}

// The visited set answers alike before and after it turns into one bit per
// node, and a reset forgets every node, however many words it had set.
TEST(VisitedScratchTest, InsertsAcrossTheDenseSwitchAndResets) {
  // One object serves all rounds, so anything a reset left behind would show up in the next,
  // differently sized round.
  VisitedScratch visited;
  std::mt19937 rng(7);
  std::uniform_int_distribution<NodeIndex> pick(0, 1'000'000);
  for (std::size_t count : {std::size_t{5}, std::size_t{127}, std::size_t{128}, std::size_t{5000}}) {
    std::vector<NodeIndex> nodes;
    for (std::size_t i = 0; i < count; ++i) nodes.push_back(pick(rng));
    // The first and last bit of one 64-bit word and the first bit of the next, where a wrong shift
    // or word index would show.
    nodes.push_back(0);
    nodes.push_back(63);
    nodes.push_back(64);
    // Random draws may repeat, and a repeated node would make the first-insert check below fail,
    // so duplicates are removed.
    std::sort(nodes.begin(), nodes.end());
    nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
    // Undoes the sort, so that inserts do not arrive in ascending order.
    std::shuffle(nodes.begin(), nodes.end(), rng);
    for (NodeIndex n : nodes) EXPECT_TRUE(visited.insert(n)) << count << " " << n;
    for (NodeIndex n : nodes) EXPECT_FALSE(visited.insert(n)) << count << " " << n;
    visited.reset();
    for (NodeIndex n : nodes) EXPECT_TRUE(visited.insert(n)) << "after reset " << count << " " << n;
    visited.reset();
  }
}

TEST(BoundRelationshipsTest, CandidatesOverlappingTheRow) {
  auto step = [](EdgeIndex e) { return PathStep{InternedKey{}, 0, e}; };
  // Builds a bound walk from relationship indices alone; the nodes stay 0 because the overlap test
  // is about relationships.
  auto walk = [&](std::vector<EdgeIndex> edges) {
    VariableLengthPath p;
    for (EdgeIndex e : edges) p.steps.push_back(step(e));
    p.hops = static_cast<std::uint32_t>(edges.size());
    return MatchBinding(p);
  };
  auto one = [](EdgeIndex e) { return MatchBinding(EdgeRef{InternedKey{}, 0, 0, e}); };
  // Node 7 is bound, relationship 4 by name, 9 within a bound walk, and 2
  // was crossed without a name.
  PatternMatch row;
  row.bindings.emplace_back("a", NodeRefBinding{7});
  row.bindings.emplace_back("r", one(4));
  row.bindings.emplace_back("p", walk({8, 9}));
  row.used_edges = {2};
  struct Case {
    const char* name;
    MatchBinding candidate;
    bool overlaps;
  };
  // The numbers are reused across kinds on purpose: 7 is the bound node and also a relationship
  // candidate, 4 is a bound relationship and also a node candidate. Neither may count as an
  // overlap.
  const std::vector<Case> cases = {
      {"relationship bound by name", one(4), true},
      {"relationship inside a bound walk", one(9), true},
      {"relationship crossed without a name", one(2), true},
      {"a fresh relationship", one(5), false},
      {"a node index is not a relationship", one(7), false},
      {"walk whose last step is bound", walk({5, 6, 4}), true},
      {"walk of fresh relationships", walk({5, 6}), false},
      {"walk without steps", walk({}), false},
      {"a node candidate", MatchBinding(NodeRefBinding{4}), false},
  };
  for (const Case& c : cases) EXPECT_EQ(type_sets_overlap(row, c.candidate), c.overlaps) << c.name;
  EXPECT_FALSE(type_sets_overlap(PatternMatch{}, one(4)));
}

TEST_F(MatcherTest, VariableLengthEdges) {
  EdgeElement bfs = edge("KNOWS", Direction::Outgoing, "p");
  // From alice, depth 0 is alice, 1 is bob and 2 is carol. Depth 3 leads back to alice, who has
  // already been visited and is not reported again.
  bfs.var_length = std::pair<std::uint64_t, std::uint64_t>{0, 3};
  bfs.needs_path_info = false;
  opts.anchors = {{"a", alice}};
  auto reach = run({node("a"), bfs, node()});
  ASSERT_TRUE(reach.ok());
  std::vector<std::uint32_t> hops;
  std::vector<NodeIndex> ends;
  for (const auto& m : *reach) {
    const auto& p = std::get<VariableLengthPath>(m.bindings[1].second);
    hops.push_back(p.hops);
    ends.push_back(p.end);
  }
  // Each node once, at its smallest depth; the source itself at depth 0.
  EXPECT_EQ(ends, (std::vector<NodeIndex>{alice, bob, carol}));
  EXPECT_EQ(hops, (std::vector<std::uint32_t>{0, 1, 2}));

  // With path information: every path of 2 hops, with its steps.
  EdgeElement paths = edge("KNOWS");
  // needs_path_info is not touched here, unlike above, and bob may now appear twice on one path
  // because a->b->b crosses two different relationships.
  paths.var_length = std::pair<std::uint64_t, std::uint64_t>{2, 2};
  auto two = run({node("a"), paths, node("c")});
  ASSERT_TRUE(two.ok());
  ASSERT_EQ(two->size(), 2u);  // a->b->c and a->b->b
  const auto& path = std::get<VariableLengthPath>(two->front().bindings[1].second);
  // A walk without a variable is still bound, under a generated name, so that its steps can be
  // read.
  EXPECT_EQ(two->front().bindings[1].first, "__anon_vlpath_2");
  ASSERT_EQ(path.steps.size(), 2u);
  EXPECT_EQ(path.steps[0].edge, ab);

  // An unknown type yields nothing, except the zero-length path of min 0.
  EdgeElement unknown = edge("NOPE");
  EXPECT_TRUE(run({node("a"), unknown, node()})->empty());
  // Zero hops cross no relationship, so the type does not matter and the anchored start matches
  // itself.
  unknown.var_length = std::pair<std::uint64_t, std::uint64_t>{0, 2};
  unknown.needs_path_info = false;
  auto zero = run({node("a"), unknown, node("b")});
  ASSERT_EQ(zero->size(), 1u);
  EXPECT_EQ(nodes_of(*zero, "b"), (std::vector<NodeIndex>{alice}));
}

TEST_F(MatcherTest, CapsAllowanceAndRelaxedRerun) {
  // 1100 isolated Persons first in scan order push the only match past the cap.
  store.emplace(DirGraph::create());
  for (int i = 0; i < 1100; ++i) add("Lonely", "n" + std::to_string(i));
  NodeIndex src = add("Lonely", "src");
  NodeIndex dst = add("Other", "dst");
  link(src, dst, "E");
  // src is candidate 1101, behind 1100 nodes that lead nowhere. The full matcher still has to find
  // its match when asked for just one.
  auto one = run({node("a", "Lonely"), edge("E"), node("b")}, 1);
  ASSERT_TRUE(one.ok());
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(nodes_of(*one, "b"), (std::vector<NodeIndex>{dst}));

  // The flag is cleared before each direct call, so the check after it speaks about that call
  // alone.
  opts.truncated = false;
  // Relies on the graph and the limit of 1 that run() left in opts. This single pass gives up
  // before it reaches src and says so through truncated, which tells an incomplete empty result
  // from a real one.
  auto capped = match_pattern_elements(opts, {node("a", "Lonely"), edge("E"), node("b")}, false);
  EXPECT_TRUE(capped->empty());
  EXPECT_TRUE(opts.truncated.load());

  // On a one-hop pattern the only hop is the last: it stops at the limit
  // without setting `truncated`.
  for (int i = 0; i < 3; ++i) link(src, add("Other", "y" + std::to_string(i)), "E");
  opts.truncated = false;
  // src is the only Lonely node with relationships, so one result shows that this pass got beyond
  // the 1100 dead ends. src now has four matches, so the size of 1 comes from the limit.
  auto last_only = match_pattern_elements(opts, {node("a", "Lonely"), edge("E"), node("b")}, true);
  EXPECT_EQ(last_only->size(), 1u);
  EXPECT_FALSE(opts.truncated.load());

  // A capped expansion stops at its allowance.
  EdgeElement e = edge("E");
  VisitedScratch scratch;
  for (int i = 0; i < 5; ++i) link(src, add("Other", "x" + std::to_string(i)), "E");
  // src has 1 + 3 + 5 = 9 outgoing E relationships by now, well above the allowance of 3.
  auto hop = expand_hop(opts, src, e, node(), 3, std::nullopt, scratch);
  EXPECT_EQ(hop->size(), 3u);
}

TEST_F(MatcherTest, DeadlineCancelAndBudget) {
  opts.deadline.deadline = QueryDeadline::Clock::now() - std::chrono::seconds(1);
  // The candidate scan reports its own time-out; past it, the hops report theirs.
  EXPECT_EQ(failure_message(run({node("a"), edge("KNOWS"), node("b")}).error()), kNodeScanTimedOutMessage);
  // Replaces the candidate scan with one that never looks at the deadline, so the time-out must
  // come from the hop.
  opts.first_node_scan = [&](const MatcherOptions&, const std::vector<PatternElement>&, const NodeElement&, bool,
                             std::optional<std::size_t>) {
    return Result<std::vector<NodeIndex>>(std::vector<NodeIndex>{alice});
  };
  auto late = run({node("a"), edge("KNOWS"), node("b")});
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(failure_message(late.error()), "Query timed out");
  // The expired deadline is removed first, so that cancellation is the only reason left to stop.
  opts.deadline.deadline.reset();
  std::atomic<bool> cancel{true};
  opts.deadline.cancel = &cancel;
  EXPECT_EQ(failure_message(run({node("a"), edge("KNOWS"), node("b")}).error()), "Query cancelled");
  // The options hold a pointer to the local flag, which is still true; left in place, it would
  // also stop the budget check below.
  opts.deadline.cancel = nullptr;
  opts.first_node_scan = nullptr;

  opts.rows_budget = MatcherRowsBudget{2, "MATCH"};
  auto over = run({node("a"), edge("KNOWS"), node("b")});
  ASSERT_FALSE(over.ok());
  // The pattern has four matches, and the error reports all 4, not the third one that first passes
  // the ceiling of 2.
  EXPECT_EQ(failure_message(over.error()), rows_budget_error("rows", "MATCH", 2, 4));
  // Comparing with the helper's own output leaves its wording unchecked, so the text is spelled
  // out once.
  EXPECT_TRUE(failure_message(over.error())
                  .starts_with("Query materialized 4 rows while executing MATCH, exceeding the safety "
                               "ceiling of 2 rows"));
}

TEST_F(MatcherTest, ParallelHopKeepsSequentialOrderAndHintDedup) {
  store.emplace(DirGraph::create());
  NodeIndex hub = add("Hub", "hub");
  NodeIndex other = add("Hub", "other");
  std::vector<NodeIndex> leaves;
  // Even leaves point to hub and odd ones to other, so both hubs are reached within the first two
  // leaves.
  for (int i = 0; i < 9000; ++i) {
    leaves.push_back(add("Leaf", "l" + std::to_string(i)));
    link(leaves.back(), i % 2 == 0 ? hub : other, "E");
  }
  auto all = run({node("l", "Leaf"), edge("E"), node("h")});
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 9000u);
  // Matches must come back in creation order of the leaves, however the work was divided.
  EXPECT_EQ(nodes_of(*all, "l"), leaves);

  // Keeps one match for each distinct h, in the order first reached: leaf 0 gives hub, leaf 1
  // gives other, and the remaining 8998 add nothing.
  opts.distinct_node_hint = "h";
  auto distinct = run({node("l", "Leaf"), edge("E"), node("h")});
  ASSERT_TRUE(distinct.ok());
  EXPECT_EQ(nodes_of(*distinct, "h"), (std::vector<NodeIndex>{hub, other}));
}

TEST_F(MatcherTest, StreamingBatchesAdaptTheirSize) {
  opts.graph = &g;
  BatchMatchState state;
  // The caller supplies the start nodes; each call then takes the next batch of them from the
  // state.
  state.candidates = {alice, bob, carol};
  std::vector<PatternElement> p{node("a"), edge("KNOWS"), node("b")};
  std::size_t total = 0;
  std::vector<std::size_t> sizes;
  while (true) {
    // Recorded before the call, because the call may change the size for the batch after it.
    sizes.push_back(state.batch_size);
    auto batch = match_pattern_batch(opts, p, state);
    ASSERT_TRUE(batch.ok());
    // An empty optional means that the candidates are used up; a failure is caught by the
    // assertion above.
    if (!batch->has_value()) break;
    total += (*batch)->size();
  }
  EXPECT_EQ(total, 4u);
  EXPECT_EQ(sizes.front(), 1u);
  EXPECT_GT(sizes[1], 1u);  // a fan-out of 1-2 lets the next batch grow
}

}  // namespace
}  // namespace tessel::matching

namespace tessel::matching {
namespace {

// The path trace of a walk against the stored direction starts at the node the
// walk left from, and each step names the node it reached.
TEST_F(MatcherTest, PathTraceFollowsTheWalk) {
  auto m = run({node("p", "City"), edge("LIVES_IN", Direction::Incoming), node("q")});
  ASSERT_TRUE(m.ok()) << failure_message(m.error());
  ASSERT_EQ(m->size(), 1u);
  // The trace is there although the pattern names no relationship.
  ASSERT_TRUE((*m)[0].path_trace);
  EXPECT_EQ((*m)[0].path_trace->start, paris);
  ASSERT_EQ((*m)[0].path_trace->steps.size(), 1u);
  EXPECT_EQ((*m)[0].path_trace->steps[0].node, alice);
  EXPECT_EQ((*m)[0].path_trace->steps[0].edge, ap);
}

// The counting hop walk gives the number of matches the matcher gives, for
// every direction pair, with types, target labels and an edge filter, serial
// and on the pool (enough starts to cut them), one start at a time or all.
TEST_F(MatcherTest, HopCountsEqualTheMatches) {
  store.emplace(DirGraph::create());
  // A fixed seed gives the same graph on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  constexpr NodeIndex kNodes = 5000;
  for (NodeIndex i = 0; i < kNodes; ++i) add(i % 3 == 0 ? "City" : "Person", "n" + std::to_string(i));
  for (int i = 0; i < 8000; ++i) {
    const NodeIndex s = rng() % kNodes;
    // Every i divisible by 40 is also divisible by 4, so these loops are all LIKES and enter the
    // counts when the first hop admits both types.
    const NodeIndex t = i % 40 == 0 ? s : rng() % kNodes;  // some self-loops
    link(s, t, i % 4 == 0 ? "LIKES" : "KNOWS");
  }
  opts.graph = &g;
  opts.index_only_bindings = true;
  std::vector<NodeIndex> starts(kNodes);
  // Node indices in a new graph run from 0, so this list is every node, the same starts the
  // matcher uses for an unlabelled a.
  std::iota(starts.begin(), starts.end(), NodeIndex{0});
  const Direction dirs[] = {Direction::Outgoing, Direction::Incoming, Direction::Both};
  int combo = 0;
  for (Direction d0 : dirs)
    for (Direction d1 : dirs) {
      SCOPED_TRACE(testing::Message() << "directions " << int(d0) << "," << int(d1));
      EdgeElement e0 = edge("KNOWS", d0);
      if (combo % 2 == 1) e0.connection_types = std::vector<std::string>{"KNOWS", "LIKES"};
      EdgeElement e1 = edge("KNOWS", d1);
      // d1 changes fastest, so combo % 3 is its position in dirs: the filter goes with
      // Direction::Both on the second hop.
      if (combo % 3 == 2) e1.filter = [](const DirGraph&, const EdgeRef& r, Direction) { return r.edge % 2 == 0; };
      const NodeElement middle = combo % 2 == 0 ? node("b", "Person") : node("b");
      const NodeElement end = node("c", "Person");
      ++combo;
      const std::size_t one_hop = run({node("a"), e0, middle})->size();
      const std::size_t two_hops = run({node("a"), e0, middle, e1, end})->size();
      EXPECT_GT(two_hops, 0u);

      HopCount first(opts, e0, middle);
      HopCount second(opts, e1, end);
      // Lives outside the loop because the serial pass runs first and stores the value the pool
      // pass is compared with.
      std::uint64_t serial_work = 0;
      for (bool parallel : {false, true}) {
        std::vector<__int128> each(kNodes, 0);
        auto ones = count_hops_each(first, starts, each, parallel);
        ASSERT_TRUE(ones.ok());
        EXPECT_EQ(ones->paths, static_cast<__int128>(one_hop));
        // The initial value sets the type of the sum; a plain 0 would add up in int.
        EXPECT_EQ(std::accumulate(each.begin(), each.end(), __int128{0}), static_cast<__int128>(one_hop));
        EXPECT_EQ(one_hop_paths_over(first, starts, parallel)->paths, static_cast<__int128>(one_hop));
        auto over = two_hop_paths_over(first, second, starts, parallel);
        ASSERT_TRUE(over.ok());
        EXPECT_EQ(over->paths, static_cast<__int128>(two_hops));
        // Counted on the pool, the walk is charged as on one thread.
        if (parallel)
          EXPECT_EQ(over->work, serial_work);
        else
          serial_work = over->work;
        auto per_start = two_hop_paths_each(first, second, starts, each, parallel);
        ASSERT_TRUE(per_start.ok());
        EXPECT_EQ(per_start->paths, static_cast<__int128>(two_hops));
      }
      // One start: the matches anchored there.
      VisitedScratch scratch;
      for (NodeIndex s : {NodeIndex{0}, NodeIndex{1}, NodeIndex{40}}) {
        opts.anchors = {{"a", s}};
        EXPECT_EQ(two_hop_paths_from(first, second, s)->paths,
                  static_cast<__int128>(run({node("a"), e0, middle, e1, end})->size()));
        EXPECT_EQ(*first.count(s, scratch), run({node("a"), e0, middle})->size());
        // Otherwise the full counts of the next direction pair would cover only this start.
        opts.anchors.clear();
      }
    }

  // Under a valid-time mask the table reads skip what the lists skip: hidden
  // relationships and relationships with a hidden end.
  temporal::ValidTimeMask mask;
  mask.node_bits.assign((kNodes + 63) / 64, ~std::uint64_t{0});
  mask.rel_bits.assign((8000 + 63) / 64, ~std::uint64_t{0});
  // Hides every seventh node by clearing its bit: n >> 6 picks the word, n & 63 the bit. Node 70
  // is bit 6 of word 1.
  for (NodeIndex n = 0; n < kNodes; n += 7) mask.node_bits[n >> 6] &= ~(std::uint64_t{1} << (n & 63));
  for (EdgeIndex e = 0; e < 8000; e += 5) mask.rel_bits[e >> 6] &= ~(std::uint64_t{1} << (e & 63));
  opts.mask = &mask;
  std::vector<NodeIndex> visible;
  // The counters take their starts from the caller, so hidden nodes are left out here, as the
  // matcher leaves them out of its own scan.
  for (NodeIndex n : starts)
    if (mask.node_visible(n)) visible.push_back(n);
  // A middle node with a label, without one (nothing to test per node), and
  // with an empty list of alternatives (no node passes).
  NodeElement no_alternative = node("b");
  no_alternative.alt_labels = std::vector<std::string>{};
  for (Direction d : dirs)
    for (const NodeElement& middle : {node("b", "Person"), node("b"), no_alternative}) {
      SCOPED_TRACE(testing::Message() << "masked direction " << int(d) << ", middle labelled "
                                      << middle.node_type.has_value());
      const EdgeElement e0 = edge("KNOWS", d);
      const auto one_hop = static_cast<__int128>(run({node("a"), e0, middle})->size());
      // The same relationship element serves both hops. With Direction::Both the second hop could
      // step straight back over the first, and the counts must leave out such walks as the matcher
      // does.
      const auto two_hops = static_cast<__int128>(run({node("a"), e0, middle, e0, node("c")})->size());
      if (middle.alt_labels) EXPECT_EQ(one_hop, 0);
      HopCount first(opts, e0, middle);
      HopCount second(opts, e0, node("c"));
      for (bool parallel : {false, true}) {
        EXPECT_EQ(one_hop_paths_over(first, visible, parallel)->paths, one_hop);
        EXPECT_EQ(two_hop_paths_over(first, second, visible, parallel)->paths, two_hops);
        // One slot per start, by position in the list and not by node index; the two differ once
        // hidden nodes are dropped.
        std::vector<__int128> each(visible.size(), 0);
        EXPECT_EQ(count_hops_each(first, visible, each, parallel)->paths, one_hop);
        EXPECT_EQ(std::accumulate(each.begin(), each.end(), __int128{0}), one_hop);
      }
    }
  opts.mask = nullptr;

  // An unknown type admits nothing; a cancelled query stops every form.
  EdgeElement ghost = edge("GHOST");
  const NodeElement any = node("b");
  // An unknown type is no error: the count succeeds with 0.
  EXPECT_EQ(two_hop_paths_over(HopCount(opts, ghost, any), HopCount(opts, ghost, any), starts, true)->paths, 0);
  std::atomic<bool> cancel{true};
  opts.deadline.cancel = &cancel;
  EdgeElement knows = edge("KNOWS");
  HopCount hop(opts, knows, any);
  for (bool parallel : {false, true}) {
    // The flag is set before the walk begins, so even a count that could finish quickly has to
    // report the cancellation.
    auto stopped = two_hop_paths_over(hop, hop, starts, parallel);
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(failure_message(stopped.error()), "Query cancelled");
    auto stopped_one = one_hop_paths_over(hop, starts, parallel);
    ASSERT_FALSE(stopped_one.ok());
    EXPECT_EQ(failure_message(stopped_one.error()), "Query cancelled");
  }
  opts.deadline.cancel = nullptr;
}

// A two-hop count over the relationship table whose hops test nothing but
// the relationship type reads each slot once: it gives the matches and
// charges the work of the same count with a test on every relationship,
// past vacant slots, self-loops and relationships of another type, serial
// and on the pool.
TEST_F(MatcherTest, TwoHopTableCountOfTypeOnlyHopsEqualsTheTestedCount) {
  store.emplace(DirGraph::create());
  std::mt19937 rng(3);
  constexpr NodeIndex kNodes = 3000;
  for (NodeIndex i = 0; i < kNodes; ++i) add(i % 5 == 0 ? "City" : "Person", "n" + std::to_string(i));
  std::vector<EdgeIndex> made;
  for (int i = 0; i < 9000; ++i) {
    const NodeIndex s = rng() % kNodes;
    const NodeIndex t = i % 30 == 0 ? s : rng() % kNodes;
    made.push_back(link(s, t, i % 6 == 0 ? "LIKES" : "KNOWS"));
  }
  // Leaves 819 of the 9000 slots vacant. The indices kept in made stay valid throughout, because a
  // removal does not renumber the others.
  for (std::size_t i = 0; i < made.size(); i += 11) ASSERT_TRUE(g.backend.heap_mut().graph.remove_edge(made[i]));
  opts.graph = &g;
  opts.index_only_bindings = true;
  std::vector<NodeIndex> starts(kNodes);
  std::iota(starts.begin(), starts.end(), NodeIndex{0});
  // Some of the nodes, one of them twice: still read from the table.
  std::vector<NodeIndex> some;
  for (NodeIndex n = 0; n < kNodes; n += 2) some.push_back(n);
  // Node 4 is already in the list, so its walks have to be counted twice.
  some.push_back(4);
  // Accepts every relationship. It cannot change a count, but its presence makes the hop no longer
  // plain().
  auto every = [](const DirGraph&, const EdgeRef&, Direction) { return true; };
  const NodeElement middle = node("b"), end = node("c");
  for (Direction d0 : {Direction::Outgoing, Direction::Incoming})
    for (Direction d1 : {Direction::Outgoing, Direction::Incoming})
      for (bool both_types : {false, true}) {
        SCOPED_TRACE(testing::Message() << "directions " << int(d0) << "," << int(d1) << ", both types " << both_types);
        EdgeElement e0 = edge("KNOWS", d0), e1 = edge("KNOWS", d1);
        // The first hop then admits LIKES while the second still does not, so the two hops need
        // different type tests on the same slot.
        if (both_types) e0.connection_types = std::vector<std::string>{"KNOWS", "LIKES"};
        EdgeElement tested = e1;
        tested.filter = every;
        const auto matches = static_cast<__int128>(run({node("a"), e0, middle, e1, end})->size());
        HopCount first(opts, e0, middle), second(opts, e1, end), second_tested(opts, tested, end);
        // The comparison only means something if the two counts take different routes, so this is
        // settled before any counting.
        ASSERT_TRUE(first.plain() && second.plain() && !second_tested.plain());
        for (bool parallel : {false, true}) {
          auto plain = two_hop_paths_over(first, second, starts, parallel);
          auto general = two_hop_paths_over(first, second_tested, starts, parallel);
          ASSERT_TRUE(plain.ok() && general.ok());
          EXPECT_EQ(plain->paths, matches);
          EXPECT_EQ(general->paths, matches);
          EXPECT_EQ(plain->work, general->work);
          auto plain_some = two_hop_paths_over(first, second, some, parallel);
          auto general_some = two_hop_paths_over(first, second_tested, some, parallel);
          ASSERT_TRUE(plain_some.ok() && general_some.ok());
          EXPECT_EQ(plain_some->paths, general_some->paths);
          EXPECT_EQ(plain_some->work, general_some->work);
          // Half of the nodes plus one repeat must give fewer walks than all of them, which shows
          // that the list of starts is respected.
          EXPECT_LT(plain_some->paths, matches);
        }
      }
}

TEST_F(MatcherTest, BreadthFirstReachGivesTheExpansionsNodes) {
  // Two labels, then one: with a single node type the target's label test
  // is known to pass and is skipped.
  for (bool one_type : {false, true}) {
    store.emplace(DirGraph::create());
    std::mt19937 rng(11);
    constexpr NodeIndex kNodes = 300;
    for (NodeIndex i = 0; i < kNodes; ++i) add(!one_type && i % 3 == 0 ? "City" : "Person", "n" + std::to_string(i));
    for (int i = 0; i < 900; ++i) {
      const NodeIndex s = rng() % kNodes;
      link(s, i % 30 == 0 ? s : rng() % kNodes, i % 5 == 0 ? "LIKES" : "KNOWS");
    }
    // run() is not used in this test, so the graph has to be set by hand.
    opts.graph = &g;
    // Shared by both walks for every start. A node left marked by one call would be missing from
    // the next one's result.
    VisitedScratch scratch;
    for (Direction d : {Direction::Outgoing, Direction::Incoming, Direction::Both})
      for (std::uint64_t min_hops : {0, 1})
        for (std::uint64_t max_hops : {1, 3})
          for (const char* type : {"KNOWS", "GHOST"})
            for (const NodeElement& target : {node("b", "Person"), node("b")}) {
              SCOPED_TRACE(testing::Message() << "one type " << one_type << ", direction " << int(d) << ", " << min_hops
                                              << ".." << max_hops << " " << type);
              EdgeElement e = edge(type, d);
              e.var_length = std::pair<std::uint64_t, std::uint64_t>{min_hops, max_hops};
              e.needs_path_info = false;
              const HopCount hop(opts, e, target);
              ASSERT_TRUE(hop.breadth_first());
              // In the round with two labels 0 and 30 are City and 1 and 299 are Person, so the
              // starts both fail and pass the Person test. 299 is also the last index.
              for (NodeIndex s : {NodeIndex{0}, NodeIndex{1}, NodeIndex{30}, NodeIndex{299}}) {
                auto expansion = expand_hop(opts, s, e, target, std::nullopt, std::nullopt, scratch);
                ASSERT_TRUE(expansion.ok());
                std::vector<NodeIndex> expanded;
                for (const HopResult& r : *expansion) expanded.push_back(r.node);
                std::vector<NodeIndex> reached;
                auto n = hop.for_each_reached(s, scratch, [&](NodeIndex x) { reached.push_back(x); });
                ASSERT_TRUE(n.ok());
                EXPECT_EQ(*n, reached.size());
                // Compared without sorting: both walks must give the same nodes in the same order.
                EXPECT_EQ(reached, expanded);
              }
            }
  }
  // Paths asked for are not the breadth-first form.
  EdgeElement paths = edge("KNOWS");
  paths.var_length = std::pair<std::uint64_t, std::uint64_t>{1, 2};
  paths.needs_path_info = true;
  const HopCount enumerated(opts, paths, node("b"));
  EXPECT_FALSE(enumerated.breadth_first());
  VisitedScratch scratch;
  // Asked for reached nodes, a hop that lists paths fails instead of giving a partial answer, so
  // callers must check breadth_first() beforehand.
  EXPECT_FALSE(enumerated.for_each_reached(0, scratch, [](NodeIndex) {}).ok());
}

}  // namespace
}  // namespace tessel::matching
