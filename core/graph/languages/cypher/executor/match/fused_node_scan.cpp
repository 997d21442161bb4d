#include "graph/languages/cypher/executor/match/fused_node_scan.h"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <set>
#include <span>
#include <string>

#include "geometry/spatial_relations.h"
#include "graph/languages/cypher/executor/aggregation/group_evaluation.h"
#include "graph/languages/cypher/executor/aggregation/integer_sum.h"
#include "graph/languages/cypher/executor/aggregation/sort_keys.h"
#include "graph/languages/cypher/executor/execution_support.h"
#include "graph/languages/cypher/executor/expression/evaluate.h"
#include "graph/languages/cypher/executor/expression/spatial_operand.h"
#include "graph/languages/cypher/executor/helpers.h"
#include "graph/languages/cypher/executor/match/column_group_scan.h"
#include "graph/languages/cypher/executor/match/column_reads.h"
#include "graph/languages/cypher/executor/match/constant_folding.h"
#include "graph/languages/cypher/executor/match/dir_graph_reader.h"
#include "graph/languages/cypher/executor/match/exists_route.h"
#include "graph/languages/cypher/executor/match/node_rows.h"
#include "graph/languages/cypher/executor/match/node_scan.h"
#include "graph/languages/cypher/executor/match/vector_threshold_filter.h"
#include "graph/languages/cypher/executor/pipeline/clauses.h"
#include "graph/languages/cypher/executor/pipeline/row_set.h"
#include "graph/languages/cypher/executor/scalar_functions/function_id.h"
#include "graph/languages/cypher/executor/scalar_functions/unicode_text.h"
#include "graph/languages/cypher/planner/tree_walks.h"
#include "graph/parallel/parallel_routines.h"
#include "graph/parallel/query_pool.h"
#include "graph/storage/backend/graph_backend.h"
#include "platform/fast_routes.h"

namespace tessel::cypher::exec {
namespace {

using E = Expression;

// Scans from this many candidates on run in chunks on the query worker pool.
constexpr std::size_t kParallelScanNodes = 5000;
// A top-k whose keys are all plain property reads of columns judges most
// nodes from one cell, a few nanoseconds each: below this many candidates
// it ends on the calling thread before the pool's hand-over would pay.
constexpr std::size_t kParallelColumnTopKNodes = 1 << 18;
constexpr std::uint64_t kAggregateCheckEvery = 4096;
constexpr std::uint64_t kTopKCheckEvery = 10000;

Result<void> check_deadline_and_cancel(const ExecutionContext& ctx) { return check_deadline(ctx); }

using KeptRows = std::vector<std::pair<std::vector<Value>, std::uint64_t>>;

// Each chunk builds a table of its own and merges it into the whole: below
// this many candidates that costs more than the chunk's share of the scan.
constexpr std::size_t kMinScanChunkNodes = 16384;

// About four chunks per query worker, none smaller than kMinScanChunkNodes
// (a scan of fewer candidates is one chunk, run on the calling thread).
std::size_t scan_chunk_size(std::size_t candidates) {
  const std::size_t threads = std::max<std::size_t>(1, current_worker_count());
  return std::max(kMinScanChunkNodes, (candidates + 4 * threads - 1) / (4 * threads));
}

// The candidates cut into the chunks a parallel scan hands the pool, in order.
std::vector<std::span<const NodeIdx>> scan_chunks(std::span<const NodeIdx> candidates) {
  const std::size_t chunk = scan_chunk_size(candidates.size());
  std::vector<std::span<const NodeIdx>> chunks;
  for (std::size_t from = 0; from < candidates.size(); from += chunk)
    chunks.push_back(candidates.subspan(from, std::min(chunk, candidates.size() - from)));
  return chunks;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The function a call names (its id as the parser resolved it, or looked up
// for a call built elsewhere); Unknown for a DISTINCT call, which no scalar
// route below reads.
FunctionId scalar_function_of(const E::FunctionCall& f) {
  if (f.distinct) return FunctionId::Unknown;
  const auto id = static_cast<FunctionId>(f.function_id);
  return id == FunctionId::Unresolved ? resolve_function_id(lower_ascii(f.name)) : id;
}

enum class CaseMapping : std::uint8_t { None, Lower, Upper };

// The case mapping of an ASCII text, byte by byte as toLower and toUpper map
// it (the root locale pairs the ASCII letters and leaves every other ASCII
// byte); false, with `out` unspecified, for a text with any other byte.
bool ascii_case_map(std::string_view text, CaseMapping mapping, std::string& out) {
  out.resize(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x80) return false;
    unsigned char c = b;
    if (mapping == CaseMapping::Upper && b >= 'a' && b <= 'z') c = static_cast<unsigned char>(b - ('a' - 'A'));
    if (mapping == CaseMapping::Lower && b >= 'A' && b <= 'Z') c = static_cast<unsigned char>(b + ('a' - 'A'));
    out[i] = static_cast<char>(c);
  }
  return true;
}

bool is_ascii_text(std::string_view text) {
  std::uint64_t seen = 0;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, text.data() + i, sizeof word);
    seen |= word;
  }
  for (; i < text.size(); ++i) seen |= static_cast<unsigned char>(text[i]);
  return (seen & 0x8080'8080'8080'8080ULL) == 0;
}

// Whether the case mapping of the ASCII `text` equals `pattern`.
bool ascii_mapped_equals(std::string_view text, std::string_view pattern, CaseMapping mapping) {
  if (text.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (mapping == CaseMapping::Upper && c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - ('a' - 'A'));
    if (mapping == CaseMapping::Lower && c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c + ('a' - 'A'));
    if (c != static_cast<unsigned char>(pattern[i])) return false;
  }
  return true;
}

// A text test of the scanned node's text that its raw cell decides:
// `s STARTS WITH | ENDS WITH | CONTAINS | = 'literal'`, s being n.x,
// toLower(n.x) or toUpper(n.x).
struct RawTextTest {
  enum class Test : std::uint8_t { StartsWith, EndsWith, Contains, Equals };
  Test test = Test::Equals;
  CaseMapping mapping = CaseMapping::None;
  const E::PropertyAccess* subject = nullptr;
  NodeColumnRead* read = nullptr;  // the subject's column read, once resolved
  std::string_view pattern;        // the literal's text, kept by the predicate
};

// The test's verdict on a text; none when the text cannot decide it (a text
// outside ASCII under a case mapping: the case functions map it in full).
std::optional<Tri> decide_text_test(const RawTextTest& t, std::string_view text, std::string& scratch) {
  if (t.mapping != CaseMapping::None) {
    // A prefix or a suffix compares mapped byte by byte; the rest map the
    // text first.
    const bool at_start = t.test == RawTextTest::Test::StartsWith;
    if (at_start || t.test == RawTextTest::Test::EndsWith) {
      if (!is_ascii_text(text)) return std::nullopt;
      if (text.size() < t.pattern.size()) return Tri::False;
      const std::size_t from = at_start ? 0 : text.size() - t.pattern.size();
      return tri_of(ascii_mapped_equals(text.substr(from, t.pattern.size()), t.pattern, t.mapping));
    }
    if (!ascii_case_map(text, t.mapping, scratch)) return std::nullopt;
    text = scratch;
  }
  switch (t.test) {
    case RawTextTest::Test::StartsWith: return tri_of(text.starts_with(t.pattern));
    case RawTextTest::Test::EndsWith: return tri_of(text.ends_with(t.pattern));
    case RawTextTest::Test::Contains: return tri_of(text.find(t.pattern) != std::string_view::npos);
    case RawTextTest::Test::Equals: return tri_of(text == t.pattern);  // two texts are equal byte for byte
  }
  return std::nullopt;
}

// A text test over the text cells of one store, by row.
struct TextRowTest {
  TextColumnRows cells;
  RawTextTest test;
};

// An argument of an aggregate computed from the scanned node's raw cell:
// size(n.x) of a text, abs(n.a + k) (also n.a - k and abs(n.a)) of an
// integer. A cell of another kind, or a result the general route would
// refuse (an overflow), takes the general route, which gives its value or
// its error.
struct RawArgument {
  enum class Kind : std::uint8_t { None, TextSize, AbsOffset };
  Kind kind = Kind::None;
  const E::PropertyAccess* subject = nullptr;
  std::int64_t offset = 0;
};

// Evaluation against the scanned node: a property of the node is read from
// its type's typed columns (NodeColumnRead, one per property access met); a
// comparison of such a property with an integer literal is decided on the
// Int64 cell; a comparison of two operands compares them directly;
// everything else is evaluated in full against the row template.
struct ScanEvaluator {
  const ExecutionContext& ctx;
  const DirGraphReader& reader;
  const std::string& node_var;
  std::deque<std::pair<const E::PropertyAccess*, NodeColumnRead>> reads;  // stable: callers keep pointers

  NodeColumnRead& read_of(const E::PropertyAccess& p) {
    for (auto& [access, read] : reads)
      if (access == &p) return read;
    return reads.emplace_back(&p, NodeColumnRead(reader.dir_graph(), p.property)).second;
  }
  const E::PropertyAccess* scanned_property(const Expression& e) const {
    const auto* p = e.as<E::PropertyAccess>();
    return p && p->variable == node_var ? p : nullptr;
  }
  // The record of the node last asked for, looked up once for all its reads;
  // a heap graph (neither a fork nor a disk graph) is asked directly.
  std::optional<NodeIdx> record_node;
  const storage::NodeRecord* record = nullptr;
  bool heap_known = false;
  const storage::HeapGraph* heap = nullptr;

  // Where the node at hand's cells are, when the scan knows it without the
  // node's record (set by place()).
  std::optional<NodeIdx> placed_node;
  NodeRow placed;
  void place(NodeIdx node, const NodeRow& at) {
    placed_node = node;
    placed = at;
  }

