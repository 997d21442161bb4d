/*
 * Finds the nodes that can match one node pattern. Control takes the first route that answers (a
 * bound variable, a named list, an index, type buckets or a walk over the live nodes) and then
 * tests what that route left unchecked. An index route that cannot serve the pattern gives an
 * empty optional, which sends control on to the next route. NodePatternFilter turns the property
 * map into a list of tests once, then decides a node from raw cells, from stored values, or last
 * by the full property check. It can also hand its tests out as row tests, which
 * node_test_verdicts runs over a whole type to fill two bitmaps.
 */
#include "graph/languages/cypher/executor/match/node_scan.h"

#include <algorithm>
#include <cmath>

#include "graph/dir_graph/labels.h"
#include "graph/languages/cypher/executor/match/column_reads.h"
#include "graph/languages/cypher/executor/match/index_routes.h"
#include "graph/languages/cypher/executor/match/node_rows.h"
#include "graph/languages/cypher/executor/match/property_tests.h"

#include "graph/parallel/deadline_node_scan.h"
#include "graph/parallel/query_deadline.h"
#include "graph/storage/backend/graph_backend.h"
#include "platform/fast_routes.h"

namespace tessel::cypher::exec {
namespace {

// The deadline holds a raw pointer to the matcher's cancel flag, so the matcher has to outlive it.
QueryDeadline deadline_of(const PatternMatcher& m) { return QueryDeadline{m.deadline, m.cancel_flag.get()}; }

// A node must pass all the pattern's property tests, so a single IN over an empty list rules out
// every node and the scan can answer without reading one.
bool has_empty_in(const NodePattern& p) {
  if (!p.properties) return false;
  for (const auto& [name, pred] : *p.properties)
    if (const auto* in = pred.as<PropertyPredicate::In>(); in && in->set.values.empty()) return true;
  return false;
}

// Every live node for which keep(node) holds, in slot order.
template <class Keep>
Result<std::vector<NodeIdx>> scan_all(const PatternMatcher& m, Keep&& keep) {
  const storage::GraphBackend& backend = m.graph->backend;
  const QueryDeadline deadline = deadline_of(m);
  ParallelFailure failure(deadline);
  std::vector<NodeIdx> out;
  out.reserve(storage::backend_node_count(backend));
  std::size_t step = 0;
  // Slots run up to the bound rather than the node count, because dead slots stay in the numbering
  // and are skipped below when they give no record.
  const NodeIdx bound = storage::backend_node_bound(backend);
  for (NodeIdx n = 0; n < bound; ++n) {
    if (storage::backend_node_record(backend, n) == nullptr) continue;
    // step advances for live nodes only, so a stretch of dead slots does not move the check
    // forward: ten slots with three dead make steps 0 to 6.
    Result<void> checked = failure.check_parallel_item(step++, kNodeScanCheck);
    if (!checked.ok()) return std::move(checked).error();
    if (keep(n)) out.push_back(n);
  }
  return out;
}

// With a limit the list is filtered through one filter and stops at the cap; without one the work
// goes to filter_scan_nodes, which gets the matcher's parallel settings. test_labels is true when
// the list is not already known to carry the pattern's labels.
Result<std::vector<NodeIdx>> filter_candidates(const PatternMatcher& m, const NodePattern& p,
                                               const std::vector<NodeIdx>& list, bool test_labels,
                                               std::optional<std::uint64_t> limit) {
  if (limit) {
    const QueryDeadline deadline = deadline_of(m);  // outlives the failure cell that refers to it
    ParallelFailure failure(deadline);
    // kNoScanLimit means no stop, so the cap becomes the list's length, which the matches cannot
    // exceed.
    std::size_t cap = *limit == kNoScanLimit ? list.size() : static_cast<std::size_t>(*limit);
    return filter_scan_nodes_limited(failure, std::span<const NodeIdx>(list), cap,
                                     NodePatternFilter(m, p, test_labels));
  }
  // Estimates the cost of a test from the first candidate alone. The answer is a hint about speed:
  // a later node whose cells cannot decide is still tested in full by the filter.
  auto cost_of = [&] {
    if (!p.properties) return NodeScanCost::NoPredicates;
    NodePatternFilter probe(m, p, test_labels);
    return probe.decides_from_columns(list.front()) ? NodeScanCost::ColumnFastPath : NodeScanCost::FullCheck;
  };
  // The last argument is a factory, not a filter, because a filter keeps changing column state as
  // it reads and must not be shared between chunks.
  return filter_scan_nodes(deadline_of(m), m.parallel, std::span<const NodeIdx>(list), cost_of,
                           [&] { return NodePatternFilter(m, p, test_labels); });
}

}  // namespace

// Makes two bitmaps with one bit per node slot of the map, all zero. The word count rounds up, so
// 64 slots take one word and 65 take two. The map's address is stored without a share in its
// ownership, so the map must outlive any use made through it.
std::shared_ptr<NodeVerdicts> NodeVerdicts::undecided_over(const NodeRowMap& m) {
  auto out = std::make_shared<NodeVerdicts>();
  out->map = &m;
  out->first = m.first;
  out->size = m.rows.size();
  out->decided.assign((out->size + 63) / 64, 0);
  out->passed.assign((out->size + 63) / 64, 0);
  return out;
}

NodePatternFilter::NodePatternFilter(const PatternMatcher& m, const NodePattern& p, bool test_labels)
    : NodePatternFilter(*m.graph, *m.parameters, p, test_labels) {}

NodePatternFilter::NodePatternFilter(const DirGraph& g, const QueryParameters& params, const NodePattern& p,
                                     bool test_labels)
    : g_(g), params_(params), pattern_(p), test_labels_(test_labels) {
  if (p.properties)
    for (const auto& [name, pred] : *p.properties) {
      // Sorts each predicate into the quick forms it allows. One predicate may have several: `x >
      // 3` gets an integer test and a float test, and the kind of the cell picks between them
      // later.
      const auto* equals = pred.as<PropertyPredicate::Equals>();
      const bool text_test = pred.as<PropertyPredicate::StartsWith>() || pred.as<PropertyPredicate::Contains>() ||
                             pred.as<PropertyPredicate::EndsWith>();
      // The test keeps pointers into the pattern (the predicate and the text of an equality),
      // which is why the pattern must stay in place while the filter lives.
      tests_.push_back(Test{&pred, NodeColumnRead(g_, name), int_test_of(pred),
                            equals ? equals->value.as_string() : nullptr, text_test, float_tests_of(pred)});
      members_of(pred, tests_.back());
    }
}

// Leaves both lists unset for anything but IN. An unset list means that raw_verdict cannot use it,
// which differs from a set but empty list, where no cell can match.
void NodePatternFilter::members_of(const PropertyPredicate& pred, Test& t) {
  const auto* in = pred.as<PropertyPredicate::In>();
  if (in == nullptr) return;
  MemberLists lists = member_lists(in->set.values);
  t.int_members = std::move(lists.ints);
  t.text_members = std::move(lists.texts);
}

// Pairs the kind of the cell with a quick test of the same kind. A mismatch gives no verdict
// rather than false: for `x = 3` and a float cell 3.0 there is no float test, so the caller must
// compare the values by the general rules.
std::optional<bool> NodePatternFilter::raw_verdict(const Test& t, const RawCell& cell) {
  if (t.int_test && cell.kind == RawCell::Kind::Int) return int_test_passes(*t.int_test, cell.i);
  // cell.f == cell.f is false only for NaN, which is left to the general comparison.
  if (!t.float_tests.empty() && cell.kind == RawCell::Kind::Float && cell.f == cell.f) {
    // A range has two entries here and both must hold, so the first failure settles the verdict.
    for (const auto& [op, bound] : t.float_tests)
      if (!float_test_passes(FloatRowTest{{}, op, bound}, cell.f)) return false;
    return true;
  }
  if (t.text_equals != nullptr && cell.kind == RawCell::Kind::Text) return cell.text == *t.text_equals;
  // The binary search relies on the list being sorted ascending.
  if (t.int_members && cell.kind == RawCell::Kind::Int)
    return std::binary_search(t.int_members->begin(), t.int_members->end(), cell.i);
  // Comparing through string_view avoids building a string for each cell. The list has to be
  // sorted in this same byte order for the search to find its members.
  if (t.text_members && cell.kind == RawCell::Kind::Text)
    return std::binary_search(t.text_members->begin(), t.text_members->end(), cell.text,
                              [](std::string_view a, std::string_view b) { return a < b; });
  if (t.text_test && cell.kind == RawCell::Kind::Text) {
    if (const auto* p = t.pred->as<PropertyPredicate::StartsWith>()) return cell.text.starts_with(p->text);
    if (const auto* p = t.pred->as<PropertyPredicate::EndsWith>()) return cell.text.ends_with(p->text);
    if (const auto* p = t.pred->as<PropertyPredicate::Contains>()) return cell.text.find(p->text) != std::string::npos;
  }
  return std::nullopt;
}

// Only a bound stored as an integer makes an integer test: `x > 3` does, `x > 3.0` does not.
std::optional<NodePatternFilter::IntTest> NodePatternFilter::int_test_of(const PropertyPredicate& pred) {
  auto with = [](IntOp op, const Value& v) -> std::optional<IntTest> {
    if (const std::int64_t* i = v.as_int()) return IntTest{op, *i};
    return std::nullopt;
  };
  if (const auto* e = pred.as<PropertyPredicate::Equals>()) return with(IntOp::Equals, e->value);
  if (const auto* g = pred.as<PropertyPredicate::GreaterThan>()) return with(IntOp::Greater, g->value);
  if (const auto* g = pred.as<PropertyPredicate::GreaterOrEqual>()) return with(IntOp::GreaterOrEqual, g->value);
  if (const auto* l = pred.as<PropertyPredicate::LessThan>()) return with(IntOp::Less, l->value);
  if (const auto* l = pred.as<PropertyPredicate::LessOrEqual>()) return with(IntOp::LessOrEqual, l->value);
  return std::nullopt;
}

std::vector<std::pair<ComparisonOp, double>> NodePatternFilter::float_tests_of(const PropertyPredicate& pred) {
  // Up to 2^53 a double holds every integer exactly. Beyond it a bound could move:
  // 9007199254740993 would round to 9007199254740992, and the cell 9007199254740992.0 would then
  // fail `x < 9007199254740993`, which it should pass.
  constexpr std::int64_t kExact = std::int64_t{1} << 53;
  std::vector<std::pair<ComparisonOp, double>> out;
  bool usable = true;
  // Takes a float that is not NaN or an integer within the exact range. Any other bound marks the
  // whole predicate as unusable.
  auto with = [&](ComparisonOp op, const Value& v) {
    if (const double* f = v.as_float(); f != nullptr && *f == *f)
      out.emplace_back(op, *f);
    else if (const std::int64_t* i = v.as_int(); i != nullptr && *i >= -kExact && *i <= kExact)
      out.emplace_back(op, static_cast<double>(*i));
    else
      usable = false;
  };
  if (const auto* g = pred.as<PropertyPredicate::GreaterThan>()) with(ComparisonOp::GreaterThan, g->value);
  if (const auto* g = pred.as<PropertyPredicate::GreaterOrEqual>()) with(ComparisonOp::GreaterThanEq, g->value);
  if (const auto* l = pred.as<PropertyPredicate::LessThan>()) with(ComparisonOp::LessThan, l->value);
  if (const auto* l = pred.as<PropertyPredicate::LessOrEqual>()) with(ComparisonOp::LessThanEq, l->value);
  if (const auto* r = pred.as<PropertyPredicate::Range>()) {
    with(r->lower_inclusive ? ComparisonOp::GreaterThanEq : ComparisonOp::GreaterThan, r->lower);
    with(r->upper_inclusive ? ComparisonOp::LessThanEq : ComparisonOp::LessThan, r->upper);
  }
  // One unusable bound drops both halves of a range. Keeping the good half of `1 <= x <= NaN`
  // would let 5.0 pass on the lower bound alone.
  if (!usable) out.clear();
  return out;
}

// Both ends must be integers: `1 <= x < 5` gives the tests >= 1 and < 5, while `1 <= x < 5.5`
// gives none and is left to float_tests_of.
std::vector<std::pair<ComparisonOp, std::int64_t>> NodePatternFilter::int_range_of(const PropertyPredicate& pred) {
  const auto* r = pred.as<PropertyPredicate::Range>();
  if (r == nullptr || r->lower.as_int() == nullptr || r->upper.as_int() == nullptr) return {};
  return {{r->lower_inclusive ? ComparisonOp::GreaterThanEq : ComparisonOp::GreaterThan, *r->lower.as_int()},
          {r->upper_inclusive ? ComparisonOp::LessThanEq : ComparisonOp::LessThan, *r->upper.as_int()}};
}

ComparisonOp NodePatternFilter::comparison_of(IntOp op) {
  switch (op) {
    case IntOp::Equals: return ComparisonOp::Equals;
    case IntOp::Greater: return ComparisonOp::GreaterThan;
    case IntOp::GreaterOrEqual: return ComparisonOp::GreaterThanEq;
    case IntOp::Less: return ComparisonOp::LessThan;
    case IntOp::LessOrEqual: return ComparisonOp::LessThanEq;
  }
  return ComparisonOp::Equals;
}

bool NodePatternFilter::int_test_passes(const IntTest& t, std::int64_t v) {
  switch (t.op) {
    case IntOp::Equals: return v == t.bound;
    case IntOp::Greater: return v > t.bound;
    case IntOp::GreaterOrEqual: return v >= t.bound;
    case IntOp::Less: return v < t.bound;
    case IntOp::LessOrEqual: return v <= t.bound;
  }
  return false;
}

// Tests the node in order of need: it must be live, then carry the labels if they are asked for,
// then pass the property tests. The first failed test rejects the node at once, even when an
// earlier one was undecided.
bool NodePatternFilter::operator()(NodeIdx n) {
  // Reused by the thread's tests: a record is built here only where the
  // storage makes one (the heap's are read in place).
  thread_local storage::NodeRecord scratch;
  const storage::NodeRecord* rec = storage::backend_node_record_into(g_.backend, n, scratch);
  if (rec == nullptr) return false;
  if (test_labels_ && !node_has_pattern_labels(g_, n, pattern_)) return false;
  if (!pattern_.properties) return true;
  bool undecided = false;
  for (Test& t : tests_) {
    // A test that has float bounds only skips the raw cell and is decided on the stored value
    // below.
    if (t.int_test || t.text_equals != nullptr || t.text_test || t.int_members || t.text_members) {
      // An integer cell against an integer bound, or a text cell against a
      // text, decided on the cell.
      if (const std::optional<bool> verdict = raw_verdict(t, t.read.raw(*rec))) {
        if (!*verdict) return false;
        continue;
      }
    }
    // No stored value means that the cells cannot answer this test, not that it fails. The loop
    // goes on because a later test may still reject the node and save the full check.
    std::optional<Value> v = t.read.stored(*rec);
    if (!v) {
      undecided = true;
      continue;
    }
    if (!condition_matches_value(params_, &*v, *t.pred)) return false;
  }
  // The full check covers the whole property map again, so it runs once, at the end, and only when
  // some test stayed undecided.
  return !undecided || node_matches_properties(g_, params_, n, *pattern_.properties);
}

// Answers from the store row alone and hands the node to the full operator as soon as anything is
// missing: no known row, labels to test, an unreadable cell or no verdict. `at` must be the row of
// n itself, since nothing here compares the two.
bool NodePatternFilter::passes(NodeIdx n, const NodeRow& at) {
  if (at.row == kNoNodeRow || test_labels_ || !pattern_.properties) return (*this)(n);
  for (Test& t : tests_) {
    RawCell cell;
    if (!t.read.raw_at(at, cell)) return (*this)(n);
    const std::optional<bool> verdict = raw_verdict(t, cell);
    if (!verdict) return (*this)(n);
    if (!*verdict) return false;
  }
  return true;
}

// All tests must become row tests or the answer is false. On false the vectors may already hold
// the tests converted before the one that failed, so the caller must not use them.
bool NodePatternFilter::row_tests(std::uint64_t type, std::vector<IntRowTest>& ints,
                                  std::vector<TextEqualsRowTest>& texts) {
  // Labels are not part of a column row, so a filter that tests them cannot be expressed this way.
  if (test_labels_) return false;
  for (Test& t : tests_) {
    if (t.text_equals != nullptr) {
      const std::optional<TextColumnRows> cells = t.read.text_rows(type);
      if (!cells) return false;
      // The row test views the predicate's own text and does not copy it, so it may not outlive
      // the pattern.
      texts.push_back(TextEqualsRowTest{*cells, *t.text_equals});
      continue;
    }
    if (!t.int_test) return false;
    const std::optional<IntColumnRows> cells = t.read.int_rows(type);
    // int_rows can also give cells of another kind, and an integer bound says nothing certain
    // about those.
    if (!cells || cells->kind != RawCell::Kind::Int) return false;
    ints.push_back(IntRowTest{*cells, comparison_of(t.int_test->op), t.int_test->bound});
  }
  return true;
}

// Tries the forms of each test in turn: member test when `members` is given, then integer, then
// float. As with row_tests, a false answer can leave the output vectors partly filled.
bool NodePatternFilter::number_row_tests(std::uint64_t type, std::vector<IntRowTest>& ints,
                                         std::vector<FloatRowTest>& floats, std::vector<MemberRowTest>* members) {
  if (test_labels_) return false;
  for (Test& t : tests_) {
    if (members != nullptr && (t.text_equals != nullptr || t.int_members || t.text_members)) {
      // A text equality or an IN list of integers or of texts, on a column
      // of that kind.
      MemberRowTest m;
      if (t.int_members) {
        if (std::optional<IntColumnRows> cells = t.read.int_rows(type); cells && cells->kind == RawCell::Kind::Int) {
          m.int_cells = cells;
          m.ints = *t.int_members;
        }
      } else if (std::optional<TextColumnRows> cells = t.read.text_rows(type)) {
        m.text_cells = cells;
        // A text equality goes in as a set of one text, so equalities and IN lists share one kind
        // of row test.
        m.set_texts(t.text_members ? *t.text_members : std::vector<std::string>{std::string(*t.text_equals)});
      }
      // The column is not of the list's kind, so the rows cannot decide this test and the whole
      // conversion is given up.
      if (!m.int_cells && !m.text_cells) return false;
      members->push_back(std::move(m));
      continue;
    }
    const std::vector<std::pair<ComparisonOp, std::int64_t>> range = int_range_of(*t.pred);
    // An integer test or range whose column does not hold integers falls through to the float
    // form: `x > 3` on a float column becomes > 3.0. `x = 3` has no float form there, so the
    // method returns false.
    if (t.int_test || !range.empty()) {
      const std::optional<IntColumnRows> cells = t.read.int_rows(type);
      if (cells && cells->kind == RawCell::Kind::Int) {
        if (t.int_test) ints.push_back(IntRowTest{*cells, comparison_of(t.int_test->op), t.int_test->bound});
        for (const auto& [op, bound] : range) ints.push_back(IntRowTest{*cells, op, bound});
        continue;
      }
    }
    if (t.float_tests.empty()) return false;
    const std::optional<FloatColumnRows> cells = t.read.float_rows(type);
    if (!cells) return false;
    for (const auto& [op, bound] : t.float_tests) floats.push_back(FloatRowTest{*cells, op, bound});
  }
  return true;
}

// Stricter than number_row_tests: a range or a float bound already makes it answer false, and
// `out` may then hold a part of the tests.
bool NodePatternFilter::int_row_tests(std::uint64_t type, std::vector<IntRowTest>& out) {
  if (test_labels_) return false;
  for (Test& t : tests_) {
    if (!t.int_test) return false;
    const std::optional<IntColumnRows> cells = t.read.int_rows(type);
    if (!cells || cells->kind != RawCell::Kind::Int) return false;
    out.push_back(IntRowTest{*cells, comparison_of(t.int_test->op), t.int_test->bound});
  }
  return true;
}

// Looks at property tests only and ignores labels. A dead node gives false, and a live node of a
// pattern without properties gives true.
bool NodePatternFilter::decides_from_columns(NodeIdx n) {
  storage::NodeRecord scratch;
  const storage::NodeRecord* rec = storage::backend_node_record_into(g_.backend, n, scratch);
  if (rec == nullptr) return false;
  for (Test& t : tests_)
    if (!t.read.stored(*rec)) return false;
  return true;
}

Result<std::shared_ptr<const NodeVerdicts>> node_test_verdicts(const ExecutionContext& ctx, const DirGraph& g,
                                                               const QueryParameters& params, const NodePattern& p,
                                                               double reached) {
  // Walks that reach fewer than a quarter of the type test one node at a
  // time for less than a pass over every node costs.
  constexpr double kReachedShare = 4;
  // The verdicts cover one type's rows and property tests only. A further label, alternative
  // labels or a label given by parameter would need a test that they do not record, so such
  // patterns get null.
  if (!p.node_type || p.alt_labels || !p.label_params.empty() || !p.extra_labels.empty() || !p.properties ||
      p.properties->empty())
    return std::shared_ptr<const NodeVerdicts>();
  // The cap at 1e18 keeps the conversion to an integer in range when the estimated reach is huge
  // or infinite.
  const std::shared_ptr<const NodeRowMap> map =
      TESSEL_TRY(node_rows_for_scan(ctx, g, *p.node_type, static_cast<std::size_t>(std::min(reached, 1e18))));
  // With 1000 rows, a reach of 250 goes on (250 * 4 is not below 1000) and a reach of 249 gives
  // null.
  if (!map || map->rows.empty() || reached * kReachedShare < static_cast<double>(map->rows.size()))
    return std::shared_ptr<const NodeVerdicts>();
  NodePatternFilter filter(g, params, p, false);
  std::vector<IntRowTest> ints;
  std::vector<TextEqualsRowTest> texts;
  // When this is false, ints and texts may be half filled, so the loop reads them only under
  // by_rows.
  const bool by_rows = filter.row_tests(map->type, ints, texts);
  std::shared_ptr<NodeVerdicts> out = NodeVerdicts::undecided_over(*map);
  const std::size_t n = out->size;
  for (std::size_t i = 0; i < n; ++i) {
    // The deadline is read on the first slot and then once every 16384, which keeps its cost small
    // beside the tests.
    if (i % 16384 == 0) TESSEL_TRY(check_deadline(ctx));
    const NodeIdx node = map->first + static_cast<NodeIdx>(i);
    const NodeRow at = map->at(node);
    // A slot without a row keeps both bits clear. Readers must look at `decided` before `passed`,
    // because a clear passed bit alone does not mean that the node failed.
    if (at.row == kNoNodeRow) continue;
    int verdict = 0;
    // verdict is 1 for pass, -1 for fail and 0 for open. It stays 0 when the node has no plain row
    // or a cell did not read, and the filter then decides the node.
    if (by_rows)
      if (const std::uint32_t r = map->plain_row(node); r != kNoNodeRow) verdict = pattern_row_verdict(ints, texts, r);
    if (verdict == 0) verdict = filter.passes(node, at) ? 1 : -1;
    // i >> 6 picks the word and i & 63 the bit: slot 70 is bit 6 of word 1.
    out->decided[i >> 6] |= std::uint64_t{1} << (i & 63);
    if (verdict > 0) out->passed[i >> 6] |= std::uint64_t{1} << (i & 63);
  }
  return std::shared_ptr<const NodeVerdicts>(std::move(out));
}

// Alternative labels take the place of node_type: when they are present, one of them is enough and
// node_type is not looked at. The extra labels must all be there in either case. A node without a
// type in the store fails even if the pattern names no label.
bool node_has_pattern_labels(const DirGraph& g, NodeIdx node, const NodePattern& pattern) {
  if (!storage::backend_node_type(g.backend, node)) return false;
  if (pattern.alt_labels) {
    bool any = false;
    for (const auto& label : *pattern.alt_labels) any = any || node_has_label(g, node, name_key(label));
    if (!any) return false;
  } else if (pattern.node_type && !node_has_label(g, node, name_key(*pattern.node_type))) {
    return false;
  }
  for (const auto& label : pattern.extra_labels)
    if (!node_has_label(g, node, name_key(label))) return false;
  return true;
}

// The nodes whose type is the label, then (ascending with them) the nodes
// carrying it as a secondary label.
Result<std::vector<NodeIdx>> nodes_of_type(const PatternMatcher& matcher, std::string_view type_name) {
  std::vector<NodeIdx> out;
  // An unknown type gives no slice and so an empty list, not an error.
  auto slice = matcher.graph->type_index.nodes_of_type(type_name);
  if (slice) {
    out.reserve(slice->size());
    for (const auto& part : slice->parts()) out.insert(out.end(), part.begin(), part.end());
  }
  if (const auto* carriers = secondary_label_members(*matcher.graph, name_key(type_name))) {
    out.insert(out.end(), carriers->begin(), carriers->end());
    // Sorting merges the two sources into one ascending list, which also puts equal nodes side by
    // side for unique to drop. Without carriers the index's own order is kept.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
  }
  return out;
}

namespace {

// A managed label's nodes by the indexes of its closure's types: each
// type's index candidates (tested against the whole map), kept when they
// carry the pattern's labels, and the label's carriers of any other type
// tested in full (a label left closed while the ontology moved may have
// some). None when the closure gives no types or an index does not answer.
Result<std::optional<std::vector<NodeIdx>>> closure_index_candidates(const PatternMatcher& matcher,
                                                                     const NodePattern& pattern) {
  const DirGraph& g = *matcher.graph;
  const std::vector<std::string_view> names = equality_property_names(*matcher.parameters, *pattern.properties);
  // The probe needs equalities to look up. An empty optional here means "not answered" and sends
  // the caller to its next route, while an empty list would mean "no node matches".
  if (names.empty()) return std::optional<std::vector<NodeIdx>>();
  const std::vector<std::string> keys(names.begin(), names.end());
  auto types = closure_probe_types(g, *pattern.node_type, keys);
  if (!types) return std::optional<std::vector<NodeIdx>>();
  std::vector<NodeIdx> out;
  std::vector<InternedKey> type_keys;
  for (const std::string& t : *types) {
    // One type without an answer gives up the whole route, since the parts already found would
    // silently miss that type's nodes.
    auto part = typed_index_candidates(matcher, t, *pattern.properties);
    if (!part) return std::optional<std::vector<NodeIdx>>();
    type_keys.push_back(name_key(t));
    // The index candidates have passed the property map already, so only the labels are left to
    // test.
    for (NodeIdx n : *part)
      if (node_has_pattern_labels(g, n, pattern)) out.push_back(n);
  }
  fast_routes::taken(fast_routes::Route::HierarchyIndex);
  if (const auto* carriers = secondary_label_members(g, name_key(*pattern.node_type))) {
    const QueryDeadline deadline = deadline_of(matcher);
    ParallelFailure failure(deadline);
    std::size_t step = 0;
    for (NodeIdx n : *carriers) {
      TESSEL_TRY(failure.check_parallel_item(step++, kNodeScanCheck));
      auto type = storage::backend_node_type(g.backend, n);
      // Carriers whose own type was probed are already covered by that type's index answer, so
      // only those of other types need the full test.
      if (!type || std::find(type_keys.begin(), type_keys.end(), *type) != type_keys.end()) continue;
      if (node_has_pattern_labels(g, n, pattern) &&
          node_matches_properties(g, *matcher.parameters, n, *pattern.properties))
        out.push_back(n);
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return std::optional<std::vector<NodeIdx>>(std::move(out));
}

// The valid-time mask is not applied here; scan_nodes does that. early_stop is honoured for named
// candidates and for the bucket of a single label, while other routes return all their matches, so
// the result may be longer than the limit.
Result<std::vector<NodeIdx>> scan_visible_nodes(const PatternMatcher& matcher, const NodePattern& pattern,
                                                bool early_stop, std::uint64_t limit) {
  const DirGraph& g = *matcher.graph;
  // 1. Anchored variable: at most the bound node.
  if (pattern.variable && matcher.prebound) {
    for (const auto& [name, node] : *matcher.prebound) {
      if (name != *pattern.variable) continue;
      if (storage::backend_node_record(g.backend, node) == nullptr) return std::vector<NodeIdx>{};
      // The label test is skipped for a pattern without labels, since the node was just found live
      // and has nothing more to prove.
      if ((pattern.node_type || pattern.alt_labels || !pattern.extra_labels.empty()) &&
          !node_has_pattern_labels(g, node, pattern))
        return std::vector<NodeIdx>{};
      if (pattern.properties && !node_matches_properties(g, *matcher.parameters, node, *pattern.properties))
        return std::vector<NodeIdx>{};
      return std::vector<NodeIdx>{node};
    }
  }
  // 2. A test that no value can pass.
  if (has_empty_in(pattern)) return std::vector<NodeIdx>{};
  // Bucket nodes carry the label they were collected by, so only the extra labels remain to be
  // tested.
  const bool test_labels = !pattern.extra_labels.empty();
  // 3. Nodes named for the variable before the scan: tested in full.
  if (pattern.variable && matcher.named_candidates)
    for (const auto& [name, nodes] : *matcher.named_candidates) {
      if (name != *pattern.variable) continue;
      if (nodes.empty()) return std::vector<NodeIdx>{};
      std::optional<std::uint64_t> stop;
      // Stops one match past the limit: a limit of 10 collects up to 11. kNoScanLimit is the
      // largest value and adding one would wrap it to 0, so it is passed on unchanged.
      if (early_stop) stop = limit == kNoScanLimit ? kNoScanLimit : limit + 1;
      // The labels are tested here because a named list says nothing about which labels its nodes
      // carry.
      return filter_candidates(matcher, pattern, nodes, true, stop);
    }
  auto with_labels = [&](std::vector<NodeIdx> nodes) {
    if (test_labels) std::erase_if(nodes, [&](NodeIdx n) { return !node_has_pattern_labels(g, n, pattern); });
    return nodes;
  };
  // 4. No label: the id index across types, a disk graph's global bundles,
  // else every live node, tested.
  if (!pattern.node_type && !pattern.alt_labels) {
    if (pattern.properties) {
      if (auto found = id_route_candidates(matcher, *pattern.properties)) return with_labels(std::move(*found));
      if (auto found = global_index_candidates(matcher, nullptr, *pattern.properties))
        return with_labels(std::move(*found));
    }
    return scan_all(matcher, [&](NodeIdx n) {
      if (test_labels && !node_has_pattern_labels(g, n, pattern)) return false;
      return !pattern.properties || node_matches_properties(g, *matcher.parameters, n, *pattern.properties);
    });
  }
  // 5. Alternative labels: index routes when every label has one (each
  // label's carriers of other types tested in full), else the union of their
  // buckets.
  std::vector<NodeIdx> bucket;
  if (pattern.alt_labels) {
    if (pattern.properties && !equality_property_names(*matcher.parameters, *pattern.properties).empty()) {
      std::vector<NodeIdx> found;
      std::vector<NodeIdx> carried;
      // Set to false by the first label without an index answer. found and carried are then
      // dropped, and the buckets below start afresh, so no half answer leaks into the result.
      bool answered = true;
      for (const auto& label : *pattern.alt_labels) {
        auto part = typed_index_candidates(matcher, label, *pattern.properties);
        if (!part) {
          answered = false;
          break;
        }
        found.insert(found.end(), part->begin(), part->end());
        // The index knows a type's own nodes, so nodes that carry the label in second place are
        // gathered apart and tested in full later.
        if (const auto* carriers = secondary_label_members(g, name_key(label)))
          carried.insert(carried.end(), carriers->begin(), carriers->end());
      }
      if (answered) {
        found = with_labels(std::move(found));
        if (!carried.empty()) {
          std::sort(carried.begin(), carried.end());
          carried.erase(std::unique(carried.begin(), carried.end()), carried.end());
          std::vector<NodeIdx> more = TESSEL_TRY(filter_candidates(matcher, pattern, carried, true, std::nullopt));
          found.insert(found.end(), more.begin(), more.end());
        }
        // A node may be found under two labels, or both by an index and as a carrier. It must
        // appear once, or it would give duplicate matches.
        std::sort(found.begin(), found.end());
        found.erase(std::unique(found.begin(), found.end()), found.end());
        return found;
      }
    }
    for (const auto& label : *pattern.alt_labels) {
      auto part = nodes_of_type(matcher, label);
      if (!part.ok()) return std::move(part).error();
      bucket.insert(bucket.end(), part->begin(), part->end());
    }
    std::sort(bucket.begin(), bucket.end());
    bucket.erase(std::unique(bucket.begin(), bucket.end()), bucket.end());
  } else {
    // 6. One label: a managed label by its closure's indexes; an index
    // route of the type (a typed index, else a disk graph's global bundle),
    // which knows the type's own nodes only, with the label's other carriers
    // tested in full; else its bucket.
    if (pattern.properties) {
      // This answer already includes the label's carriers and is sorted, so it is returned as it
      // stands.
      if (auto found = TESSEL_TRY(closure_index_candidates(matcher, pattern))) return std::move(*found);
      std::optional<std::vector<NodeIdx>> found =
          typed_index_candidates(matcher, *pattern.node_type, *pattern.properties);
      if (!found) found = global_index_candidates(matcher, &*pattern.node_type, *pattern.properties);
      if (found) {
        std::vector<NodeIdx> out = with_labels(std::move(*found));
        if (const auto* carriers = secondary_label_members(g, name_key(*pattern.node_type))) {
          const std::vector<NodeIdx> members(carriers->begin(), carriers->end());
          std::vector<NodeIdx> more = TESSEL_TRY(filter_candidates(matcher, pattern, members, true, std::nullopt));
          out.insert(out.end(), more.begin(), more.end());
          std::sort(out.begin(), out.end());
          out.erase(std::unique(out.begin(), out.end()), out.end());
        }
        return out;
      }
    }
    auto part = nodes_of_type(matcher, *pattern.node_type);
    if (!part.ok()) return std::move(part).error();
    bucket = std::move(part).value();
  }
  // Leaves before the filter, whose cost probe reads the first node of the list.
  if (bucket.empty()) return bucket;
  // With nothing to test, the whole bucket is returned, even under early_stop.
  if (!pattern.properties && !test_labels) return bucket;
  std::optional<std::uint64_t> stop;
  // Alternative labels leave `stop` unset, so their union is filtered to the end whatever the
  // limit.
  if (early_stop && !pattern.alt_labels) stop = limit == kNoScanLimit ? kNoScanLimit : limit + 1;
  return filter_candidates(matcher, pattern, bucket, test_labels, stop);
}

}  // namespace

Result<std::vector<NodeIdx>> scan_nodes(const PatternMatcher& matcher, const NodePattern& pattern, bool early_stop,
                                        std::uint64_t limit) {
  if (matcher.mask == nullptr) return scan_visible_nodes(matcher, pattern, early_stop, limit);
  // Under a valid-time mask the hidden nodes leave the candidates before any
  // stop counts them.
  std::vector<NodeIdx> nodes = TESSEL_TRY(scan_visible_nodes(matcher, pattern, false, kNoScanLimit));
  const temporal::ValidTimeMask& mask = *matcher.mask;
  std::erase_if(nodes, [&](NodeIdx n) { return !mask.node_visible(n); });
  return nodes;
}

Result<NodeScanCandidates> scan_nodes_tests_deferred(const PatternMatcher& matcher, const NodePattern& pattern) {
  const DirGraph& g = *matcher.graph;
  // The bucket may be handed out untested only if it is exactly the nodes of the label. A
  // secondary carrier, a mask or a further label would make it too small or too large.
  bool bucket_route = matcher.mask == nullptr && pattern.node_type && !pattern.alt_labels &&
                      pattern.extra_labels.empty() && !has_empty_in(pattern) &&
                      !secondary_label_members(g, name_key(*pattern.node_type));
  if (bucket_route && pattern.variable) {
    // A variable that is bound or has named candidates must go through scan_nodes, which starts
    // from those nodes and not from the type.
    if (matcher.prebound)
      for (const auto& entry : *matcher.prebound) bucket_route = bucket_route && entry.first != *pattern.variable;
    if (matcher.named_candidates)
      for (const auto& entry : *matcher.named_candidates)
        bucket_route = bucket_route && entry.first != *pattern.variable;
  }
  if (!bucket_route) return NodeScanCandidates{TESSEL_TRY(scan_nodes(matcher, pattern, false, kNoScanLimit)), true};
  if (!pattern.properties) {
    // Nothing to test: the bucket is the answer, borrowed when it is one level.
    if (auto slice = g.type_index.nodes_of_type(*pattern.node_type); slice && slice->parts().size() == 1) {
      // `tested` keeps its default of true, as there are no property tests left for the caller to
      // run.
      NodeScanCandidates out;
      out.borrowed = slice->parts()[0];
      return out;
    }
    return NodeScanCandidates{TESSEL_TRY(nodes_of_type(matcher, *pattern.node_type)), true};
  }
  // An index answer has the property tests already applied, so it is marked as tested, and the
  // untested bucket is given only after both index routes decline.
  if (auto found = typed_index_candidates(matcher, *pattern.node_type, *pattern.properties))
    return NodeScanCandidates{std::move(*found), true};
  if (auto found = global_index_candidates(matcher, &*pattern.node_type, *pattern.properties))
    return NodeScanCandidates{std::move(*found), true};
  // The tests are the caller's: a one-level bucket is borrowed, not copied.
  if (auto slice = g.type_index.nodes_of_type(*pattern.node_type); slice && slice->parts().size() == 1) {
    NodeScanCandidates out;
    // Tells the caller to run the property tests itself. Without this the default of true would
    // let nodes through unfiltered.
    out.tested = false;
    out.borrowed = slice->parts()[0];
    return out;
  }
  return NodeScanCandidates{TESSEL_TRY(nodes_of_type(matcher, *pattern.node_type)), false};
}

}  // namespace tessel::cypher::exec
