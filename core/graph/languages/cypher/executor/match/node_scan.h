// Node scan: the candidate nodes of one node pattern, filtered by its labels
// and its pushed-down property tests.
//
// Routes, the first that applies: a prebound variable (at most that node);
// nodes named for the variable before the scan (those, tested);
// an In test with no values (nothing); no label (an "id" equality through
// the id index of every type, else every live node, tested); alternative
// labels (the index routes of every label when each has one, else the
// sorted union of their type buckets, tested); one label (an index route:
// the id index, an equality or a range index, else its type bucket, tested,
// stopping after limit + 1 matches under early_stop). Long scans read the clock on their first and every 4096th
// node and fail with the node-scan time-out text, then test the cancel flag.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "datatypes/result.h"
#include "graph/languages/cypher/executor/match/column_reads.h"
#include "graph/languages/cypher/executor/match/pattern_matcher.h"

namespace tessel::cypher::exec {

inline constexpr std::uint64_t kNoScanLimit = ~std::uint64_t{0};

Result<std::vector<NodeIdx>> scan_nodes(const PatternMatcher& matcher, const NodePattern& pattern, bool early_stop,
                                        std::uint64_t limit);

// Whether the node carries the pattern's labels (node_type or one of
// alt_labels, and every extra label).
bool node_has_pattern_labels(const DirGraph& g, NodeIdx node, const NodePattern& pattern);

// The test of one candidate: labels, then the property map. A test whose
// value sits in a typed column cell (or the record's own id or title) is
// decided on that value; a node with a test the cells cannot answer takes
// the full check. One filter per list or chunk: it keeps the columns of the
// last node type it met. REQUIRES: the matcher's graph and parameters and
// the pattern outlive the filter.
// `cell = text` over text rows, byte for byte, as the equality of a
// property map compares two texts.
struct TextEqualsRowTest {
  TextColumnRows cells;
  std::string_view text;
};

// A pattern's integer comparisons and text equalities on one column row:
// -1 when one fails, 1 when every one read and passed, 0 when some cell did
// not read and none failed (the node is then tested whole).
inline int pattern_row_verdict(const std::vector<IntRowTest>& ints, const std::vector<TextEqualsRowTest>& texts,
                               std::uint32_t r) {
  bool all_read = true;
  for (const IntRowTest& t : ints) {
    std::int64_t v = 0;
    if (!t.cells.read(r, v)) {
      all_read = false;
      continue;
    }
    if (*compare_integers(v, t.op, t.bound) != Tri::True) return -1;
  }
  for (const TextEqualsRowTest& t : texts) {
    std::string_view text;
    if (!t.cells.read(r, text)) {
      all_read = false;
      continue;
    }
    if (text != t.text) return -1;
  }
  return all_read ? 1 : 0;
}

class NodePatternFilter {
 public:
  NodePatternFilter(const PatternMatcher& m, const NodePattern& p, bool test_labels);
  NodePatternFilter(const DirGraph& g, const QueryParameters& params, const NodePattern& p, bool test_labels);
  bool operator()(NodeIdx n);
  // The same answer for a node whose store row is known: integer tests on
  // integer cells are decided from the columns without the node's record.
  bool passes(NodeIdx n, const NodeRow& at);
  // The tests as integer row tests over the store of `type`, when every one
  // compares an integer column with an integer (nodes whose cells all read
  // then pass exactly when every test holds); false otherwise.
  bool int_row_tests(std::uint64_t type, std::vector<IntRowTest>& out);
  // The same where a test may also be an order comparison of a float
  // column with a number (float_row_test's tests): a node whose cells all
  // read, none of them a NaN, passes exactly when every test holds.
  // With `members`, a text equality or an IN list of integers or of texts
  // (member_lists) is a member test of its column.
  bool number_row_tests(std::uint64_t type, std::vector<IntRowTest>& ints, std::vector<FloatRowTest>& floats,
                        std::vector<MemberRowTest>* members = nullptr);
  // The same with equalities of a text column with a text as well (a node
  // whose cells all read passes exactly when each integer test holds and
  // each text equals its own, as the equality of conditions compares texts).
  bool row_tests(std::uint64_t type, std::vector<IntRowTest>& ints, std::vector<TextEqualsRowTest>& texts);
  // Whether the node's tests are all answered by its cells.
  bool decides_from_columns(NodeIdx n);