  // The scanned node's property as a raw cell, or Kind::None.
  RawCell raw(const E::PropertyAccess& p, NodeIdx node) { return raw(read_of(p), node); }
  RawCell raw(NodeColumnRead& read, NodeIdx node) {
    if (placed_node == node) {
      RawCell out;
      if (read.raw_at(placed, out)) return out;
    }
    if (record_node != node) {
      if (!heap_known) {
        heap_known = true;
        const storage::GraphBackend& inner = reader.dir_graph().backend.innermost();
        if (inner.forked() == nullptr && inner.disk() == nullptr) heap = &inner.heap().graph;
      }
      record = heap ? heap->node(node) : storage::backend_node_record(reader.dir_graph().backend, node);
      record_node = node;
    }
    if (record == nullptr) return {};
    return read.raw(*record);
  }
  Result<Value> value(const Expression& e, const BindingRow& row) {
    if (const auto* p = scanned_property(e)) return read_of(*p).read(row.nodes[0].second);
    return evaluate_expression(ctx, e, row);
  }
  // `contains(shape, point(n.a, n.b))` as a condition, the shape a parameter
  // or a literal text: the shape is resolved once per scan and the point
  // read from the two raw number cells. None when the condition, the shape
  // or a cell is of another kind (the row is then evaluated in full).
  struct ShapeContains {
    const E::FunctionCall* call = nullptr;
    const E::PropertyAccess* lat = nullptr;
    const E::PropertyAccess* lon = nullptr;
  };
  // The condition last looked at and what it was recognised as (none when
  // it is of another shape), so a scan compares the names once.
  const Predicate::Comparison* contains_condition = nullptr;
  std::optional<ShapeContains> contains_parts;
  const E::FunctionCall* contains_call = nullptr;  // the call `contains_shape` was resolved for
  SpatialOperand contains_shape;
  std::optional<ShapeContains> recognise_shape_contains(const Predicate::Comparison& c) const {
    if (c.op != ComparisonOp::NotEquals) return std::nullopt;
    const auto* rhs = c.right->as<E::Literal>();
    if (rhs == nullptr || rhs->value.as_bool() == nullptr || *rhs->value.as_bool()) return std::nullopt;
    const auto* call = c.left->as<E::FunctionCall>();
    if (call == nullptr || call->name != "contains" || call->args.size() != 2) return std::nullopt;
    const auto* at = call->args[1].as<E::FunctionCall>();
    if (at == nullptr || at->name != "point" || at->args.size() != 2) return std::nullopt;
    const E::PropertyAccess* lat = scanned_property(at->args[0]);
    const E::PropertyAccess* lon = scanned_property(at->args[1]);
    if (lat == nullptr || lon == nullptr) return std::nullopt;
    const Expression& shape = call->args[0];
    const auto* text = shape.as<E::Literal>();
    if (shape.as<E::Parameter>() == nullptr && (text == nullptr || text->value.as_string() == nullptr))
      return std::nullopt;
    return ShapeContains{call, lat, lon};
  }
  std::optional<Tri> constant_shape_contains(const Predicate::Comparison& c, const BindingRow& row) {
    if (contains_condition != &c) {
      contains_condition = &c;
      contains_parts = recognise_shape_contains(c);
    }
    if (!contains_parts) return std::nullopt;
    const E::FunctionCall* call = contains_parts->call;
    const Expression& shape = call->args[0];
    if (contains_call != call) {
      auto operand = spatial_operand(ctx, shape, row, true);
      if (!operand.ok()) return std::nullopt;
      contains_shape = std::move(operand).value();
      contains_call = call;
    }
    if (contains_shape.kind != SpatialOperand::Kind::Geometry) return std::nullopt;
    const auto number = [](const RawCell& cell) -> std::optional<double> {
      if (cell.kind == RawCell::Kind::Float) return cell.f;
      if (cell.kind == RawCell::Kind::Int) return static_cast<double>(cell.i);
      return std::nullopt;
    };
    const NodeIdx node = row.nodes[0].second;
    const std::optional<double> lat = number(raw(*contains_parts->lat, node));
    if (!lat) return std::nullopt;
    const std::optional<double> lon = number(raw(*contains_parts->lon, node));
    if (!lon) return std::nullopt;
    const geo::Coord at_point{*lon, *lat};
    const SharedGeometry& g = contains_shape.geometry;
    if (g.box && !geo::box_holds(*g.box, at_point)) return Tri::False;
    return geo::point_in_geometry(*g.geometry, at_point.x, at_point.y) ? Tri::True : Tri::False;
  }
  // The text subject n.x, toLower(n.x) or toUpper(n.x), or null.
  const E::PropertyAccess* text_subject(const Expression& e, CaseMapping& mapping) const {
    mapping = CaseMapping::None;
    if (const E::PropertyAccess* p = scanned_property(e)) return p;
    const auto* f = e.as<E::FunctionCall>();
    if (f == nullptr || f->args.size() != 1) return nullptr;
    const FunctionId id = scalar_function_of(*f);
    if (id != FunctionId::ToLower && id != FunctionId::ToUpper) return nullptr;
    mapping = id == FunctionId::ToLower ? CaseMapping::Lower : CaseMapping::Upper;
    return scanned_property(f->args[0]);
  }
  std::optional<RawTextTest> recognise_text_test(const Predicate& pred) const {
    RawTextTest out;
    const Expression* subject = nullptr;
    const Expression* pattern = nullptr;
    if (const auto* t = pred.as<Predicate::StartsWith>()) {
      out.test = RawTextTest::Test::StartsWith;
      subject = &*t->expr, pattern = &*t->pattern;
    } else if (const auto* t = pred.as<Predicate::EndsWith>()) {
      out.test = RawTextTest::Test::EndsWith;
      subject = &*t->expr, pattern = &*t->pattern;
    } else if (const auto* t = pred.as<Predicate::Contains>()) {
      out.test = RawTextTest::Test::Contains;
      subject = &*t->expr, pattern = &*t->pattern;
    } else if (const auto* c = pred.as<Predicate::Comparison>();
               c != nullptr && c->op == ComparisonOp::Equals && c->operand_of == BooleanOperand::None) {
      out.test = RawTextTest::Test::Equals;
      subject = &*c->left, pattern = &*c->right;
    } else {
      return std::nullopt;
    }
    const auto* lit = pattern->as<E::Literal>();
    const std::string* text = lit != nullptr ? lit->value.as_string() : nullptr;
    if (text == nullptr) return std::nullopt;
    out.pattern = *text;
    out.subject = text_subject(*subject, out.mapping);
    if (out.subject == nullptr) return std::nullopt;
    return out;
  }
  // The text tests met so far, by condition, and what each was recognised
  // as (none: another shape).
  std::vector<std::pair<const Predicate*, std::optional<RawTextTest>>> text_tests;
  std::string mapped_text;  // reused: the case-mapped text of the node at hand
  // The verdict of a text test on the node's text cell; none when the
  // condition is of another shape or the cell cannot decide it (not a text,
  // or a text outside ASCII under a case mapping): the general route then
  // evaluates it.
  std::optional<Tri> raw_text_test(const Predicate& pred, NodeIdx node) {
    const RawTextTest* t = nullptr;
    for (const auto& [p, recognised] : text_tests)
      if (p == &pred) {
        if (!recognised) return std::nullopt;
        t = &*recognised;
        break;
      }
    if (t == nullptr) {
      auto& added = text_tests.emplace_back(&pred, recognise_text_test(pred));
      if (!added.second) return std::nullopt;
      fast_routes::taken(fast_routes::Route::ColumnTextTests);
      added.second->read = &read_of(*added.second->subject);
      t = &*added.second;
    }
    const RawCell cell = raw(*t->read, node);
    if (cell.kind != RawCell::Kind::Text) return std::nullopt;
    return decide_text_test(*t, cell.text, mapped_text);
  }
  RawArgument recognise_argument(const Expression& e) const {
    const auto* f = e.as<E::FunctionCall>();
    if (f == nullptr || f->args.size() != 1) return {};
    const FunctionId id = scalar_function_of(*f);
    const Expression& arg = f->args[0];
    if (id == FunctionId::Size) {
      const E::PropertyAccess* p = scanned_property(arg);
      return p ? RawArgument{RawArgument::Kind::TextSize, p, 0} : RawArgument{};
    }
    if (id != FunctionId::Abs) return {};
    if (const E::PropertyAccess* p = scanned_property(arg)) return RawArgument{RawArgument::Kind::AbsOffset, p, 0};
    auto int_literal = [](const Expression& x) -> const std::int64_t* {
      const auto* lit = x.as<E::Literal>();
      return lit ? lit->value.as_int() : nullptr;
    };
    if (const auto* sub = arg.as<E::Subtract>()) {
      const E::PropertyAccess* p = scanned_property(*sub->left);
      const std::int64_t* k = int_literal(*sub->right);
      if (p && k && *k != std::numeric_limits<std::int64_t>::min())
        return RawArgument{RawArgument::Kind::AbsOffset, p, -*k};
    }
    if (const auto* add = arg.as<E::Add>()) {
      const E::PropertyAccess* p = scanned_property(*add->left);
      const std::int64_t* k = int_literal(*add->right);
      if (!p || !k) {
        p = scanned_property(*add->right);
        k = int_literal(*add->left);
      }
      if (p && k) return RawArgument{RawArgument::Kind::AbsOffset, p, *k};
    }
    return {};
  }
  // The argument's value as an integer cell, from the node's raw cell;
  // false when the general route must evaluate it.
  bool raw_argument(const RawArgument& a, NodeColumnRead& read, NodeIdx node, RawCell& out) {
    const RawCell cell = raw(read, node);
    if (a.kind == RawArgument::Kind::TextSize) {
      if (cell.kind != RawCell::Kind::Text) return false;
      out.kind = RawCell::Kind::Int;
      out.i = static_cast<std::int64_t>(utf8_length(cell.text));
      return true;
    }
    if (cell.kind != RawCell::Kind::Int) return false;
    std::int64_t v = 0;
    if (__builtin_add_overflow(cell.i, a.offset, &v) || v == std::numeric_limits<std::int64_t>::min()) return false;
    out.kind = RawCell::Kind::Int;
    out.i = v < 0 ? -v : v;
    return true;
  }
  // `COUNT { (n)-[:T]->(:L) } op k`, k an integer literal: the count read
  // from the node's adjacency, which may stop once it passes k (past k every
  // comparison with k is decided). The conditions met so far, by
  // comparison, with what each was prepared as (none: another shape).
  std::vector<std::pair<const Predicate::Comparison*, std::optional<ScanHopCount>>> hop_counts;
  Result<std::optional<Tri>> hop_count_test(const Predicate::Comparison& c, const BindingRow& row) {
    std::optional<ScanHopCount>* prepared = nullptr;
    for (auto& [condition, hop] : hop_counts)
      if (condition == &c) {
        prepared = &hop;
        break;
      }
    if (prepared == nullptr) {
      std::optional<ScanHopCount> hop;
      const auto* lit = c.right->as<E::Literal>();
      if (lit != nullptr && lit->value.as_int() != nullptr && c.left->as<E::CountSubquery>() != nullptr &&
          c.operand_of == BooleanOperand::None && compare_integers(0, c.op, 0))
        hop = prepare_scan_hop_count(ctx, *c.left, row);
      prepared = &hop_counts.emplace_back(&c, std::move(hop)).second;
    }
    if (!*prepared) return std::optional<Tri>();
    const std::int64_t k = *c.right->as<E::Literal>()->value.as_int();
    const std::uint64_t stop_at = k < 0 ? 0 : static_cast<std::uint64_t>(k) + 1;
    const std::uint64_t n = TESSEL_TRY(scan_hop_count(ctx, **prepared, row.nodes[0].second, stop_at));
    return compare_integers(static_cast<std::int64_t>(n), c.op, k);
  }
  Result<Tri> test(const Predicate& pred, const BindingRow& row) {
    switch (pred.kind()) {
      case PredKind::StartsWith:
      case PredKind::EndsWith:
      case PredKind::Contains:
        if (auto t = raw_text_test(pred, row.nodes[0].second)) return *t;
        return evaluate_predicate(ctx, pred, row);
      default: break;
    }
    if (const auto* c = pred.as<Predicate::Comparison>()) {
      // An operand of AND, OR, XOR or NOT must be a boolean or null: the
      // full rules check it and refuse anything else.
      if (c->operand_of != BooleanOperand::None) return evaluate_predicate(ctx, pred, row);
      if (auto inside = constant_shape_contains(*c, row)) return *inside;
      if (const auto* p = scanned_property(*c->left))
        if (const auto* lit = c->right->as<E::Literal>())
          if (const std::int64_t* i = lit->value.as_int())
            if (const RawCell cell = raw(*p, row.nodes[0].second); cell.kind == RawCell::Kind::Int)
              if (auto t = compare_integers(cell.i, c->op, *i)) return *t;
      if (c->op == ComparisonOp::Equals && c->right->as<E::Literal>() != nullptr)
        if (auto t = raw_text_test(pred, row.nodes[0].second)) return *t;
      if (c->left->kind() == ExprKind::CountSubquery)
        if (const std::optional<Tri> t = TESSEL_TRY(hop_count_test(*c, row))) return *t;
      Value l = TESSEL_TRY(value(*c->left, row));
      Value r = TESSEL_TRY(value(*c->right, row));
      return evaluate_comparison(l, c->op, r);
    }
    if (const auto* a = pred.as<Predicate::And>()) {
      const Tri l = TESSEL_TRY(test(*a->left, row));
      if (l == Tri::False) return Tri::False;
      const Tri r = TESSEL_TRY(test(*a->right, row));
      return tri_and(l, r);
    }
    return evaluate_predicate(ctx, pred, row);
  }
  // The scan's WHERE: a vector score compared with a number is scored from
  // its store directly; a row the comparison cannot judge takes the whole
  // condition.
  Result<Tri> test_where(const Predicate& where, const std::optional<VectorThresholdFilter>& threshold,
                         const BindingRow& row) {
    if (threshold) switch (vector_score_threshold_verdict(ctx, *threshold, row)) {
        case RowVerdict::Fail: return Tri::False;
        case RowVerdict::Pass: return threshold->residual ? test(*threshold->residual, row) : Tri::True;
        case RowVerdict::Undecided: break;
      }
    return test(where, row);
  }
};

const DirGraphReader* reader_of(const ExecutionContext& ctx) { return dynamic_cast<const DirGraphReader*>(ctx.graph); }

// The store rows of the scanned type's nodes, when the scan is long enough
// and the graph keeps them (null otherwise: every node reads its record).
Result<std::shared_ptr<const NodeRowMap>> scan_row_map(const ExecutionContext& ctx, const DirGraphReader& reader,
                                                       const NodePattern& pattern, std::size_t candidates) {
  if (!pattern.node_type || pattern.alt_labels) return std::shared_ptr<const NodeRowMap>();
  return node_rows_for_scan(ctx, reader.dir_graph(), *pattern.node_type, candidates);
}

const NodePattern* first_node(const std::vector<Pattern>& patterns) {
  if (patterns.empty() || patterns[0].elements.empty()) return nullptr;
  return patterns[0].elements[0].node();
}

Value value_of_raw(const RawCell& cell) {
  switch (cell.kind) {
    case RawCell::Kind::Int: return Value(cell.i);
    case RawCell::Kind::UniqueId: return Value(UniqueId{static_cast<std::uint32_t>(cell.i)});
    case RawCell::Kind::Float: return Value(cell.f);
    case RawCell::Kind::Text: return Value(std::string(cell.text));
    case RawCell::Kind::None: break;
  }
  return Value();
}

// The scanned properties among expressions: entry i is expression i when it
// reads a property of the scanned node, else null.
std::vector<const E::PropertyAccess*> scanned_properties(const ScanEvaluator& eval,
                                                         const std::vector<Expression>& exprs) {
  std::vector<const E::PropertyAccess*> out;
  out.reserve(exprs.size());
  for (const Expression& e : exprs) out.push_back(eval.scanned_property(e));
  return out;
}

// The scanned property a key reads when the key is a case mapping, trim or
// reversal of it alone: a function of the text only, so one text always
// gives one key.
const E::PropertyAccess* text_mapping_subject(const ScanEvaluator& eval, const Expression& key) {
  const auto* f = key.as<E::FunctionCall>();
  if (f == nullptr || f->distinct || f->args.size() != 1) return nullptr;
  std::string name = f->name;
  for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  static const std::set<std::string> kTextMappings = {"toupper", "tolower", "touppercase", "tolowercase",
                                                      "trim",    "ltrim",   "rtrim",       "reverse"};
  if (!kTextMappings.contains(name)) return nullptr;
  return eval.scanned_property(f->args[0]);
}

// The column reads of the scanned properties (null where entry i is not one).
std::vector<NodeColumnRead*> column_reads_of(ScanEvaluator& eval, const std::vector<const E::PropertyAccess*>& props) {
  std::vector<NodeColumnRead*> out;
  out.reserve(props.size());
  for (const E::PropertyAccess* p : props) out.push_back(p ? &eval.read_of(*p) : nullptr);
  return out;
}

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
  std::optional<Value> min, max;
  std::unique_ptr<absl::flat_hash_set<Value, ValueHash, ValueEq>> distinct_values;
};

std::uint64_t magnitude(std::int64_t v) {
  const auto u = static_cast<std::uint64_t>(v);
  return v < 0 ? ~u + 1 : u;
}

// Whether `n` integer terms, each at most `bound` in size, add up to the
// same double in any order: every partial sum is then an integer of at most
// 2^53 in size, which a double holds exactly.
bool integer_terms_add_exactly(std::uint64_t n, std::uint64_t bound) {
  constexpr std::uint64_t kExact = std::uint64_t{1} << 53;
  return bound == 0 || (bound <= kExact && n <= kExact / bound);
}

void accumulate(AggState& s, Value value, bool distinct) {
  if (value.is_null()) return;
  if (distinct) {
    if (!s.distinct_values) s.distinct_values = std::make_unique<absl::flat_hash_set<Value, ValueHash, ValueEq>>();
    s.distinct_values->insert(std::move(value));
    return;
  }
  s.count += 1;
  if (const std::int64_t* i = value.as_int()) {
    s.numeric_count += 1;
    s.float_sum += static_cast<double>(*i);
    s.integer_sum.add(*i);
    s.int_bound |= magnitude(*i);
  } else if (const double* d = value.as_float()) {
    s.numeric_count += 1;
    s.float_sum += *d;
    s.all_integers = false;
    s.float_terms = true;
  } else if (value.tag() == ValueTag::UniqueId) {
    s.numeric_count += 1;
    s.float_sum += static_cast<double>(std::get<UniqueId>(value.data()).value);
    s.all_integers = false;
    s.int_bound |= std::get<UniqueId>(value.data()).value;
  }
  if (!s.min || compare_values_total(value, *s.min) == std::weak_ordering::less) s.min = value;
  if (!s.max || compare_values_total(value, *s.max) == std::weak_ordering::greater) s.max = std::move(value);
}

// accumulate() of a number or a text read raw, building a value only for
// what needs one (min, max and distinct).
void accumulate_raw(AggState& s, const RawCell& cell, AggKind kind, bool distinct) {
  if (distinct || kind == AggKind::Min || kind == AggKind::Max) {
    accumulate(s, value_of_raw(cell), distinct);
    return;
  }
  s.count += 1;
  if (cell.kind == RawCell::Kind::Int) {
    s.numeric_count += 1;
    s.float_sum += static_cast<double>(cell.i);
    s.integer_sum.add(cell.i);
    s.int_bound |= magnitude(cell.i);
  } else if (cell.kind == RawCell::Kind::UniqueId) {
    s.numeric_count += 1;
    s.float_sum += static_cast<double>(cell.i);
    s.all_integers = false;
    s.int_bound |= magnitude(cell.i);
  } else if (cell.kind == RawCell::Kind::Float) {
    s.numeric_count += 1;
    s.float_sum += cell.f;
    s.all_integers = false;
    s.float_terms = true;
  }
}

// Folds in the state of rows that come after `into`'s. False when the float
// sum may differ in its last bits from one walk over all the rows in order
// (both sides summed floats, or integers too large to add exactly).
bool merge(AggState& into, AggState& from) {
  const bool in_order =
      into.numeric_count == 0 || from.numeric_count == 0 ||
      (!into.float_terms && !from.float_terms &&
       integer_terms_add_exactly(into.numeric_count + from.numeric_count, into.int_bound | from.int_bound));
  into.count += from.count;
  into.numeric_count += from.numeric_count;
  into.all_integers = into.all_integers && from.all_integers;
  into.float_sum += from.float_sum;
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
bool sums_floats(const AggItem& item) {
  return !item.distinct && (item.kind == AggKind::Sum || item.kind == AggKind::Avg);
}

Result<Value> result_of(const AggItem& item, const AggState& s) {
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

struct Group {
  std::vector<Value> keys;
  NodeIdx first = 0;
  std::vector<AggState> states;
};

struct GroupTable {
  std::vector<Group> groups;
  absl::flat_hash_map<std::vector<Value>, std::size_t, ValueListHash, ValueListEq> index;
  // False when some sum was folded together from parts whose float sums may
  // differ in their last bits from a walk in order: the scan is then taken
  // again in order.
  bool sums_in_order = true;
};

struct AggregatePlan {
  std::string node_var;
  std::vector<Expression> keys;
  std::vector<AggItem> aggregates;
  std::optional<Predicate> where;
  std::optional<VectorThresholdFilter> threshold;  // reads `where`
};

// Appends a raw group key cell's kind and bytes; false for a cell that must
// go through values (none, or a NaN, which groups by the value rules).
bool append_raw_key(std::string& out, const RawCell& cell) {
  auto append_word = [&](std::uint64_t w) { out.append(reinterpret_cast<const char*>(&w), sizeof w); };
  switch (cell.kind) {
    case RawCell::Kind::Int:
    case RawCell::Kind::UniqueId:
      out.push_back(cell.kind == RawCell::Kind::Int ? 'i' : 'u');
      append_word(static_cast<std::uint64_t>(cell.i));
      return true;
    case RawCell::Kind::Float: {
      if (std::isnan(cell.f)) return false;
      std::uint64_t bits = 0;
      std::memcpy(&bits, &cell.f, sizeof bits);
      out.push_back('f');
      append_word(bits);
      return true;
    }
    case RawCell::Kind::Text:
      out.push_back('t');
      append_word(cell.text.size());
      out.append(cell.text);
      return true;
    case RawCell::Kind::None: break;
  }
  return false;
}

// The candidates of the scanned pattern. When `untested` is set, the nodes
// are its type's bucket and each must still pass the pattern's property
// tests (a NodePatternFilter per chunk): the one walk over the nodes then
// tests and reads them together.
struct ScanCandidates {
  std::vector<NodeIdx> owned;
  std::optional<std::span<const NodeIdx>> borrowed;  // a type bucket, valid while the graph is read
  std::optional<PatternMatcher> matcher;
  const NodePattern* untested = nullptr;

  std::span<const NodeIdx> nodes() const { return borrowed ? *borrowed : std::span<const NodeIdx>(owned); }
  std::optional<NodePatternFilter> filter() const {
    if (untested == nullptr) return std::nullopt;
    return NodePatternFilter(*matcher, *untested, false);
  }
};

Result<ScanCandidates> scan_candidates(const ExecutionContext& ctx, const NodePattern& pattern) {
  ScanCandidates out;
  Pattern single;
  single.elements.emplace_back(pattern);
  if (pattern_has_row_dependent_tests(single)) {
    out.owned = TESSEL_TRY(collect_node_pattern_candidates(ctx, pattern));
    return out;
  }
  const DirGraph* g = dir_graph_of(ctx);
  TESSEL_CHECK(g != nullptr, "a node scan needs a graph-backed reader");
  out.matcher.emplace(new_pattern_matcher(ctx, *g, std::nullopt));
  NodeScanCandidates found = TESSEL_TRY(scan_nodes_tests_deferred(*out.matcher, pattern));
  out.owned = std::move(found.nodes);
  out.borrowed = found.borrowed;
  if (!found.tested) out.untested = &pattern;
  return out;
}

// The WHERE as integer row tests over the store of `type`: a conjunction of
// comparisons of an integer column of the scanned node with an integer
// literal, which ScanEvaluator::test decides on the integer cells alone.
// Counts the column routes of a scan's tests decided from the cells by row.
void count_row_tests(std::size_t integer_tests, std::size_t text_tests) {
  if (integer_tests != 0) fast_routes::taken(fast_routes::Route::ColumnNumericTests);
  if (text_tests != 0) fast_routes::taken(fast_routes::Route::ColumnTextTests);
}

bool where_int_row_tests(ScanEvaluator& eval, const Predicate& where, std::uint64_t type,
                         std::vector<IntRowTest>& out) {
  if (const auto* a = where.as<Predicate::And>())
    return where_int_row_tests(eval, *a->left, type, out) && where_int_row_tests(eval, *a->right, type, out);
  const auto* c = where.as<Predicate::Comparison>();
  if (c == nullptr) return false;
  const E::PropertyAccess* p = eval.scanned_property(*c->left);
  const auto* lit = c->right->as<E::Literal>();
  const std::int64_t* bound = lit != nullptr ? lit->value.as_int() : nullptr;
  if (p == nullptr || bound == nullptr || !compare_integers(0, c->op, 0)) return false;
  const std::optional<IntColumnRows> cells = eval.read_of(*p).int_rows(type);
  if (!cells || cells->kind != RawCell::Kind::Int) return false;
  out.push_back(IntRowTest{*cells, c->op, *bound});
  return true;
}

// The integer tests of one column row: -1 when one fails (a conjunct that
// fails rejects the node whatever the others read), 1 when every one read
// and passed, 0 when some cell did not read and none failed.
int int_row_verdict(const std::vector<IntRowTest>& tests, std::uint32_t row) {
  bool all_read = true;
  for (const IntRowTest& t : tests) {
    std::int64_t v = 0;
    if (!t.cells.read(row, v)) {
      all_read = false;
      continue;
    }
    if (*compare_integers(v, t.op, t.bound) != Tri::True) return -1;
  }
  return all_read ? 1 : 0;
}

// The WHERE as row tests over the store of `type`: a conjunction of the
// integer comparisons of where_int_row_tests and of text tests of the
// scanned node's text columns, which ScanEvaluator::test decides on the
// cells alone.
bool where_row_tests(ScanEvaluator& eval, const Predicate& where, std::uint64_t type, std::vector<IntRowTest>& ints,
                     std::vector<TextRowTest>& texts) {
  if (const auto* a = where.as<Predicate::And>())
    return where_row_tests(eval, *a->left, type, ints, texts) && where_row_tests(eval, *a->right, type, ints, texts);
  if (where_int_row_tests(eval, where, type, ints)) return true;
  std::optional<RawTextTest> t = eval.recognise_text_test(where);
  if (!t) return false;
  const std::optional<TextColumnRows> cells = eval.read_of(*t->subject).text_rows(type);
  if (!cells) return false;
  texts.push_back(TextRowTest{*cells, *t});
  return true;
}

// The verdict of where_row_tests's tests on one column row: -1 when one
// fails, 1 when every one read and passed, 0 when some cell did not read and
// none failed. `scratch` holds a text mapped for a test.
int where_row_verdict(const std::vector<IntRowTest>& ints, const std::vector<TextRowTest>& texts, std::uint32_t row,
                      std::string& scratch) {
  const int by_ints = int_row_verdict(ints, row);
  if (by_ints < 0) return -1;
  bool all_read = by_ints > 0;
  for (const TextRowTest& t : texts) {
    std::string_view text;
    std::optional<Tri> verdict;
    if (t.cells.read(row, text)) verdict = decide_text_test(t.test, text, scratch);
    if (!verdict) {
      all_read = false;
      continue;
    }
    if (*verdict != Tri::True) return -1;
  }
  return all_read ? 1 : 0;
}

// The groups of `nodes`. With `by_blocks`, nodes the one-lane shape fits
// are judged a block at a time (BlockGroupScan); the table then says whether
// its sums equal those of a walk in order.
Result<GroupTable> scan_chunk(const ExecutionContext& ctx, const AggregatePlan& plan, const ScanCandidates& cands,
                              const NodeRowMap* rows, std::span<const NodeIdx> nodes, bool by_blocks) {
  GroupTable table;
  std::optional<NodePatternFilter> filter = cands.filter();
  BindingRow row;
  row.nodes.emplace_back(plan.node_var, 0);
  const DirGraphReader* reader = reader_of(ctx);
  TESSEL_CHECK(reader != nullptr, "a node scan needs a graph-backed reader");
  ScanEvaluator eval{ctx, *reader, plan.node_var, {}};
  // Keys and arguments that are properties of the scanned node are read as
  // raw cells; a node whose cells all answer finds its group by their bytes
  // and adds to its sums without building a value.
  const std::vector<const E::PropertyAccess*> key_props = scanned_properties(eval, plan.keys);
  const bool raw_keys =
      std::all_of(key_props.begin(), key_props.end(), [](const E::PropertyAccess* p) { return p != nullptr; });
  std::vector<const E::PropertyAccess*> arg_props;
  for (const AggItem& a : plan.aggregates)
    arg_props.push_back(a.every_node ? nullptr : eval.scanned_property(a.argument));
  const std::vector<NodeColumnRead*> key_reads = column_reads_of(eval, key_props);
  const std::vector<NodeColumnRead*> arg_reads = column_reads_of(eval, arg_props);
  // Arguments such as size(n.name) or abs(n.age - 50), computed from the
  // node's cell.
  std::vector<RawArgument> arg_routes(plan.aggregates.size());
  std::vector<NodeColumnRead*> arg_route_reads(plan.aggregates.size(), nullptr);
  for (std::size_t a = 0; a < plan.aggregates.size(); ++a)
    if (!plan.aggregates[a].every_node && arg_props[a] == nullptr) {
      arg_routes[a] = eval.recognise_argument(plan.aggregates[a].argument);
      if (arg_routes[a].kind != RawArgument::Kind::None) arg_route_reads[a] = &eval.read_of(*arg_routes[a].subject);
    }
  // One key that maps a scanned text alone, such as toUpper(n.city): its
  // group is found by the cell's text, the key evaluated once per text.
  NodeColumnRead* text_key_read = nullptr;
  if (!raw_keys && plan.keys.size() == 1)
    if (const E::PropertyAccess* p = text_mapping_subject(eval, plan.keys[0])) text_key_read = &eval.read_of(*p);
  absl::flat_hash_map<std::string, std::size_t> mapped_groups;
  absl::flat_hash_map<std::string, std::size_t> raw_groups;
  absl::flat_hash_map<std::string, std::size_t> text_groups;
  absl::flat_hash_map<std::int64_t, std::size_t> int_groups, id_groups;
  std::string raw_key;
  std::vector<RawCell> key_cells(plan.keys.size());
  std::vector<Value> keys(plan.keys.size());
  auto group_of = [&](NodeIdx node) {
    if (auto it = table.index.find(keys); it != table.index.end()) return it->second;
    const std::size_t g = table.groups.size();
    table.index.emplace(keys, g);
    table.groups.push_back(Group{keys, node, std::vector<AggState>(plan.aggregates.size())});
    return g;
  };
  // With the rows known, the tests integer comparisons, at most one key
  // (an integer or text column) and every aggregate a count of the nodes or
  // a count, sum or average of an integer column, a node whose cells all
  // read is tested, grouped and added from its column cells alone; any
  // other node takes the general path below.
  std::vector<IntRowTest> lane_tests;
  std::optional<IntColumnRows> lane_int_key;
  std::optional<TextColumnRows> lane_text_key;
  std::vector<std::optional<IntColumnRows>> lane_args(plan.aggregates.size());
  bool lane = rows != nullptr && !plan.threshold && key_props.size() <= 1 && raw_keys;
  if (lane && filter) lane = filter->int_row_tests(rows->type, lane_tests);
  if (lane && plan.where) lane = where_int_row_tests(eval, *plan.where, rows->type, lane_tests);
  if (lane && key_props.size() == 1) {
    lane_int_key = key_reads[0]->int_rows(rows->type);
    if (!lane_int_key) lane_text_key = key_reads[0]->text_rows(rows->type);
    lane = lane_int_key || lane_text_key;
  }
  for (std::size_t a = 0; a < plan.aggregates.size() && lane; ++a) {
    const AggItem& item = plan.aggregates[a];
    if (item.distinct || item.kind == AggKind::Min || item.kind == AggKind::Max) {
      lane = false;
    } else if (!(item.every_node && item.kind == AggKind::Count)) {
      lane_args[a] = arg_reads[a] ? arg_reads[a]->int_rows(rows->type) : std::nullopt;
      lane = lane_args[a] && lane_args[a]->kind == RawCell::Kind::Int;
    }
  }
  std::vector<std::int64_t> lane_values(plan.aggregates.size());
  const NodeRowMap no_rows;
  const NodeRowMap& row_map = rows ? *rows : no_rows;
  // Otherwise, with the rows known and the WHERE integer comparisons and
  // text tests of the scanned node's columns, a node's WHERE is decided from
  // its row's cells where they answer: -1 fails, 1 passes, 0 takes the full
  // test. A conjunct that fails rejects the node whatever the others read.
  std::vector<IntRowTest> where_ints;
  std::vector<TextRowTest> where_texts;
  const bool where_by_rows = !lane && rows != nullptr && plan.where && !plan.threshold &&
                             where_row_tests(eval, *plan.where, rows->type, where_ints, where_texts);
  if (lane) count_row_tests(lane_tests.size(), 0);
  if (where_by_rows) count_row_tests(where_ints.size(), where_texts.size());
  std::string row_text;
  auto where_verdict = [&](NodeIdx node) -> int {
    const std::uint32_t r = row_map.plain_row(node);
    if (r == kNoNodeRow) return 0;
    return where_row_verdict(where_ints, where_texts, r, row_text);
  };
  // The node's lane verdict: -1 rejected by a test, 1 added, 0 take the
  // general path (a cell did not read; nothing was changed).
  auto by_rows = [&](NodeIdx node) -> int {
    const std::uint32_t r = row_map.plain_row(node);
    if (r == kNoNodeRow) return 0;
    if (const int ints = int_row_verdict(lane_tests, r); ints <= 0) return ints;
    std::int64_t int_key = 0;
    std::string_view text_key;
    if (lane_int_key && !lane_int_key->read(r, int_key)) return 0;
    if (lane_text_key && !lane_text_key->read(r, text_key)) return 0;
    for (std::size_t a = 0; a < lane_args.size(); ++a)
      if (lane_args[a] && !lane_args[a]->read(r, lane_values[a])) return 0;
    std::size_t group = 0;
    if (lane_text_key) {
      if (auto it = text_groups.find(absl::string_view(text_key.data(), text_key.size())); it != text_groups.end()) {
        group = it->second;
      } else {
        keys[0] = Value(std::string(text_key));
        group = group_of(node);
        text_groups.emplace(std::string(text_key), group);
      }
    } else if (lane_int_key) {
      auto& groups = lane_int_key->kind == RawCell::Kind::Int ? int_groups : id_groups;
      if (auto it = groups.find(int_key); it != groups.end()) {
        group = it->second;
      } else {
        keys[0] = lane_int_key->kind == RawCell::Kind::Int ? Value(int_key)
                                                           : Value(UniqueId{static_cast<std::uint32_t>(int_key)});
        group = group_of(node);
        groups.emplace(int_key, group);
      }
    } else {
      group = group_of(node);
    }
    std::vector<AggState>& states = table.groups[group].states;
    for (std::size_t a = 0; a < lane_args.size(); ++a) {
      AggState& st = states[a];
      st.count += 1;
      if (!lane_args[a]) continue;
      st.numeric_count += 1;
      st.float_sum += static_cast<double>(lane_values[a]);
      st.integer_sum.add(lane_values[a]);
    }
    return 1;
  };
  // A node the lanes do not answer: its tests, its group and its
  // aggregates through the full rules.
  auto visit = [&](NodeIdx node) -> Result<void> {
    const NodeRow at = rows ? rows->at(node) : NodeRow{};
    if (filter && !filter->passes(node, at)) return {};
    eval.place(node, at);
    row.nodes[0].second = node;
    if (plan.where) {
      const int verdict = where_by_rows ? where_verdict(node) : 0;
      if (verdict < 0) return {};
      if (verdict == 0) {
        const Tri t = TESSEL_TRY(eval.test_where(*plan.where, plan.threshold, row));
        if (t != Tri::True) return {};
      }
    }
    std::optional<std::size_t> group;
    if (raw_keys && key_props.size() == 1) {
      // One key: the group of its text or integer, without a key built.
      const RawCell cell = eval.raw(*key_reads[0], node);
      if (cell.kind == RawCell::Kind::Text) {
        if (auto it = text_groups.find(absl::string_view(cell.text.data(), cell.text.size()));
            it != text_groups.end()) {
          group = it->second;
        } else {
          keys[0] = value_of_raw(cell);
          group = group_of(node);
          text_groups.emplace(std::string(cell.text), *group);
        }
      } else if (cell.kind == RawCell::Kind::Int || cell.kind == RawCell::Kind::UniqueId) {
        auto& groups = cell.kind == RawCell::Kind::Int ? int_groups : id_groups;
        if (auto it = groups.find(cell.i); it != groups.end()) {
          group = it->second;
        } else {
          keys[0] = value_of_raw(cell);
          group = group_of(node);
          groups.emplace(cell.i, *group);
        }
      }
    } else if (raw_keys) {
      raw_key.clear();
      bool answered = true;
      for (std::size_t k = 0; k < key_props.size() && answered; ++k) {
        key_cells[k] = eval.raw(*key_reads[k], node);
        answered = append_raw_key(raw_key, key_cells[k]);
      }
      if (answered) {
        if (auto it = raw_groups.find(raw_key); it != raw_groups.end()) {
          group = it->second;
        } else {
          for (std::size_t k = 0; k < keys.size(); ++k) keys[k] = value_of_raw(key_cells[k]);
          group = group_of(node);
          raw_groups.emplace(raw_key, *group);
        }
      }
    }
    if (text_key_read != nullptr) {
      const RawCell cell = eval.raw(*text_key_read, node);
      if (cell.kind == RawCell::Kind::Text) {
        const absl::string_view text(cell.text.data(), cell.text.size());
        if (auto it = mapped_groups.find(text); it != mapped_groups.end()) {
          group = it->second;
        } else {
          keys[0] = TESSEL_TRY(eval.value(plan.keys[0], row));
          group = group_of(node);
          mapped_groups.emplace(std::string(text), *group);
        }
      }
    }
    if (!group) {
      for (std::size_t k = 0; k < plan.keys.size(); ++k) keys[k] = TESSEL_TRY(eval.value(plan.keys[k], row));
      group = group_of(node);
    }
    std::vector<AggState>& states = table.groups[*group].states;
    for (std::size_t a = 0; a < plan.aggregates.size(); ++a) {
      const AggItem& item = plan.aggregates[a];
      if (item.every_node && item.kind == AggKind::Count && !item.distinct) {
        states[a].count += 1;
        continue;
      }
      if (arg_reads[a] != nullptr) {
        const RawCell cell = eval.raw(*arg_reads[a], node);
        if (cell.kind != RawCell::Kind::None) {
          accumulate_raw(states[a], cell, item.kind, item.distinct);
          continue;
        }
      }
      if (arg_route_reads[a] != nullptr)
        if (RawCell cell; eval.raw_argument(arg_routes[a], *arg_route_reads[a], node, cell)) {
          accumulate_raw(states[a], cell, item.kind, item.distinct);
          continue;
        }
      Value arg = item.every_node ? Value(true) : TESSEL_TRY(eval.value(item.argument, row));
      accumulate(states[a], std::move(arg), item.distinct);
    }
    return {};
  };
  if (lane && by_blocks) {
    fast_routes::taken(fast_routes::Route::BlockGroupScan);
    BlockGroupColumns columns;
    columns.tests = lane_tests;
    columns.int_key = lane_int_key;
    columns.text_key = lane_text_key;
    columns.args = lane_args;
    BlockGroupScan scan(columns, row_map);
    auto open_group = [&](const RawCell& key, NodeIdx node) -> Result<std::uint32_t> {
      if (!keys.empty()) keys[0] = value_of_raw(key);
      return static_cast<std::uint32_t>(group_of(node));
    };
    TESSEL_TRY(scan.run(ctx, nodes, open_group, visit));
    // The block sums join each group's state as the sum of rows taken
    // after its own.
    for (std::size_t g = 0; g < table.groups.size(); ++g) {
      const std::uint64_t added = scan.group_rows(static_cast<std::uint32_t>(g));
      if (added == 0) continue;
      std::vector<AggState>& states = table.groups[g].states;
      for (std::size_t a = 0; a < states.size(); ++a) {
        if (!lane_args[a]) {
          states[a].count += added;
          continue;
        }
        const std::int64_t sum = scan.group_sum(static_cast<std::uint32_t>(g), a);
        AggState part;
        part.count = added;
        part.numeric_count = added;
        part.integer_sum.add(sum);
        part.float_sum = static_cast<double>(sum);
        part.int_bound = scan.value_bound();
        const bool exact = integer_terms_add_exactly(added, part.int_bound);
        const bool in_order = merge(states[a], part);
        if (!(exact && in_order) && sums_floats(plan.aggregates[a])) table.sums_in_order = false;
      }
    }
    return table;
  }
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (i % kAggregateCheckEvery == 0) TESSEL_TRY(check_deadline_and_cancel(ctx));
    const NodeIdx node = nodes[i];
    if (lane)
      if (const int verdict = by_rows(node); verdict != 0) continue;
    TESSEL_TRY(visit(node));
  }
  return table;
}

// The candidates a full top-k heap checks at once against its worst row.
constexpr std::size_t kScreenBlock = 256;

// 1 when a < b, else 0, in plain integer steps that compile to vector code
// on any x86-64 (a direct 64-bit compare needs newer instructions): the sign
// of a - b, corrected where the subtraction overflows.
inline std::uint8_t less_bit(std::int64_t a, std::int64_t b) {
  const auto x = static_cast<std::uint64_t>(a);
  const auto y = static_cast<std::uint64_t>(b);
  const std::uint64_t d = x - y;
  return static_cast<std::uint8_t>((d ^ ((x ^ y) & (d ^ x))) >> 63);
}
// 1 when v may beat or tie the worst first key kept.
template <bool Ascending>
std::uint8_t may_enter_bit(std::int64_t v, std::int64_t worst) {
  return static_cast<std::uint8_t>((Ascending ? less_bit(worst, v) : less_bit(v, worst)) ^ 1u);
}

// Asks for the cell at `row` ahead of its read.
void prefetch_row(const IntColumnRows& cells, std::uint32_t row) {
  if (row >= cells.rows || row >= cells.data_len) return;
  if (cells.kind == RawCell::Kind::Int)
    __builtin_prefetch(static_cast<const std::int64_t*>(cells.data) + row);
  else
    __builtin_prefetch(static_cast<const std::uint32_t*>(cells.data) + row);
}

// A block of candidates checked against the worst first sort key a full
// heap keeps, before any of them is looked at alone: one pass without
// branches over the block's rows marks each node whose first key may beat or
// tie it, or whose cell the arrays cannot answer (a null or removed row, a
// node the row map does not place). An unmarked node loses to the worst row
// kept on its first key.
class FirstKeyScreen {
 public:
  // REQUIRES: the cells hold at least one readable row.
  FirstKeyScreen(const IntColumnRows& cells, const NodeRowMap& map)
      : cells_(cells),
        map_(map),
        readable_(static_cast<std::uint32_t>(std::min<std::size_t>({cells.rows, cells.nulls_len, cells.data_len}))) {}

  // marks[j] is nonzero for nodes[j] marked. The nodes' rows: from the
  // returned row on, one a node, or else rows[j] (kNoNodeRow: not placed).
  std::optional<std::uint32_t> mark(std::span<const NodeIdx> nodes, std::int64_t worst, bool ascending,
                                    std::uint8_t* marks, std::uint32_t* rows) const {
    if (cells_.kind == RawCell::Kind::Int) return mark_typed<std::int64_t>(nodes, worst, ascending, marks, rows);
    return mark_typed<std::uint32_t>(nodes, worst, ascending, marks, rows);
  }

 private:
  // Rows row .. row + n - 1, every one readable; `removed` null when none
  // of them is flagged.
  template <typename Cell, bool Ascending>
  static void mark_run(const Cell* data, const std::uint8_t* nulls, const std::uint8_t* removed, std::uint32_t row,
                       std::size_t n, std::int64_t worst, std::uint8_t* marks) {
    const Cell* values = data + row;
    const std::uint8_t* null_flags = nulls + row;
    for (std::size_t j = 0; j < n; ++j) {
      const auto v = static_cast<std::int64_t>(values[j]);
      marks[j] = static_cast<std::uint8_t>(null_flags[j] | may_enter_bit<Ascending>(v, worst));
    }
    if (removed != nullptr)
      for (std::size_t j = 0; j < n; ++j) marks[j] |= removed[row + j];
  }
  template <typename Cell, bool Ascending>
  void mark_rows(const Cell* data, const std::uint32_t* rows, std::size_t n, std::int64_t worst,
                 std::uint8_t* marks) const {
    const std::uint8_t* nulls = cells_.nulls;
    const std::uint8_t* removed = cells_.removed;
    const std::size_t removed_len = cells_.removed_len;
    for (std::size_t j = 0; j < n; ++j) {
      const std::uint32_t r = rows[j];
      const bool placed = r < readable_;
      const std::uint32_t at = placed ? r : 0;
      const auto v = static_cast<std::int64_t>(data[at]);
      const std::uint8_t gone = at < removed_len ? removed[at] : 0;
      marks[j] = static_cast<std::uint8_t>(static_cast<std::uint8_t>(!placed) | nulls[at] | gone |
                                           may_enter_bit<Ascending>(v, worst));
    }
  }
  template <typename Cell>
  std::optional<std::uint32_t> mark_typed(std::span<const NodeIdx> nodes, std::int64_t worst, bool ascending,
                                          std::uint8_t* marks, std::uint32_t* rows) const {
    const Cell* data = static_cast<const Cell*>(cells_.data);
    const std::size_t n = nodes.size();
    const NodeIdx first = nodes[0];
    // Nodes that follow one another at rows that follow one another: the
    // rows are read as one run.
    if (map_.consecutive && first >= map_.first && std::size_t{first - map_.first} + n <= map_.rows.size() &&
        std::size_t{nodes[n - 1]} == std::size_t{first} + n - 1) {
      std::uint32_t off = 0;  // nonzero when some node breaks the run
      for (std::size_t j = 0; j < n; ++j) off |= nodes[j] ^ (first + static_cast<std::uint32_t>(j));
      const std::size_t row = std::size_t{map_.first_row} + (first - map_.first);
      if (off == 0 && row + n <= readable_ && (cells_.removed_len <= row || cells_.removed_len >= row + n)) {
        const std::uint8_t* removed = cells_.removed_len >= row + n ? cells_.removed : nullptr;
        const auto at = static_cast<std::uint32_t>(row);
        if (ascending)
          mark_run<Cell, true>(data, cells_.nulls, removed, at, n, worst, marks);
        else
          mark_run<Cell, false>(data, cells_.nulls, removed, at, n, worst, marks);
        return at;
      }
    }
    for (std::size_t j = 0; j < n; ++j) rows[j] = map_.plain_row(nodes[j]);
    if (ascending)
      mark_rows<Cell, true>(data, rows, n, worst, marks);
    else
      mark_rows<Cell, false>(data, rows, n, worst, marks);
    return std::nullopt;
  }

  const IntColumnRows& cells_;
  const NodeRowMap& map_;
  std::uint32_t readable_ = 0;
};

// ---- rows of a filtered scan ---------------------------------------------------

// The nodes of one chunk of a scan that pass the pattern's tests and the
// WHERE, in order. A WHERE that fails to evaluate on a node ends the chunk:
// the error is kept beside the nodes before it, so that the scan reports the
// first error in scan order whichever chunk finished first.
struct ScanKeptNodes {
  std::vector<NodeIdx> nodes;
  std::optional<GraphError> error;
};

Result<ScanKeptNodes> keep_scanned_nodes(const ExecutionContext& ctx, const ScanCandidates& cands,
                                         const NodeRowMap* rows, const std::string& node_var, const Predicate* where,
                                         std::span<const NodeIdx> nodes) {
  ScanKeptNodes out;
  std::optional<NodePatternFilter> filter = cands.filter();
  const DirGraphReader* reader = reader_of(ctx);
  TESSEL_CHECK(reader != nullptr, "a node scan needs a graph-backed reader");
  ScanEvaluator eval{ctx, *reader, node_var, {}};
  BindingRow row;
  row.nodes.emplace_back(node_var, 0);
  // With the rows known, the pattern's integer tests and the WHERE's integer
  // and text tests of the node's columns are decided from the row's cells
  // where they read: -1 fails, 1 passes, 0 takes the full test.
  std::vector<IntRowTest> pattern_ints;
  std::vector<TextEqualsRowTest> pattern_texts;
  const bool pattern_by_rows = rows != nullptr && filter && filter->row_tests(rows->type, pattern_ints, pattern_texts);
  if (pattern_by_rows) count_row_tests(pattern_ints.size(), pattern_texts.size());
  auto pattern_verdict = [&](std::uint32_t r) -> int {
    const int ints = int_row_verdict(pattern_ints, r);
    if (ints < 0) return -1;
    bool all_read = ints > 0;
    for (const TextEqualsRowTest& t : pattern_texts) {
      std::string_view text;
      if (!t.cells.read(r, text)) {
        all_read = false;
        continue;
      }
      if (text != t.text) return -1;
    }
    return all_read ? 1 : 0;
  };
  std::vector<IntRowTest> where_ints;
  std::vector<TextRowTest> where_texts;
  // A WHERE that may fail is judged by the full rules on every node it was
  // written for: they evaluate each operand of AND and OR, which the scan's
  // own tests would skip once one side decides.
  const bool where_cannot_fail = where != nullptr && predicate_cannot_fail(*where);
  const bool where_by_rows =
      rows != nullptr && where_cannot_fail && where_row_tests(eval, *where, rows->type, where_ints, where_texts);
  if (where_by_rows) count_row_tests(where_ints.size(), where_texts.size());
  std::string row_text;
  auto where_verdict = [&](std::uint32_t r) -> int { return where_row_verdict(where_ints, where_texts, r, row_text); };
  out.nodes.reserve(std::min<std::size_t>(nodes.size(), 1024));
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (i % kAggregateCheckEvery == 0) TESSEL_TRY(check_deadline_and_cancel(ctx));
    const NodeIdx node = nodes[i];
    const std::uint32_t r = rows != nullptr ? rows->plain_row(node) : kNoNodeRow;
    if (filter) {
      const int verdict = pattern_by_rows && r != kNoNodeRow ? pattern_verdict(r) : 0;
      if (verdict < 0) continue;
      if (verdict == 0 && !filter->passes(node, rows != nullptr ? rows->at(node) : NodeRow{})) continue;
    }
    if (where != nullptr) {
      const int verdict = where_by_rows && r != kNoNodeRow ? where_verdict(r) : 0;
      if (verdict < 0) continue;
      if (verdict == 0) {
        eval.place(node, rows != nullptr ? rows->at(node) : NodeRow{});
        row.nodes[0].second = node;
        Result<Tri> t = where_cannot_fail ? eval.test(*where, row) : evaluate_predicate(ctx, *where, row);
        if (!t.ok()) {
          out.error = std::move(t).error();
          return out;
        }
        if (*t != Tri::True) continue;
      }
    }
    out.nodes.push_back(node);
  }
  return out;
}

}  // namespace

