// Evaluation of a fused node scan's WHERE and expressions against the
// scanned node: property reads from the node type's typed columns, integer
// comparisons and text tests decided on the raw cells, and the WHERE as row
// tests over a store's cells. Kept in one header: its reads run once per
// node and key, and stay inline in the operators' loops.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "datatypes/unicode_chars.h"
#include "geometry/spatial_relations.h"
#include "graph/languages/cypher/executor/execution_context.h"
#include "graph/languages/cypher/executor/expression/evaluate.h"
#include "graph/languages/cypher/executor/expression/spatial_operand.h"
#include "graph/languages/cypher/executor/match/column_reads.h"
#include "graph/languages/cypher/executor/match/dir_graph_reader.h"
#include "graph/languages/cypher/executor/match/exists_route.h"
#include "graph/languages/cypher/executor/match/fused_scan_support.h"
#include "graph/languages/cypher/executor/match/node_field_slot.h"
#include "graph/languages/cypher/executor/match/vector_threshold_filter.h"
#include "graph/languages/cypher/parser/function_id.h"
#include "graph/languages/cypher/planner/conditions.h"
#include "graph/storage/backend/graph_backend.h"
#include "graph/storage/column_store/column_store.h"
#include "graph/storage/column_store/typed_column.h"
#include "platform/fast_routes.h"