 private:
  // A test of the property against one integer.
  enum class IntOp : std::uint8_t { Equals, Greater, GreaterOrEqual, Less, LessOrEqual };
  struct IntTest {
    IntOp op;
    std::int64_t bound;
  };
  static std::optional<IntTest> int_test_of(const PropertyPredicate& pred);
  // An order comparison (or a range: two of them) with floats other than
  // NaN or integers a double holds exactly, as float tests; empty otherwise.
  static std::vector<std::pair<ComparisonOp, double>> float_tests_of(const PropertyPredicate& pred);
  // A range between two integers, as two integer tests; empty otherwise.
  static std::vector<std::pair<ComparisonOp, std::int64_t>> int_range_of(const PropertyPredicate& pred);
  static bool int_test_passes(const IntTest& t, std::int64_t v);
  static ComparisonOp comparison_of(IntOp op);
  struct Test {
    const PropertyPredicate* pred;
    NodeColumnRead read;
    std::optional<IntTest> int_test;
    const std::string* text_equals = nullptr;  // an equality with this text
    bool text_test = false;                    // STARTS WITH, CONTAINS or ENDS WITH a text
    std::vector<std::pair<ComparisonOp, double>> float_tests;
    // An IN list of numbers and nulls: the integers an integer cell may
    // equal, sorted; of texts and nulls: the texts a text cell may equal.
    std::optional<std::vector<std::int64_t>> int_members;
    std::optional<std::vector<std::string>> text_members;
  };
  static void members_of(const PropertyPredicate& pred, Test& t);
  // The verdict of one test on a raw cell; none when the cell cannot decide.
  static std::optional<bool> raw_verdict(const Test& t, const RawCell& cell);
  const DirGraph& g_;
  const QueryParameters& params_;
  const NodePattern& pattern_;
  bool test_labels_;
  std::vector<Test> tests_;
};

// The pattern's property tests decided for every node of its one label at
// once, when walks expected to reach `reached` nodes of it test a good
// share of them: the type's row map (made now if the reach is long enough)
// places the nodes, whose cells answer the integer and text-equality tests
// a row at a time; every other placed node is tested whole. Null when the
// pattern is not of that shape or the reach is too short to pay.
Result<std::shared_ptr<const NodeVerdicts>> node_test_verdicts(const ExecutionContext& ctx, const DirGraph& g,
                                                               const QueryParameters& params, const NodePattern& p,
                                                               double reached);

// The candidates of a pattern, the property tests possibly left undone: a
// one-label pattern that no other route answers (no anchor or named nodes,
// no further, alternative or secondary labels, no index route, no
// valid-time mask) gives its type's bucket with `tested` false, and the
// caller keeps the nodes a NodePatternFilter(matcher, pattern, false)
// passes, in order: the nodes scan_nodes gives. Other patterns come tested.
// Such a bucket, tests left or none at all, is borrowed when it is one
// level (`borrowed`, valid while the graph is not written; `nodes` is then
// empty).
struct NodeScanCandidates {
  std::vector<NodeIdx> nodes;
  bool tested = true;
  std::optional<std::span<const NodeIdx>> borrowed;
};
Result<NodeScanCandidates> scan_nodes_tests_deferred(const PatternMatcher& matcher, const NodePattern& pattern);

// The nodes of a type, in the type index's order.
Result<std::vector<NodeIdx>> nodes_of_type(const PatternMatcher& matcher, std::string_view type_name);

}  // namespace tessel::cypher::exec