Result<std::vector<NodeIdx>> collect_node_pattern_candidates(const ExecutionContext& ctx, const NodePattern& pattern) {
  const DirGraph* g = dir_graph_of(ctx);
  TESSEL_CHECK(g != nullptr, "a node scan needs a graph-backed reader");
  PatternMatcher m = new_pattern_matcher(ctx, *g, std::nullopt);
  Pattern single;
  single.elements.emplace_back(pattern);
  if (pattern_has_row_dependent_tests(single)) {
    Pattern resolved = TESSEL_TRY(resolve_pattern_for_row(ctx, BindingRow{}, single));
    return scan_nodes(m, *resolved.elements[0].node(), false, kNoScanLimit);
  }
  return scan_nodes(m, pattern, false, kNoScanLimit);
}

Result<std::optional<std::vector<BindingRow>>> scan_node_pattern_rows(const ExecutionContext& ctx,
                                                                      const NodePattern& pattern,
                                                                      const Predicate* where) {
  using Out = std::optional<std::vector<BindingRow>>;
  const DirGraphReader* reader = reader_of(ctx);
  if (reader == nullptr || !pattern.variable) return Out();
  const ScanCandidates cands = TESSEL_TRY(scan_candidates(ctx, pattern));
  const std::span<const NodeIdx> candidates = cands.nodes();
  // Every candidate that passes the pattern is a match: past the work
  // budget or the ceiling the matcher's route gives the refusal.
  const std::optional<std::uint64_t> budget = ctx.budget->max_work_units;
  if (budget ? candidates.size() > *budget : candidates.size() > kSafetyCeilingRows) return Out();
  const std::string& node_var = *pattern.variable;
  const std::shared_ptr<const NodeRowMap> rows = TESSEL_TRY(scan_row_map(ctx, *reader, pattern, candidates.size()));
  std::vector<ScanKeptNodes> parts;
  if (ctx.parallel && candidates.size() >= kParallelScanNodes) {
    const std::vector<std::span<const NodeIdx>> chunks = scan_chunks(candidates);
    QueryDeadline deadline{ctx.deadline, ctx.cancel_flag.get()};
    ParallelFailure failure(deadline);
    parts = TESSEL_TRY(parallel_try_map(chunks, failure, [&](const std::span<const NodeIdx>& c) {
      return keep_scanned_nodes(ctx, cands, rows.get(), node_var, where, c);
    }));
  } else {
    parts.push_back(TESSEL_TRY(keep_scanned_nodes(ctx, cands, rows.get(), node_var, where, candidates)));
  }
  std::size_t kept = 0;
  for (ScanKeptNodes& part : parts) {
    if (part.error) return std::move(*part.error);
    kept += part.nodes.size();
  }
  TESSEL_TRY(check_row_budget(*ctx.budget, 0, kept, "MATCH"));
  std::vector<BindingRow> out;
  out.reserve(kept);
  for (const ScanKeptNodes& part : parts)
    for (const NodeIdx node : part.nodes) out.emplace_back().nodes.emplace_back(node_var, node);
  return Out(std::move(out));
}

