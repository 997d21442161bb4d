/*
 * Checks how Cypher predicates and expressions are lowered to forms that read one scanned node's
 * properties by slot number, and the rules for running and cutting a scan on the pool. A case is
 * parsed, folded where it is a predicate, lowered, and printed by show, so an expectation is one
 * short string. ScanLowering carries the state between calls: its slots list grows as new
 * properties are met, so numbering depends on what the same object lowered before. A lowered
 * fallback points into its source, which is why the fixture holds the sources for the whole test.
 */
#include "graph/languages/cypher/executor/match/scan_lowering.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "graph/dir_graph/dir_graph.h"
#include "graph/languages/cypher/executor/match/constant_folding.h"
#include "graph/languages/cypher/executor/match/fused_scan_support.h"
#include "graph/languages/cypher/executor/testing.h"
#include "graph/storage/backend/graph_backend.h"
#include "graph/storage/recording/capture_state.h"

namespace tessel::cypher::exec {
namespace {

using testing::parse_expr;
using testing::parse_pred;

// A compact text of a lowered form: slots as #i, literals as their display
// text, every Fallback as "full".
std::string show(const ScanExpr& e) {
  // Text literals print their content and other literals print "lit", so the expected strings
  // cannot tell 30 from 31.
  if (const auto* l = e.as<ScanExpr::Literal>())
    return l->value.as_string() ? "'" + *l->value.as_string() + "'" : "lit";
  if (const auto* s = e.as<ScanExpr::Slot>()) return "#" + std::to_string(s->slot);
  // The operator prints as its enum number: n.b + n.a gives bin0(#0,#1). Reordering the enum
  // therefore changes the expected strings.
  if (const auto* b = e.as<ScanExpr::Binary>())
    return "bin" + std::to_string(static_cast<int>(b->op)) + "(" + show(*b->left) + "," + show(*b->right) + ")";
  if (const auto* n = e.as<ScanExpr::Negate>()) return "neg(" + show(*n->operand) + ")";
  // Any kind not matched above also ends here, so a newly added form would read as a fallback
  // until it gets its own branch.
  return "full";
}

// Connectives recurse through this overload and comparison operands go through the expression one,
// so a fallback shows at the depth where lowering stopped.
std::string show(const ScanPredicate& p) {
  auto two = [](const char* name, const ScanPredicate& l, const ScanPredicate& r) {
    return std::string(name) + "(" + show(l) + "," + show(r) + ")";
  };
  if (const auto* a = p.as<ScanPredicate::And>()) return two("and", *a->left, *a->right);
  if (const auto* o = p.as<ScanPredicate::Or>()) return two("or", *o->left, *o->right);
  if (const auto* x = p.as<ScanPredicate::Xor>()) return two("xor", *x->left, *x->right);
  if (const auto* n = p.as<ScanPredicate::Not>()) return "not(" + show(*n->operand) + ")";
  if (const auto* c = p.as<ScanPredicate::Compare>())
    return "cmp" + std::to_string(static_cast<int>(c->op)) + "(" + show(*c->left) + "," + show(*c->right) + ")";
  // A text test on a slot holds the slot number and the text itself, with no child expressions to
  // recurse into.
  if (const auto* s = p.as<ScanPredicate::SlotCompare>())
    return "slot" + std::to_string(static_cast<int>(s->op)) + "(#" + std::to_string(s->slot) + ",'" + s->text + "')";
  if (const auto* n = p.as<ScanPredicate::IsNull>()) return "null(" + show(*n->operand) + ")";
  if (const auto* n = p.as<ScanPredicate::IsNotNull>()) return "notnull(" + show(*n->operand) + ")";
  // The members of the set are not printed, so the cases pin down the tested side alone.
  if (const auto* in = p.as<ScanPredicate::InSet>()) return "in(" + show(*in->tested) + ")";
  return "full";
}

class ScanLoweringTest : public ::testing::Test {
 protected:
  // Gives $p the text 'a', so that folding can turn the parameter into a literal before lowering.
  void SetUp() override { ctx.parameters.emplace("p", Value("a")); }
  // The folded predicate is kept: a Fallback points into it.
  std::string lower_pred(const std::string& text, ScanLowering& lowering) {
    // Folding comes before lowering, and the result is stored first so that the reference handed
    // to lowering is to the kept object, not to a temporary.
    kept_preds.push_back(fold_constant_predicate(ctx, parse_pred(text)));
    return show(lower_scan_predicate(lowering, kept_preds.back()));
  }
  ExecutionContext ctx;
  // A deque leaves existing elements in place on push_back; a vector could move them and break the
  // pointers held by earlier fallbacks.
  std::deque<Predicate> kept_preds;
  std::deque<Expression> kept_exprs;
};

TEST_F(ScanLoweringTest, PredicatesLowerToSlotsTestsOrWholeFallbacks) {
  // Operators: Equals 0, NotEquals 1, LessThan 2, LessThanEq 3, GreaterThan 4,
  // GreaterThanEq 5, RegexMatch 6 (comparisons); StartsWith 6, EndsWith 7,
  // Contains 8 (text tests).
  struct Case {
    std::string text;
    std::string lowered;
  };
  // With the text on the left, the comparison is mirrored: 'm' < n.name becomes slot4 (greater
  // than) and 'm' >= n.name becomes slot3 (less or equal). A comparison with one operand that
  // lowers keeps its shape around a "full" operand, and a literal counts as such: m.a > 1 gives
  // cmp4(full,lit), while m.a = m.b falls back as a whole.
  const std::vector<Case> cases = {
      {"n.age > 30", "cmp4(#0,lit)"},
      {"n.name = 'x'", "slot0(#0,'x')"},
      {"'x' = n.name", "slot0(#0,'x')"},
      {"'m' < n.name", "slot4(#0,'m')"},
      {"'m' >= n.name", "slot3(#0,'m')"},
      {"n.name <> 'x'", "slot1(#0,'x')"},
      {"n.name =~ 'x.*'", "cmp6(#0,'x.*')"},
      {"n.name STARTS WITH 'a'", "slot6(#0,'a')"},
      {"n.name STARTS WITH $p", "slot6(#0,'a')"},  // the parameter folds to a text
      {"n.name ENDS WITH 'a'", "slot7(#0,'a')"},
      {"n.name CONTAINS 'a'", "slot8(#0,'a')"},
      {"toLower(n.name) STARTS WITH 'a'", "full"},
      {"n.age STARTS WITH 1", "full"},
      {"m.name = 'x'", "cmp0(full,'x')"},
      {"n.a + m.b > 1", "cmp4(bin0(#0,full),lit)"},
      {"m.a + m.b > 1", "cmp4(full,lit)"},
      {"m.a = m.b", "full"},
      {"n.a IS NULL", "null(#0)"},
      {"m.a IS NOT NULL", "full"},
      {"n.a IN [1, 2, 3]", "in(#0)"},
      {"m.a IN [1, 2, 3]", "full"},
      {"n.a IN m.list", "full"},
      {"n:Person", "full"},
      {"NOT n.a > 1", "not(cmp4(#0,lit))"},
      {"m.a > 1 AND m.b > 1", "and(cmp4(full,lit),cmp4(full,lit))"},
      {"m.a = m.b OR m.c = m.d", "or(full,full)"},  // the connective stays
      {"n.a > 1 XOR n.b < 2", "xor(cmp4(#0,lit),cmp2(#1,lit))"},
      {"-n.a > 1", "cmp4(neg(#0),lit)"},
      {"-m.a > 1", "cmp4(full,lit)"},
      {"n.a || 'x' = 'yx'", "cmp0(bin5(#0,'x'),'yx')"},
      {"n.a * 2 - n.b / 3 % 4 > 0", "cmp4(bin1(bin2(#0,lit),bin4(bin3(#1,lit),lit)),lit)"},
  };
  for (const auto& c : cases) {
    // A new lowering for each case makes its slots start at #0.
    ScanLowering lowering{{}, "n", true};
    EXPECT_EQ(lower_pred(c.text, lowering), c.lowered) << c.text;
  }
}

TEST_F(ScanLoweringTest, SlotsAreSharedAndNumberedInLoweringOrder) {
  // One lowering serves the whole test, so later texts reuse the slots given out by earlier ones.
  ScanLowering lowering{{}, "n", true};
  kept_exprs.push_back(parse_expr("n.b + n.a"));
  // n.b is met first and takes slot 0, then n.a takes slot 1.
  EXPECT_EQ(show(lower_scan_expression(lowering, kept_exprs.back())), "bin0(#0,#1)");
  // a and b keep slots 1 and 0 from the expression above; c is new and takes 2. AND groups to the
  // left, hence the nested "and".
  EXPECT_EQ(lower_pred("n.a > 1 AND n.c = 'x' AND n.b < 2", lowering),
            "and(and(cmp4(#1,lit),slot0(#2,'x')),cmp2(#0,lit))");
  EXPECT_EQ(lowering.slots, (std::vector<std::string>{"b", "a", "c"}));
  // A variable named like the node's property does not take a slot.
  kept_exprs.push_back(parse_expr("a"));
  EXPECT_EQ(show(lower_scan_expression(lowering, kept_exprs.back())), "full");
  EXPECT_EQ(lowering.slots.size(), 3u);
}

TEST_F(ScanLoweringTest, DisabledLoweringKeepsEverythingWhole) {
  // The last argument switches lowering off.
  ScanLowering lowering{{}, "n", false};
  // Even the AND is not split here, unlike the enabled case, where a connective stays above its
  // fallbacks.
  EXPECT_EQ(lower_pred("n.a > 1 AND n.name = 'x'", lowering), "full");
  kept_exprs.push_back(parse_expr("n.a"));
  EXPECT_EQ(show(lower_scan_expression(lowering, kept_exprs.back())), "full");
  EXPECT_TRUE(lowering.slots.empty());
}

TEST_F(ScanLoweringTest, CompiledMeansNoFallbackAnywhere) {
  struct Case {
    std::string text;
    // False as soon as one fallback sits anywhere in the lowered tree, even below a connective or
    // inside one operand.
    bool compiled;
  };
  const std::vector<Case> cases = {
      {"n.a > 1 AND n.name STARTS WITH 'x'", true},
      {"n.a + 1 > n.b", true},
      {"n.a + m.b > 1", false},
      {"n.a > 1 OR m.b > 1", false},
      {"NOT n.a IS NULL", true},
      {"n.a IN [1, 2]", true},
      {"n:Person AND n.a > 1", false},
  };
  for (const auto& c : cases) {
    ScanLowering lowering{{}, "n", true};
    kept_preds.push_back(fold_constant_predicate(ctx, parse_pred(c.text)));
    EXPECT_EQ(scan_predicate_is_compiled(lower_scan_predicate(lowering, kept_preds.back())), c.compiled) << c.text;
  }
  // The expression cases share one lowering; slots pile up across them, which does not affect
  // whether a fallback is present.
  ScanLowering lowering{{}, "n", true};
  // A function call falls back even when its argument is a property of the scanned node, as
  // size(n.b) shows.
  for (const auto& [text, compiled] : std::vector<std::pair<std::string, bool>>{
           {"n.a", true}, {"-n.a * 2", true}, {"n.a + size(n.b)", false}, {"toUpper(n.a)", false}}) {
    kept_exprs.push_back(parse_expr(text));
    EXPECT_EQ(scan_expression_is_compiled(lower_scan_expression(lowering, kept_exprs.back())), compiled) << text;
  }
}

// Disk storage and a spatial configuration keep every expression whole and
// the aggregate scan on the calling thread; elsewhere the scan goes to the
// pool when the query allows it, from 5000 candidates, or from 20000 when
// everything compiled.
TEST_F(ScanLoweringTest, DiskAndSpatialGraphsKeepExpressionsWholeAndScansSequential) {
  DirGraph plain = DirGraph::create();
  DirGraph spatial = DirGraph::create();
  // One configured type is enough to turn lowering off for the graph, though it holds no nodes.
  spatial.spatial_configs["Well"] = SpatialConfig{};
  DirGraph disk = DirGraph::create();
  disk.backend = storage::GraphBackend(storage::DiskStorage{});
  // The write-capture layer is looked through: disk storage under it keeps
  // expressions whole, memory storage under it lowers them.
  DirGraph captured_disk = DirGraph::create();
  captured_disk.backend = storage::GraphBackend(storage::DiskStorage{});
  storage::wrap_for_capture(captured_disk.backend);
  DirGraph captured_memory = DirGraph::create();
  storage::wrap_for_capture(captured_memory.backend);
  // Proves that the capture layer is really in place; without it the two captured graphs would
  // just repeat the plain cases.
  ASSERT_NE(captured_disk.backend.recording(), nullptr);
  ASSERT_NE(captured_memory.backend.recording(), nullptr);
  EXPECT_TRUE(scan_lowering_enabled(plain));
  EXPECT_FALSE(scan_lowering_enabled(spatial));
  EXPECT_FALSE(scan_lowering_enabled(disk));
  EXPECT_FALSE(scan_lowering_enabled(captured_disk));
  EXPECT_TRUE(scan_lowering_enabled(captured_memory));

  using fused_scan::aggregate_runs_in_parallel;
  struct Case {
    // Whether the query permits a parallel scan; when false, no candidate count here leads to the
    // pool.
    bool allowed;
    const DirGraph* graph;
    std::size_t candidates;
    bool compiled;
    bool parallel;
  };
  // The plain graph is tried on both sides of each threshold, 4999 and 5000, then 19999 and 20000.
  // The refusals use 1000000 candidates so that the count cannot be the cause.
  const std::vector<Case> cases = {
      {true, &plain, 4999, false, false},          {true, &plain, 5000, false, true},
      {true, &plain, 19999, true, false},          {true, &plain, 20000, true, true},
      {false, &plain, 1000000, false, false},      {true, &spatial, 1000000, false, false},
      {true, &disk, 1000000, false, false},        {true, &captured_disk, 1000000, true, false},
      {true, &captured_memory, 20000, true, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(aggregate_runs_in_parallel(c.allowed, scan_lowering_enabled(*c.graph), c.candidates, c.compiled),
              c.parallel)
        << c.candidates << " case " << (&c - cases.data());

  // About four chunks a worker, none empty.
  using fused_scan::aggregate_chunk_size;
  // 8 workers at four chunks each make 32 chunks: 20000 / 32 = 625, and one candidate more rounds
  // up to 626. Zero workers count as one, so 5000 / 4 = 1250, and 3 candidates round up to a chunk
  // of 1.
  EXPECT_EQ(aggregate_chunk_size(20000, 8), 625u);
  EXPECT_EQ(aggregate_chunk_size(20001, 8), 626u);
  EXPECT_EQ(aggregate_chunk_size(5000, 0), 1250u);
  EXPECT_EQ(aggregate_chunk_size(3, 8), 1u);
}

// A parallel row scan of a few thousand candidates is cut for the pool too
// (it was one chunk below 16384), its chunks covering the list in order.
TEST(ScanChunks, RowScansCutAboutFourChunksAWorker) {
  // Raised to at least 1, matching how aggregate_chunk_size treats a count of zero.
  const std::size_t workers = std::max<std::size_t>(1, current_worker_count());
  for (const std::size_t n : {std::size_t{1}, std::size_t{5000}, std::size_t{16383}, std::size_t{70001}}) {
    std::vector<NodeIdx> nodes(n);
    // Distinct ascending values let the final comparison catch a lost, repeated or reordered node.
    for (std::size_t i = 0; i < n; ++i) nodes[i] = static_cast<NodeIdx>(i);
    const auto chunks = fused_scan::scan_chunks(nodes);
    const std::size_t size = fused_scan::aggregate_chunk_size(n, workers);
    // Division rounded up: with 8 workers, 5000 nodes give a size of 157 and (5000 + 156) / 157 =
    // 32 chunks, the last one shorter.
    EXPECT_EQ(chunks.size(), (n + size - 1) / size) << n;
    std::vector<NodeIdx> joined;
    for (const auto& c : chunks) {
      EXPECT_FALSE(c.empty());
      EXPECT_LE(c.size(), size);
      joined.insert(joined.end(), c.begin(), c.end());
    }
    EXPECT_EQ(joined, nodes) << n;
  }
}

}  // namespace
}  // namespace tessel::cypher::exec