namespace tessel::cypher::exec::fused_scan {

// The function a call names (its id as the parser resolved it, or looked up
// for a call built elsewhere); Unknown for a DISTINCT call, which no scalar
// route below reads.
inline FunctionId scalar_function_of(const E::FunctionCall& f) {
  if (f.distinct) return FunctionId::Unknown;
  const auto id = static_cast<FunctionId>(f.function_id);
  return id == FunctionId::Unresolved ? resolve_function_id(lower_ascii(f.name)) : id;
}

enum class CaseMapping : std::uint8_t { None, Lower, Upper };

// The case mapping of an ASCII text, byte by byte as toLower and toUpper map
// it (the root locale pairs the ASCII letters and leaves every other ASCII
// byte); false, with `out` unspecified, for a text with any other byte.
inline bool ascii_case_map(std::string_view text, CaseMapping mapping, std::string& out) {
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

inline bool is_ascii_text(std::string_view text) {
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
inline bool ascii_mapped_equals(std::string_view text, std::string_view pattern, CaseMapping mapping) {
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
inline std::optional<Tri> decide_text_test(const RawTextTest& t, std::string_view text, std::string& scratch) {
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
  // The column reads of a lowering's slots, by slot number (scan_eval.h).
  std::deque<NodeColumnRead> slots;
  // The slots' field slots for the node type at hand, and the slot view of
  // the node last asked for.
  NodeSlotCache slot_cache;
  std::optional<NodeIdx> view_node;
  std::optional<NodeSlotView> view;
  void bind_slots(const std::vector<std::string>& names) {
    for (const std::string& name : names) slots.emplace_back(reader.dir_graph(), name);
    slot_cache.names = names;
  }
  NodeColumnRead& slot_read(std::uint32_t slot) { return slots[slot]; }
  // The node's slot view (none for a vacant slot), loaded once per node.
  const NodeSlotView* slot_view(NodeIdx node) {
    if (view_node != node) {
      view = load_node_slot_view(slot_cache, reader.dir_graph(), node);
      view_node = node;
    }
    return view ? &*view : nullptr;
  }
  // The node's stored timestamp under a plain property slot, in microseconds
  // since the epoch: when the node's record is a row of its type's column
  // store, the row's layer has no null overlay and its column for the
  // property is a timestamp column holding a value there. None otherwise.
  std::optional<std::int64_t> stored_timestamp(std::uint32_t slot, NodeIdx node) {
    const NodeSlotView* at_node = slot_view(node);
    if (at_node == nullptr || at_node->store == nullptr) return std::nullopt;
    const NodeFieldSlot& field = at_node->fields[slot];
    if (field.kind != NodeFieldKind::Property) return std::nullopt;
    const std::optional<storage::RowRef> at = storage::column_store_resolve(*at_node->store, *at_node->row);
    if (!at) return std::nullopt;
    const storage::ColumnStore& layer = *at->layer;
    if (!layer.key_slots || (layer.null_overlay && !layer.null_overlay->cells.empty())) return std::nullopt;
    if (at->local < layer.removed_rows.size() && layer.removed_rows[at->local] != 0) return std::nullopt;
    const std::optional<std::uint16_t> s = layer.key_slots->slot_of(field.key);
    if (!s || *s >= layer.columns.size() || !layer.columns[*s]) return std::nullopt;
    const storage::TypedColumn& column = *layer.columns[*s];
    const auto* stamps = std::get_if<storage::TimestampColumn>(&column.data);
    if (stamps == nullptr || !storage::typed_column_has(column, at->local)) return std::nullopt;
    return stamps->data.at(at->local);
  }
  // A slot's value for the node: its raw cell when the column answers, else
  // the field slot read of the node's record.
  Value slot_value(std::uint32_t slot, NodeIdx node) {
    const RawCell cell = raw(slots[slot], node);
    if (cell.kind != RawCell::Kind::None) return value_of_raw(cell);
    const NodeSlotView* at_node = slot_view(node);
    if (at_node == nullptr) return Value();
    return read_node_slot(at_node->fields[slot], *at_node->record, reader.dir_graph());
  }
  // A slot's text test decided on its stored text counts the column route
  // once per scan.
  bool text_tests_noted = false;
  void note_text_tests() {
    if (text_tests_noted) return;
    text_tests_noted = true;
    fast_routes::taken(fast_routes::Route::ColumnTextTests);
  }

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
  storage::NodeRecord record_scratch;  // `record` of a disk graph's mapped node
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
    const storage::NodeRecord* rec = node_record(node);
    if (rec == nullptr) return {};
    return read.raw(*rec);
  }
  // The node's record, or null for a vacant slot.
  const storage::NodeRecord* node_record(NodeIdx node) {
    if (record_node != node) {
      if (!heap_known) {
        heap_known = true;
        const storage::GraphBackend& inner = reader.dir_graph().backend.innermost();
        if (inner.forked() == nullptr && inner.disk() == nullptr) heap = &inner.heap().graph;
      }
      record =
          heap ? heap->node(node) : storage::backend_node_record_into(reader.dir_graph().backend, node, record_scratch);
      record_node = node;
    }
    return record;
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
  // EXISTS { (n)-[:T]->(:L) }: the node's adjacency read up to its first
  // relationship, prepared once per condition as above.
  std::vector<std::pair<const Predicate*, std::optional<ScanHopCount>>> hop_exists;
  Result<std::optional<Tri>> exists_test(const Predicate& pred, const BindingRow& row) {
    std::optional<ScanHopCount>* prepared = nullptr;
    for (auto& [condition, hop] : hop_exists)
      if (condition == &pred) {
        prepared = &hop;
        break;
      }
    if (prepared == nullptr) prepared = &hop_exists.emplace_back(&pred, prepare_scan_hop_exists(ctx, pred, row)).second;
    if (!*prepared) return std::optional<Tri>();
    const std::uint64_t n = TESSEL_TRY(scan_hop_count(ctx, **prepared, row.nodes[0].second, 1));
    return std::optional<Tri>(n > 0 ? Tri::True : Tri::False);
  }
  Result<Tri> test(const Predicate& pred, const BindingRow& row) {
    switch (pred.kind()) {
      case PredKind::Exists:
        if (const std::optional<Tri> t = TESSEL_TRY(exists_test(pred, row))) return *t;
        return evaluate_predicate(ctx, pred, row);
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
    // NOT EXISTS { }: its operand is always true or false.
    if (const auto* n = pred.as<Predicate::Not>(); n != nullptr && n->operand->kind() == PredKind::Exists)
      return tri_not(TESSEL_TRY(test(*n->operand, row)));
    return evaluate_predicate(ctx, pred, row);
  }
};

// The scanned properties among expressions: entry i is expression i when it
// reads a property of the scanned node, else null.
inline std::vector<const E::PropertyAccess*> scanned_properties(const ScanEvaluator& eval,
                                                                const std::vector<Expression>& exprs) {
  std::vector<const E::PropertyAccess*> out;
  out.reserve(exprs.size());
  for (const Expression& e : exprs) out.push_back(eval.scanned_property(e));
  return out;
}

// The scanned property a key reads when the key is a case mapping, trim or
// reversal of it alone: a function of the text only, so one text always
// gives one key.
inline const E::PropertyAccess* text_mapping_subject(const ScanEvaluator& eval, const Expression& key) {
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
inline std::vector<NodeColumnRead*> column_reads_of(ScanEvaluator& eval,
                                                    const std::vector<const E::PropertyAccess*>& props) {
  std::vector<NodeColumnRead*> out;
  out.reserve(props.size());
  for (const E::PropertyAccess* p : props) out.push_back(p ? &eval.read_of(*p) : nullptr);
  return out;
}

// A float row test of `c` over the store of `type`: an order comparison of
// a float column of the scanned node with a literal that is a float other
// than NaN or an integer a double holds exactly.
inline bool float_row_test(ScanEvaluator& eval, const Predicate::Comparison& c, std::uint64_t type,
                           std::vector<FloatRowTest>& out) {
  constexpr std::int64_t kExact = std::int64_t{1} << 53;
  if (c.op != ComparisonOp::LessThan && c.op != ComparisonOp::LessThanEq && c.op != ComparisonOp::GreaterThan &&
      c.op != ComparisonOp::GreaterThanEq)
    return false;
  const E::PropertyAccess* p = eval.scanned_property(*c.left);
  const auto* lit = c.right->as<E::Literal>();
  if (p == nullptr || lit == nullptr) return false;
  double bound = 0;
  if (const double* f = lit->value.as_float()) {
    if (*f != *f) return false;
    bound = *f;
  } else if (const std::int64_t* i = lit->value.as_int(); i != nullptr && *i >= -kExact && *i <= kExact) {
    bound = static_cast<double>(*i);
  } else {
    return false;
  }
  const std::optional<FloatColumnRows> cells = eval.read_of(*p).float_rows(type);
  if (!cells) return false;
  out.push_back(FloatRowTest{*cells, c.op, bound});
  return true;
}

// The WHERE as number row tests over the store of `type`: a conjunction of
// comparisons of an integer column of the scanned node with an integer
// literal, which ScanEvaluator::test decides on the integer cells alone, and
// of float_row_test's float comparisons.
inline bool where_number_row_tests(ScanEvaluator& eval, const Predicate& where, std::uint64_t type,
                                   std::vector<IntRowTest>& out, std::vector<FloatRowTest>& floats) {
  if (const auto* a = where.as<Predicate::And>())
    return where_number_row_tests(eval, *a->left, type, out, floats) &&
           where_number_row_tests(eval, *a->right, type, out, floats);
  const auto* c = where.as<Predicate::Comparison>();
  if (c == nullptr) return false;
  const E::PropertyAccess* p = eval.scanned_property(*c->left);
  const auto* lit = c->right->as<E::Literal>();
  const std::int64_t* bound = lit != nullptr ? lit->value.as_int() : nullptr;
  if (p == nullptr || lit == nullptr) return false;
  if (bound != nullptr && compare_integers(0, c->op, 0)) {
    const std::optional<IntColumnRows> cells = eval.read_of(*p).int_rows(type);
    if (cells && cells->kind == RawCell::Kind::Int) {
      out.push_back(IntRowTest{*cells, c->op, *bound});
      return true;
    }
  }
  return float_row_test(eval, *c, type, floats);
}

// A member test of the scanned node's column, or its negation under NOT:
// `x = text`, `x <> text`, `x IN [literals]` whose values member_lists
// takes, and under NOT also `x = integer`. False when the leaf is none of
// them or the column is not of the list's kind.
inline bool member_row_test(ScanEvaluator& eval, const Predicate& leaf, std::uint64_t type,
                            std::vector<MemberRowTest>& out) {
  const Predicate* p = &leaf;
  bool negate = false;
  if (const auto* n = p->as<Predicate::Not>()) {
    p = &*n->operand;
    negate = true;
  }
  const Expression* subject = nullptr;
  MemberLists lists;
  if (const auto* c = p->as<Predicate::Comparison>()) {
    if (c->operand_of != BooleanOperand::None) return false;
    if (c->op != ComparisonOp::Equals && c->op != ComparisonOp::NotEquals) return false;
    const auto* lit = c->right->as<E::Literal>();
    if (lit == nullptr) return false;
    const bool text = lit->value.as_string() != nullptr;
    if (!text && !(negate && c->op == ComparisonOp::Equals && lit->value.as_int() != nullptr)) return false;
    if (c->op == ComparisonOp::NotEquals) negate = !negate;
    subject = &*c->left;
    lists = member_lists(std::span<const Value>(&lit->value, 1));
  } else if (const auto* in = p->as<Predicate::InLiteralSet>()) {
    subject = &*in->expr;
    lists = member_lists(in->values.values);
    if (in->values.values.empty()) return false;
  } else {
    return false;
  }
  const E::PropertyAccess* prop = eval.scanned_property(*subject);
  if (prop == nullptr) return false;
  MemberRowTest m;
  m.negate = negate;
  m.has_null = lists.has_null;
  if (lists.ints) {
    std::optional<IntColumnRows> cells = eval.read_of(*prop).int_rows(type);
    if (!cells || cells->kind != RawCell::Kind::Int) return false;
    m.int_cells = cells;
    m.ints = std::move(*lists.ints);
  } else if (lists.texts) {
    m.text_cells = eval.read_of(*prop).text_rows(type);
    if (!m.text_cells) return false;
    m.set_texts(std::move(*lists.texts));
  } else {
    return false;
  }
  out.push_back(std::move(m));
  return true;
}

// where_number_row_tests's conjunction with member_row_test's tests among
// the conjuncts.
inline bool where_lane_row_tests(ScanEvaluator& eval, const Predicate& where, std::uint64_t type,
                                 std::vector<IntRowTest>& ints, std::vector<FloatRowTest>& floats,
                                 std::vector<MemberRowTest>& members) {
  if (const auto* a = where.as<Predicate::And>())
    return where_lane_row_tests(eval, *a->left, type, ints, floats, members) &&
           where_lane_row_tests(eval, *a->right, type, ints, floats, members);
  if (where_number_row_tests(eval, where, type, ints, floats)) return true;
  return member_row_test(eval, where, type, members);
}

// The member tests of one column row, as number_row_verdict gives them.
inline int member_row_verdict(const std::vector<MemberRowTest>& tests, std::uint32_t row) {
  bool all_read = true;
  for (const MemberRowTest& t : tests) {
    const int v = t.verdict(row);
    if (v < 0) return -1;
    all_read = all_read && v > 0;
  }
  return all_read ? 1 : 0;
}

// The number tests of one column row: -1 when one fails (a conjunct that
// fails rejects the node whatever the others read), 1 when every one read
// and passed, 0 when some cell did not read and none failed.
inline int number_row_verdict(const std::vector<IntRowTest>& tests, const std::vector<FloatRowTest>& floats,
                              std::uint32_t row) {
  bool all_read = true;
  for (const IntRowTest& t : tests) {
    std::int64_t v = 0;
    if (!t.cells.read(row, v)) {
      all_read = false;
      continue;
    }
    if (*compare_integers(v, t.op, t.bound) != Tri::True) return -1;
  }
  for (const FloatRowTest& t : floats) {
    double v = 0;
    if (!t.cells.read(row, v)) {
      all_read = false;
      continue;
    }
    if (!float_test_passes(t, v)) return -1;
  }
  return all_read ? 1 : 0;
}

// The WHERE as row tests over the store of `type`: a conjunction of the
// number comparisons of where_number_row_tests and of text tests of the
// scanned node's text columns, which ScanEvaluator::test decides on the
// cells alone.
inline bool where_row_tests(ScanEvaluator& eval, const Predicate& where, std::uint64_t type,
                            std::vector<IntRowTest>& ints, std::vector<FloatRowTest>& floats,
                            std::vector<TextRowTest>& texts) {
  if (const auto* a = where.as<Predicate::And>())
    return where_row_tests(eval, *a->left, type, ints, floats, texts) &&
           where_row_tests(eval, *a->right, type, ints, floats, texts);
  if (where_number_row_tests(eval, where, type, ints, floats)) return true;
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
inline int where_row_verdict(const std::vector<IntRowTest>& ints, const std::vector<FloatRowTest>& floats,
                             const std::vector<TextRowTest>& texts, std::uint32_t row, std::string& scratch) {
  const int by_numbers = number_row_verdict(ints, floats, row);
  if (by_numbers < 0) return -1;
  bool all_read = by_numbers > 0;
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

}  // namespace tessel::cypher::exec::fused_scan