Result<FusedRows> run_fused_node_scan_aggregate(const ExecutionContext& ctx, const std::vector<Pattern>& patterns,
                                                const std::optional<Predicate>& where,
                                                const ReturnClause& return_clause) {
  const NodePattern* node = first_node(patterns);
  if (node == nullptr) return GraphError::execution("FusedNodeScanAggregate: expected node pattern");
  AggregatePlan plan;
  plan.node_var = node->variable.value_or("_n");
  const ScanCandidates cands = TESSEL_TRY(scan_candidates(ctx, *node));
  const std::span<const NodeIdx> candidates = cands.nodes();

  const std::vector<ReturnItem>& items = return_clause.items;
  FusedRows out;
  std::vector<bool> is_key(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    out.columns.push_back(item_column_name(items[i]));
    is_key[i] = !contains_aggregate(items[i].expression);
    if (is_key[i]) {
      plan.keys.push_back(fold_constant_expression(ctx, items[i].expression));
      continue;
    }
    const auto* call = items[i].expression.as<E::FunctionCall>();
    TESSEL_CHECK(call != nullptr, "a fused node-scan aggregate item is not an aggregate call");
    const std::string name = lower_ascii(call->name);
    AggItem agg;
    if (name == "count")
      agg.kind = AggKind::Count;
    else if (name == "sum")
      agg.kind = AggKind::Sum;
    else if (name == "avg" || name == "mean" || name == "average")
      agg.kind = AggKind::Avg;
    else if (name == "min")
      agg.kind = AggKind::Min;
    else if (name == "max")
      agg.kind = AggKind::Max;
    else
      return GraphError::internal("a fused node-scan aggregate item is not an aggregate call", TESSEL_HERE);
    agg.distinct = agg.kind == AggKind::Count && call->distinct;
    const E::Variable* var = call->args.empty() ? nullptr : call->args[0].as<E::Variable>();
    agg.every_node = call->args.empty() || call->args[0].kind() == ExprKind::Star ||
                     (agg.kind == AggKind::Count && !call->distinct && var && var->name == plan.node_var);
    if (!agg.every_node) agg.argument = fold_constant_expression(ctx, call->args[0]);
    plan.aggregates.push_back(std::move(agg));
  }
  if (where) plan.where = fold_constant_predicate(ctx, *where);
  if (plan.where) plan.threshold = compile_vector_score_threshold(ctx, *plan.where);

  const DirGraphReader* reader = reader_of(ctx);
  TESSEL_CHECK(reader != nullptr, "a node scan needs a graph-backed reader");
  const std::shared_ptr<const NodeRowMap> rows = TESSEL_TRY(scan_row_map(ctx, *reader, *node, candidates.size()));
  // One walk in order; a sum the blocks could not keep in order is taken
  // again node by node.
  auto in_order = [&]() -> Result<GroupTable> {
    GroupTable whole = TESSEL_TRY(scan_chunk(ctx, plan, cands, rows.get(), candidates, true));
    if (whole.sums_in_order) return whole;
    return scan_chunk(ctx, plan, cands, rows.get(), candidates, false);
  };
  GroupTable table;
  if (ctx.parallel && candidates.size() >= kParallelScanNodes) {
    const std::vector<std::span<const NodeIdx>> chunks = scan_chunks(candidates);
    QueryDeadline deadline{ctx.deadline, ctx.cancel_flag.get()};
    ParallelFailure failure(deadline);
    std::vector<GroupTable> parts =
        TESSEL_TRY(parallel_try_map(chunks, failure, [&](const std::span<const NodeIdx>& c) {
          return scan_chunk(ctx, plan, cands, rows.get(), c, true);
        }));
    // Chunks merge in order: group order and first nodes are those of one
    // sequential walk, and so are the sums while their terms add up exactly
    // in any order (else the walk is taken again in order).
    for (GroupTable& part : parts) {
      table.sums_in_order = table.sums_in_order && part.sums_in_order;
      for (Group& g : part.groups) {
        auto it = table.index.find(g.keys);
        if (it == table.index.end()) {
          table.index.emplace(g.keys, table.groups.size());
          table.groups.push_back(std::move(g));
          continue;
        }
        Group& into = table.groups[it->second];
        for (std::size_t a = 0; a < into.states.size(); ++a)
          if (!merge(into.states[a], g.states[a]) && sums_floats(plan.aggregates[a])) table.sums_in_order = false;
      }
    }
    if (!table.sums_in_order) table = TESSEL_TRY(in_order());
  } else {
    table = TESSEL_TRY(in_order());
  }

  auto bind_aggregate_keys = [&](BindingRow& row) {
    // HAVING reads an aggregate by its alias or by the call itself.
    for (std::size_t i = 0; i < items.size(); ++i)
      if (!is_key[i])
        if (const Value* v = row_value(row, out.columns[i]))
          row_set_value(row, canonical_expression_key(items[i].expression), *v);
  };
  if (table.groups.empty()) {
    if (!plan.keys.empty()) return out;
    BindingRow row;
    for (std::size_t i = 0; i < items.size(); ++i)
      row_set_value(row, out.columns[i], TESSEL_TRY(evaluate_group_expression(ctx, items[i].expression, {})));
    bind_aggregate_keys(row);
    out.rows.push_back(std::move(row));
  } else {
    out.rows.reserve(table.groups.size());
    for (const Group& g : table.groups) {
      BindingRow row;
      row_set_node(row, plan.node_var, g.first);
      std::size_t k = 0, a = 0;
      for (std::size_t i = 0; i < items.size(); ++i)
        if (is_key[i]) row_set_value(row, out.columns[i], g.keys[k++]);
      for (std::size_t i = 0; i < items.size(); ++i)
        if (!is_key[i]) {
          Value v = TESSEL_TRY(result_of(plan.aggregates[a], g.states[a]));
          ++a;
          row_set_value(row, out.columns[i], std::move(v));
        }
      bind_aggregate_keys(row);
      out.rows.push_back(std::move(row));
    }
  }
  if (return_clause.having) {
    RowSet filtered =
        TESSEL_TRY(apply_where_to_rows(ctx, *return_clause.having, RowSet{std::move(out.rows), out.columns, {}}));
    out.rows = std::move(filtered.rows);
  }
  if (return_clause.distinct) keep_distinct(out.rows, out.columns);
  return out;
}

Result<FusedRows> run_fused_node_scan_top_k(const ExecutionContext& ctx, const std::vector<Pattern>& patterns,
                                            const std::optional<Predicate>& where, const std::vector<ReturnItem>& items,
                                            const std::vector<FusedSortKey>& sort_keys, std::uint64_t limit) {
  const NodePattern* node = first_node(patterns);
  if (node == nullptr) return GraphError::execution("FusedNodeScanTopK: expected node pattern");
  const std::string node_var = node->variable.value_or("_n");
  const ScanCandidates cands = TESSEL_TRY(scan_candidates(ctx, *node));
  const std::span<const NodeIdx> candidates = cands.nodes();

  std::vector<Expression> keys;
  std::vector<SortKeySpec> specs;
  for (const FusedSortKey& key : sort_keys) {
    keys.push_back(fold_constant_expression(ctx, key.expression));
    specs.push_back(SortKeySpec{key.ascending, key.nulls == NullsOrder::Last});
  }
  std::optional<Predicate> folded_where;
  if (where) folded_where = fold_constant_predicate(ctx, *where);
  std::optional<VectorThresholdFilter> threshold;
  if (folded_where) threshold = compile_vector_score_threshold(ctx, *folded_where);

  const DirGraphReader* reader = reader_of(ctx);
  TESSEL_CHECK(reader != nullptr, "a node scan needs a graph-backed reader");
  const std::shared_ptr<const NodeRowMap> rows = TESSEL_TRY(scan_row_map(ctx, *reader, *node, candidates.size()));
  // Keeps the best rows of candidates [from, from + count); positions are
  // global, so ties break as in one walk over the whole list.
  auto keep_best = [&](std::size_t from, std::size_t count) -> Result<KeptRows> {
    BindingRow scan_row;
    scan_row.nodes.emplace_back(node_var, 0);
    ScanEvaluator eval{ctx, *reader, node_var, {}};
    std::optional<NodePatternFilter> filter = cands.filter();
    TopKHeap heap(specs, limit);
    std::vector<Value> buffer(keys.size());
    // While the heap is full and its worst row's keys are all integers or
    // unique ids (one order of numbers), a node whose keys read as raw
    // integers or unique ids is checked against them first:
    // most nodes of a long scan lose to the worst row kept and build no
    // value. A later node never displaces an equal row.
    const std::vector<const E::PropertyAccess*> key_props = scanned_properties(eval, keys);
    const bool raw_keys = !key_props.empty() && std::all_of(key_props.begin(), key_props.end(),
                                                            [](const E::PropertyAccess* p) { return p != nullptr; });
    const std::vector<NodeColumnRead*> key_reads = column_reads_of(eval, key_props);
    std::vector<std::int64_t> worst(keys.size());
    // The keys of the node at hand, kept as scalars (copies of whole cells
    // stall on the stack).
    std::vector<std::int64_t> raw(keys.size());
    std::vector<RawCell::Kind> raw_kind(keys.size());
    bool worst_known = false;
    std::int64_t worst_first = 0;  // worst[0], kept apart for the first-key test below
    auto refresh_worst = [&] {
      worst_known = raw_keys && heap.k > 0 && heap.entries.size() == heap.k;
      for (std::size_t k = 0; k < keys.size() && worst_known; ++k) {
        const Value& v = heap.entries[0].keys[k];
        worst_known = v.tag() == ValueTag::Int64 || v.tag() == ValueTag::UniqueId;
        if (worst_known) worst[k] = v.as_int() ? *v.as_int() : std::get<UniqueId>(v.data()).value;
      }
      if (worst_known) worst_first = worst[0];
    };
    // With the rows known, no test and every key an integer column of a
    // one-layer store, a node is judged from its column cells alone; a node
    // those cannot judge takes the general path below.
    std::vector<IntColumnRows> key_rows;
    if (rows && raw_keys && !filter && !folded_where)
      for (NodeColumnRead* read : key_reads)
        if (auto r = read->int_rows(rows->type)) key_rows.push_back(*r);
    const bool by_rows = !key_rows.empty() && key_rows.size() == keys.size();
    // Kept in locals, so the loop holds them in registers: most nodes are
    // done once their first key loses to the worst row's.
    const IntColumnRows first_rows = by_rows ? key_rows[0] : IntColumnRows{};
    const bool first_ascending = specs.empty() || specs[0].ascending;
    const NodeRowMap no_rows;
    const NodeRowMap& row_map = rows ? *rows : no_rows;
    // Once the heap is full, a block of candidates is screened first: only
    // the nodes FirstKeyScreen marks take the steps below, one by one.
    std::optional<FirstKeyScreen> screen;
    if (by_rows && first_rows.rows > 0 && first_rows.nulls_len > 0 && first_rows.data_len > 0) {
      fast_routes::taken(fast_routes::Route::ColumnTopKPrune);
      screen.emplace(first_rows, row_map);
    }
    std::array<std::uint8_t, kScreenBlock> marks{};
    std::array<std::uint32_t, kScreenBlock> block_rows{};
    std::array<std::uint16_t, kScreenBlock> picked{};
    auto visit = [&](std::size_t i) -> Result<void> {
      const NodeIdx node = candidates[i];
      if (by_rows && worst_known)
        if (const std::uint32_t r = row_map.plain_row(node); r != kNoNodeRow) {
          if (std::int64_t v = 0;
              first_rows.read(r, v) && v != worst_first && (first_ascending ? v > worst_first : v < worst_first))
            return {};
          bool read_all = true;
          int verdict = 0;
          for (std::size_t k = 0; k < keys.size(); ++k) {
            std::int64_t v = 0;
            if (!key_rows[k].read(r, v)) {
              read_all = false;
              break;
            }
            raw[k] = v;
            raw_kind[k] = key_rows[k].kind;
            if (verdict == 0 && v != worst[k]) {
              verdict = (specs[k].ascending ? v < worst[k] : v > worst[k]) ? 1 : -1;
              if (verdict < 0) break;
            }
          }
          if (read_all && verdict <= 0) return {};
          if (read_all) {
            for (std::size_t k = 0; k < keys.size(); ++k)
              buffer[k] = raw_kind[k] == RawCell::Kind::Int ? Value(raw[k])
                                                            : Value(UniqueId{static_cast<std::uint32_t>(raw[k])});
            topk_offer(heap, buffer, i, i);
            refresh_worst();
            return {};
          }
        }
      const NodeRow at = rows ? rows->at(node) : NodeRow{};
      if (filter && !filter->passes(node, at)) return {};
      eval.place(node, at);
      scan_row.nodes[0].second = node;
      if (folded_where) {
        const Tri t = TESSEL_TRY(eval.test_where(*folded_where, threshold, scan_row));
        if (t != Tri::True) return {};
      }
      if (worst_known) {
        // Keys are read in order and only while they tie with the worst
        // row's: the first key that differs decides, so the tie-break keys
        // of most nodes are never read.
        bool all_raw = true;
        int verdict = 0;  // -1 loses to the worst row kept, 1 beats it, 0 ties so far
        for (std::size_t k = 0; k < keys.size(); ++k) {
          const RawCell cell = eval.raw(*key_reads[k], node);
          if (cell.kind != RawCell::Kind::Int && cell.kind != RawCell::Kind::UniqueId) {
            all_raw = false;
            break;
          }
          raw[k] = cell.i;
          raw_kind[k] = cell.kind;
          if (verdict == 0 && raw[k] != worst[k]) {
            verdict = (specs[k].ascending ? raw[k] < worst[k] : raw[k] > worst[k]) ? 1 : -1;
            if (verdict < 0) break;
          }
        }
        // A node whose keys read so far are numbers and lose (or tie every
        // key: a later node never displaces an equal row) is done.
        if (all_raw && verdict <= 0) return {};
        if (all_raw) {
          for (std::size_t k = 0; k < keys.size(); ++k)
            buffer[k] =
                raw_kind[k] == RawCell::Kind::Int ? Value(raw[k]) : Value(UniqueId{static_cast<std::uint32_t>(raw[k])});
          topk_offer(heap, buffer, i, i);
          refresh_worst();
          return {};
        }
      }
      for (std::size_t k = 0; k < keys.size(); ++k) buffer[k] = TESSEL_TRY(eval.value(keys[k], scan_row));
      topk_offer(heap, buffer, i, i);
      refresh_worst();
      return {};
    };
    const std::size_t end = from + count;
    std::size_t next_check = from;
    for (std::size_t i = from; i < end;) {
      if (i >= next_check) {
        TESSEL_TRY(check_deadline_and_cancel(ctx));
        next_check = i + kTopKCheckEvery;
      }
      if (screen && worst_known) {
        const std::size_t n = std::min(kScreenBlock, end - i);
        const std::optional<std::uint32_t> run =
            screen->mark(candidates.subspan(i, n), worst_first, first_ascending, marks.data(), block_rows.data());
        std::fill(marks.begin() + static_cast<std::ptrdiff_t>(n), marks.end(), std::uint8_t{0});
        // The marked positions, gathered in one walk over the marks.
        std::size_t marked = 0;
        for (std::size_t j = 0; j < n; j += 8) {
          std::uint64_t word = 0;
          std::memcpy(&word, marks.data() + j, sizeof word);
          if (word == 0) continue;
          for (std::size_t b = j; b < std::min(j + 8, n); ++b) {
            picked[marked] = static_cast<std::uint16_t>(b);
            marked += marks[b] != 0 ? 1 : 0;
          }
        }
        // The tie-break cells of the marked nodes are asked for before any
        // is read: they lie far apart in their columns.
        if (key_rows.size() > 1)
          for (std::size_t m = 0; m < marked; ++m) {
            const std::uint32_t r = run ? *run + picked[m] : block_rows[picked[m]];
            for (std::size_t k = 1; k < key_rows.size(); ++k) prefetch_row(key_rows[k], r);
          }
        for (std::size_t m = 0; m < marked; ++m) TESSEL_TRY(visit(i + picked[m]));
        i += n;
        continue;
      }
      TESSEL_TRY(visit(i));
      ++i;
    }
    return topk_into_sorted(std::move(heap));
  };
  // Keys read from columns with no test per node: the cheap walk above.
  const bool column_keys = [&] {
    if (!rows || cands.filter() || folded_where) return false;
    ScanEvaluator eval{ctx, *reader, node_var, {}};
    const std::vector<const E::PropertyAccess*> key_props = scanned_properties(eval, keys);
    return !key_props.empty() &&
           std::all_of(key_props.begin(), key_props.end(), [](const E::PropertyAccess* p) { return p != nullptr; });
  }();
  KeptRows kept;
  if (ctx.parallel && candidates.size() >= (column_keys ? kParallelColumnTopKNodes : kParallelScanNodes)) {
    // Each chunk keeps its own bounded heap; the best k overall are among
    // the chunks' best k, and the merge breaks ties by position.
    std::vector<std::pair<std::size_t, std::size_t>> chunks;
    const std::size_t chunk = scan_chunk_size(candidates.size());
    for (std::size_t from = 0; from < candidates.size(); from += chunk)
      chunks.emplace_back(from, std::min(chunk, candidates.size() - from));
    QueryDeadline deadline{ctx.deadline, ctx.cancel_flag.get()};
    ParallelFailure failure(deadline);
    std::vector<KeptRows> parts = TESSEL_TRY(parallel_try_map(
        chunks, failure, [&](const std::pair<std::size_t, std::size_t>& c) { return keep_best(c.first, c.second); }));
    TopKHeap heap(specs, limit);
    for (KeptRows& part : parts)
      for (auto& [values, position] : part) topk_offer(heap, values, position, position);
    kept = topk_into_sorted(std::move(heap));
  } else {
    kept = TESSEL_TRY(keep_best(0, candidates.size()));
  }

  FusedRows out;
  for (const ReturnItem& item : items) out.columns.push_back(item_column_name(item));
  std::vector<std::optional<std::size_t>> served(items.size());
  for (std::size_t s = 0; s < sort_keys.size(); ++s)
    if (const auto& r = sort_keys[s].return_item; r && *r < items.size() && !served[*r]) served[*r] = s;
  std::vector<Expression> folded;
  for (std::size_t i = 0; i < items.size(); ++i)
    folded.push_back(served[i] ? Expression() : fold_constant_expression(ctx, items[i].expression));
  BindingRow row;
  row.nodes.emplace_back(node_var, 0);
  for (auto& [values, position] : kept) {
    row.nodes[0].second = candidates[position];
    BindingRow produced;
    for (std::size_t i = 0; i < items.size(); ++i) {
      Value v = served[i] ? values[*served[i]] : TESSEL_TRY(evaluate_expression(ctx, folded[i], row));
      row_set_value(produced, out.columns[i], std::move(v));
    }
    out.rows.push_back(std::move(produced));
  }
  return out;
}

}  // namespace tessel::cypher::exec
