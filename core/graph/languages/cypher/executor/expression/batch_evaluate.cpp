// Evaluation of a batch program over a RowBatch: each operation fills its
// result columns for the live rows it is given.
#include <cmath>
#include <limits>

#include "datatypes/value_arith.h"
#include "graph/languages/cypher/executor/execution_support.h"
#include "graph/languages/cypher/executor/expression/batch_program.h"
#include "graph/languages/cypher/executor/expression/batch_run.h"
#include "graph/languages/cypher/executor/expression/bindings.h"
#include "graph/languages/cypher/executor/expression/evaluate.h"
#include "graph/languages/cypher/executor/match/dir_graph_reader.h"
#include "graph/languages/cypher/executor/match/relationship_columns.h"
#include "graph/languages/cypher/executor/scalar_functions/numeric_conversions.h"
#include "graph/languages/cypher/planner/index_selection.h"
#include "graph/storage/backend/graph_backend.h"

namespace tessel::cypher::exec {
namespace batch {
namespace {

// The rows of `live` whose outcome is not `decided`: those the right side of
// AND (decided False) or OR (decided True) must still see.
std::vector<std::uint32_t> undecided(std::span<const std::uint32_t> live, const std::vector<Tri>& left, Tri decided) {
  // Keeps the order of `live`. For AND, rows 0, 1 and 2 with False, Unknown and True on the left
  // give rows 1 and 2.
  std::vector<std::uint32_t> out;
  out.reserve(live.size());
  for (std::uint32_t row : live)
    if (left[row] != decided) out.push_back(row);
  return out;
}

// An IN list of items: the first equal item decides.
Tri in_items(const Value& v, const std::vector<Value>& items) {
  // Tested before the null, so null IN [] is False and not Unknown.
  if (items.empty()) return Tri::False;
  if (v.is_null()) return Tri::Unknown;
  Tri out = Tri::False;
  for (const Value& item : items) {
    Tri t = value_equals_tristate(v, item);
    if (t == Tri::True) return t;
    // An unknown item is remembered but the search goes on: 2 IN [1, null, 2] is True, while 3 IN
    // [1, null] ends as Unknown.
    if (t == Tri::Unknown) out = Tri::Unknown;
  }
  return out;
}

// Two Int64 operands as value_add and its siblings combine them; false
// where they fail instead (an overflow, a zero divisor), which the value
// rules then report.
bool int_op(ExprKind kind, std::int64_t l, std::int64_t r, std::int64_t& out) {
  switch (kind) {
    // The builtins return true on overflow and still store the wrapped result, so `out` may be
    // used only when this function returns true.
    case ExprKind::Add: return !__builtin_add_overflow(l, r, &out);
    case ExprKind::Subtract: return !__builtin_sub_overflow(l, r, &out);
    case ExprKind::Multiply: return !__builtin_mul_overflow(l, r, &out);
    case ExprKind::Divide:
    case ExprKind::Modulo:
      // A zero divisor and the one quotient past the range fail, by rows.
      if (r == 0 || (l == std::numeric_limits<std::int64_t>::min() && r == -1)) return false;
      // Integer division cuts toward zero and the remainder takes the sign of the left side: -7 /
      // 2 is -3 and -7 % 2 is -1.
      out = kind == ExprKind::Divide ? l / r : l % r;
      return true;
    default: return false;
  }
}

// An order found between two numbers or two texts as evaluate_comparison
// turns it into an outcome: two numbers that do not order (a NaN) are
// unequal and in no order.
Tri compare_ordered(ConditionOrder order, ComparisonOp op) {
  switch (op) {
    case ComparisonOp::Equals: return tri_of(order == ConditionOrder::Equal);
    case ComparisonOp::NotEquals: return tri_of(order != ConditionOrder::Equal);
    case ComparisonOp::LessThan: return tri_of(order == ConditionOrder::Less);
    case ComparisonOp::LessThanEq: return tri_of(order == ConditionOrder::Less || order == ConditionOrder::Equal);
    case ComparisonOp::GreaterThan: return tri_of(order == ConditionOrder::Greater);
    case ComparisonOp::GreaterThanEq: return tri_of(order == ConditionOrder::Greater || order == ConditionOrder::Equal);
    default: return Tri::Unknown;
  }
}

// Turns an order found with the sides swapped back round. Equal and the unordered case are the
// same from both sides and pass through.
ConditionOrder flipped(ConditionOrder order) {
  if (order == ConditionOrder::Less) return ConditionOrder::Greater;
  if (order == ConditionOrder::Greater) return ConditionOrder::Less;
  return order;
}

// A comparison of a cell with a constant of its own kind, decided as the
// general comparison decides it: integers in full, texts by their bytes.
template <class Cell>
Tri compare_cells(const Cell& l, ComparisonOp op, const Cell& r) {
  switch (op) {
    case ComparisonOp::Equals: return tri_of(l == r);
    case ComparisonOp::NotEquals: return tri_of(l != r);
    case ComparisonOp::LessThan: return tri_of(l < r);
    case ComparisonOp::LessThanEq: return tri_of(l <= r);
    case ComparisonOp::GreaterThan: return tri_of(l > r);
    case ComparisonOp::GreaterThanEq: return tri_of(l >= r);
    default: return Tri::Unknown;
  }
}

// Two Float64 values compared as evaluate_comparison compares them: a NaN
// is unequal to everything and in no order.
Tri compare_floats(double l, ComparisonOp op, double r) {
  // NotEquals is the one operator that holds when a NaN is involved, so the outcome depends on the
  // operator alone.
  if (std::isnan(l) || std::isnan(r)) return tri_of(op == ComparisonOp::NotEquals);
  return compare_cells(l, op, r);
}

// The general rules for any pair of values, used where the number shortcuts decline. Modulo is the
// default, so callers must pass one of the five arithmetic kinds.
MessageOr<Value> value_op(ExprKind kind, const Value& l, const Value& r) {
  switch (kind) {
    case ExprKind::Add: return value_add(l, r);
    case ExprKind::Subtract: return value_subtract(l, r);
    case ExprKind::Multiply: return value_multiply(l, r);
    case ExprKind::Divide: return value_divide(l, r);
    default: return value_modulo(l, r);
  }
}

}  // namespace

// Fills the node's result column for the rows in `live` and leaves the other entries as they were,
// possibly from an earlier batch. False means the columns cannot answer this batch; results may
// then be partly written and must not be used.
bool Run::eval(std::uint32_t at, Live live) {
  Node& n = nodes_[at];
  // Constants have no column; readers take the value through the node's pointer.
  if (n.op == Op::Constant) return true;
  // Fails only when a row really needs the parameter, so one behind an AND that is false for every
  // row does no harm.
  if (n.op == Op::MissingParameter) return live.empty();
  // Depends on the order of the enum: from Compare on, operations give outcomes, and those before
  // it give values. A new operation has to be placed on the right side of this line.
  if (n.op >= Op::Compare) {
    // Sized to the whole batch, not to `live`, so a row number is the index everywhere.
    n.tris.resize(batch_.size);
    return eval_outcomes(n, live);
  }
  n.values.resize(batch_.size);
  return eval_values(n, live);
}

bool Run::eval_property(Node& n, Live live) {
  // Done before the relationship route is taken, since that one writes raw cells too.
  n.raw.resize(batch_.size);
  if (n.relationship_read) return eval_relationship_property(n, live);
  const RowSchema::Slot& slot = schema_.slots[n.slot];
  // Null for a slot that holds no node ids. Each of its rows is then treated as unbound below and
  // read through the row.
  const std::vector<std::uint32_t>* ids = slot.kind == SlotKind::Node ? &batch_.ids[n.slot] : nullptr;
  // The batch's cells at once, straight from the typed column where the
  // rows are known; the rest below.
  const bool cells = n.read && ids != nullptr;
  if (cells) n.read->raw_rows(*ids, live, n.raw.data());
  for (std::uint32_t row : live) {
    const std::uint32_t node = ids != nullptr ? (*ids)[row] : kUnboundSlot;
    // A filled raw cell is the answer, and `values` is left alone for that row.
    if (cells && node != kUnboundSlot && n.raw[row].kind != RawCell::Kind::None) continue;
    // The kind must be cleared when the result goes into `values`: one left from an earlier batch
    // would make readers take the old raw cell instead.
    n.raw[row].kind = RawCell::Kind::None;
    if (node == kUnboundSlot) {
      // Property reads never fail.
      n.values[row] = evaluate_property_access(ctx_, n.variable, n.key, row_of(row));
    } else if (n.read) {
      n.values[row] = n.read->read(node);
    } else {
      n.values[row] = ctx_.graph != nullptr ? ctx_.graph->node_property(node, n.key) : Value();
    }
  }
  return true;
}

// r.key over relationship slots, as a row binding the relationship reads
// it: the cell of the typed column of the relationship's type where it holds
// one (a text viewed in its dictionary), else the stored properties (a null
// for none).
bool Run::eval_relationship_property(Node& n, Live live) {
  using Cell = RelationshipColumn::Cell;
  // One column is kept while walking the rows, so a run of relationships of one type costs a
  // single lookup.
  const std::vector<std::uint32_t>& ids = batch_.ids[n.slot];
  const RelationshipColumn* column = nullptr;
  // Tells "not looked up yet" from "looked up, none found", since both leave `column` null.
  bool fetched = false;
  auto fetch = [&](std::uint32_t edge) {
    column = nullptr;
    fetched = true;
    // Without relationship columns each bound row takes the Other branch and reads the stored
    // property.
    if (columns_ == nullptr) return;
    const storage::EdgeRecord* rec = storage::backend_edge_record(columns_->backend, edge);
    if (rec == nullptr) return;
    std::shared_ptr<const RelationshipColumn> held =
        relationship_column_held(*columns_, rec->connection_type.value, n.key);
    column = held.get();
    // The text cells set below point into the column, so the node shares ownership of it. Only the
    // latest one held is compared, enough to avoid an entry per row for one type.
    if (column != nullptr && (n.held.empty() || n.held.back().get() != column)) n.held.push_back(std::move(held));
  };
  for (std::uint32_t row : live) {
    RawCell& raw = n.raw[row];
    raw.kind = RawCell::Kind::None;
    const std::uint32_t edge = ids[row];
    // A row without a relationship in this slot is read through its bindings, as for nodes.
    if (edge == kUnboundSlot) {
      n.values[row] = evaluate_property_access(ctx_, n.variable, n.key, row_of(row));
      continue;
    }
    if (!fetched) fetch(edge);
    switch (column != nullptr ? column->cell(edge) : Cell::Other) {
      case Cell::Int:
        raw.kind = RawCell::Kind::Int;
        raw.i = column->int_at(edge);
        break;
      case Cell::Float:
        raw.kind = RawCell::Kind::Float;
        raw.f = column->float_at(edge);
        break;
      // The raw kind stays None, so readers find the null in `values`.
      case Cell::Null: n.values[row] = Value(); break;
      case Cell::Text:
        // Viewed in place: the column is held until the next batch's run.
        raw.kind = RawCell::Kind::Text;
        raw.text = *column->texts[column->text_at(edge)].as_string();
        break;
      case Cell::Other: {
        std::optional<Value> v =
            ctx_.graph != nullptr ? ctx_.graph->relationship_property(edge, n.key, nullptr) : std::nullopt;
        // A property the relationship does not have reads as null, the same as a stored null.
        n.values[row] = v ? std::move(*v) : Value();
        // The read may have replaced the column this thread keeps; another
        // type's relationship reads its own.
        fetch(edge);
        break;
      }
    }
  }
  return true;
}

namespace {

// Two numbers of which one is a Float64, as value_add and its siblings
// combine them (an Int64 read as a double); false where they take another
// rule (a Float64 divisor of zero gives Null).
bool float_op(ExprKind kind, double l, double r, double& out) {
  switch (kind) {
    case ExprKind::Add: out = l + r; return true;
    case ExprKind::Subtract: out = l - r; return true;
    case ExprKind::Multiply: out = l * r; return true;
    case ExprKind::Divide:
    case ExprKind::Modulo:
      // Also true for -0.0. The caller then falls back on value_op for this pair.
      if (r == 0) return false;
      // The remainder keeps the sign of the left side, as for integers: fmod(-7.5, 2) is -1.5.
      out = kind == ExprKind::Divide ? l / r : std::fmod(l, r);
      return true;
    default: return false;
  }
}

}  // namespace

// Tries three ways for each row: two integers, two numbers with at least one float, then the
// general value rules. The first two leave their result as a raw cell, which spares making a
// Value.
bool Run::eval_arith(Node& n, Live live) {
  if (!eval(n.a, live) || !eval(n.b, live)) return false;
  n.raw.resize(batch_.size);
  for (std::uint32_t row : live) {
    RawCell& raw = n.raw[row];
    raw.kind = RawCell::Kind::None;
    std::int64_t li = 0, ri = 0, out = 0;
    double lf = 0, rf = 0;
    const RawCell::Kind lk = number_at(n.a, row, li, lf);
    // The right side is read only when the left is a number. Otherwise both kinds are None and the
    // row goes to the general rules.
    const RawCell::Kind rk = lk == RawCell::Kind::None ? lk : number_at(n.b, row, ri, rf);
    if (lk == RawCell::Kind::Int && rk == RawCell::Kind::Int) {
      // When this fails, by an overflow or a zero divisor, the row drops through to value_op
      // below, which decides the result or the error.
      if (int_op(n.arith, li, ri, out)) {
        raw.kind = RawCell::Kind::Int;
        raw.i = out;
        continue;
      }
    } else if (lk != RawCell::Kind::None && rk != RawCell::Kind::None) {
      // A mixed pair is computed in doubles, so an integer beyond 2^53 may be rounded before the
      // operation.
      if (lk == RawCell::Kind::Int) lf = static_cast<double>(li);
      if (rk == RawCell::Kind::Int) rf = static_cast<double>(ri);
      if (float_op(n.arith, lf, rf, raw.f)) {
        raw.kind = RawCell::Kind::Float;
        continue;
      }
    }
    MessageOr<Value> made = value_op(n.arith, value(n.a, row), value(n.b, row));
    // One failing row gives up the whole batch. No error is passed on from here, only the false.
    if (!made.ok()) return false;
    n.values[row] = std::move(made).value();
    // A text or a list `+` builds brings the clock read closer, as by rows.
    const Value& v = n.values[row];
    // Failing here means the clock read found the query late or cancelled, and the batch is given
    // up as for any other failure.
    if (n.arith == ExprKind::Add && (v.as_string() != nullptr || v.as_list() != nullptr) &&
        !advance_clock(ctx_, built_units(v)).ok())
      return false;
  }
  return true;
}

bool Run::eval_values(Node& n, Live live) {
  switch (n.op) {
    case Op::Function: return eval_function(n, live);
    case Op::Case: return eval_case(n, live);
    case Op::Variable: {
      const RowSchema::Slot& slot = schema_.slots[n.slot];
      for (std::uint32_t row : live) {
        // A null pointer means the row has no value in this slot. It then goes to the row
        // evaluator, which settles what an unbound name gives.
        if (slot.kind == SlotKind::Value && batch_.values[n.slot][row] != nullptr) {
          n.values[row] = *batch_.values[n.slot][row];
        } else if (slot.kind == SlotKind::Node && batch_.ids[n.slot][row] != kUnboundSlot) {
          n.values[row] = Value(node_binding_value(ctx_, batch_.ids[n.slot][row]));
        } else {
          // Reached by relationship slots too, since only plain values and bound nodes are
          // answered directly above.
          Result<Value> v = evaluate_expression(ctx_, *n.expr, row_of(row));
          if (!v.ok()) return false;
          n.values[row] = std::move(v).value();
        }
      }
      return true;
    }
    case Op::Property: return eval_property(n, live);
    case Op::Arith: return eval_arith(n, live);
    case Op::Negate:
      if (!eval(n.a, live)) return false;
      for (std::uint32_t row : live) {
        const Value& v = value(n.a, row);
        if (const std::int64_t* i = v.as_int()) {
          // The lowest 64-bit integer has no positive counterpart, and negating it would be
          // undefined in C++, so the batch is given up.
          if (*i == std::numeric_limits<std::int64_t>::min()) return false;
          n.values[row] = Value(-*i);
        } else if (const double* d = v.as_float()) {
          n.values[row] = Value(-*d);
        } else {
          // Null and anything that is not a number negate to null.
          n.values[row] = Value();
        }
      }
      return true;
    case Op::NullTest:
      if (!eval(n.a, live)) return false;
      // The inequality flips the test for IS NOT NULL. A null row gives true != false, so true,
      // for IS NULL and true != true, so false, for IS NOT NULL.
      for (std::uint32_t row : live) n.values[row] = Value(is_null(n.a, row) != n.negated);
      return true;
    case Op::TriValue:
      if (!eval(n.a, live)) return false;
      for (std::uint32_t row : live) {
        const Tri t = nodes_[n.a].tris[row];
        // Unknown has no boolean of its own and becomes null.
        n.values[row] = t == Tri::Unknown ? Value() : Value(t == Tri::True);
      }
      return true;
    default:
      // The operations left to the row evaluator: the original expression is evaluated once for
      // each live row.
      for (std::uint32_t row : live) {
        Result<Value> v = evaluate_expression(ctx_, *n.expr, row_of(row));
        if (!v.ok()) return false;
        n.values[row] = std::move(v).value();
      }
      return true;
  }
}

bool Run::eval_outcomes(Node& n, Live live) {
  switch (n.op) {
    case Op::Compare: {
      if (!eval(n.a, live) || !eval(n.b, live)) return false;
      // A column's cells against a constant integer or text (on either
      // side): the cells of that kind are decided here, any other row below.
      std::vector<std::uint32_t> rest;
      // Regex matching is left out because it tests a pattern and not an order, which the cell
      // comparisons cannot express.
      if (const bool left_cells = holds_raw(nodes_[n.a]) && nodes_[n.b].op == Op::Constant,
          right_cells = holds_raw(nodes_[n.b]) && nodes_[n.a].op == Op::Constant;
          (left_cells || right_cells) && n.comparison != ComparisonOp::RegexMatch) {
        const Node& cells = nodes_[left_cells ? n.a : n.b];
        const Value& constant = *nodes_[left_cells ? n.b : n.a].constant;
        // The cell must stand on the left, so with the constant there the operator is mirrored: 5
        // < n.age becomes n.age > 5.
        const ComparisonOp op = left_cells ? n.comparison : mirrored_comparison(n.comparison);
        const std::int64_t* k = constant.as_int();
        const std::string* t = constant.as_string();
        if (k != nullptr || t != nullptr) {
          rest.reserve(live.size());
          const RawCell::Kind kind = k != nullptr ? RawCell::Kind::Int : RawCell::Kind::Text;
          for (std::uint32_t row : live) {
            const RawCell& c = cells.raw[row];
            // Only a cell of the constant's own kind is settled here. A float cell against an
            // integer constant, or a cell without a raw value, waits for the general loop.
            if (c.kind != kind) {
              rest.push_back(row);
              continue;
            }
            n.tris[row] = k != nullptr ? compare_cells(c.i, op, *k) : compare_cells(c.text, op, std::string_view(*t));
          }
          // The loop below now sees only the unsettled rows. `rest` is declared outside this block
          // because `live` is a view of it and is read after the block ends.
          live = rest;
        }
      }
      for (std::uint32_t row : live) {
        std::int64_t l = 0, r = 0;
        double lf = 0, rf = 0;
        // Calling a regex operand "no number" takes the row past every shortcut to
        // evaluate_comparison.
        const RawCell::Kind lk =
            n.comparison == ComparisonOp::RegexMatch ? RawCell::Kind::None : number_at(n.a, row, l, lf);
        const RawCell::Kind rk = lk == RawCell::Kind::None ? lk : number_at(n.b, row, r, rf);
        if (lk == RawCell::Kind::Int && rk == RawCell::Kind::Int) {
          // Dereferenced without a test: regex rows have kind None by now and cannot get here.
          n.tris[row] = *compare_integers(l, n.comparison, r);
          continue;
        }
        if (lk == RawCell::Kind::Float && rk == RawCell::Kind::Float) {
          n.tris[row] = compare_floats(lf, n.comparison, rf);
          continue;
        }
        if (lk == RawCell::Kind::Int && rk == RawCell::Kind::Float) {
          n.tris[row] = compare_ordered(compare_int_with_float(l, rf), n.comparison);
          continue;
        }
        if (lk == RawCell::Kind::Float && rk == RawCell::Kind::Int) {
          // The helper takes the integer first, so the order is turned round again. For 2.5 < 3 it
          // finds 3 greater than 2.5, flipped to Less, so True.
          n.tris[row] = compare_ordered(flipped(compare_int_with_float(r, lf)), n.comparison);
          continue;
        }
        std::string_view ls, rs;
        if (lk == RawCell::Kind::None && n.comparison != ComparisonOp::RegexMatch && text_at(n.a, row, ls) &&
            text_at(n.b, row, rs)) {
          // Compares bytes as unsigned values, which for UTF-8 text gives the order of the code
          // points.
          const int order = ls.compare(rs);
          n.tris[row] = compare_ordered(order < 0   ? ConditionOrder::Less
                                        : order > 0 ? ConditionOrder::Greater
                                                    : ConditionOrder::Equal,
                                        n.comparison);
          continue;
        }
        // What is left: nulls, lists, mixed kinds and regex matches. An error, as from any row,
        // gives up the batch.
        Result<Tri> t = evaluate_comparison(value(n.a, row), n.comparison, value(n.b, row));
        if (!t.ok()) return false;
        n.tris[row] = *t;
      }
      return true;
    }
    case Op::And:
    case Op::Or: {
      if (!eval(n.a, live)) return false;
      // The left outcome that settles the result alone: False for AND, True for OR.
      const Tri decided = n.op == Op::And ? Tri::False : Tri::True;
      const std::vector<Tri>& left = nodes_[n.a].tris;
      const std::vector<std::uint32_t> rest = undecided(live, left, decided);
      // The right side is evaluated only for rows still open, so an error there does not count
      // against rows the left side has settled.
      if (!eval(n.b, rest)) return false;
      const std::vector<Tri>& right = nodes_[n.b].tris;
      // The left side must be tested first. For a settled row the right column was not filled in
      // this run and may hold an outcome from an earlier batch.
      for (std::uint32_t row : live)
        n.tris[row] = left[row] == decided ? decided
                      : n.op == Op::And    ? tri_and(left[row], right[row])
                                           : tri_or(left[row], right[row]);
      return true;
    }
    case Op::Xor:
      if (!eval(n.a, live) || !eval(n.b, live)) return false;
      // Neither side can settle an XOR alone, so both were evaluated for all live rows.
      for (std::uint32_t row : live) n.tris[row] = tri_xor(nodes_[n.a].tris[row], nodes_[n.b].tris[row]);
      return true;
    case Op::Not:
      if (!eval(n.a, live)) return false;
      for (std::uint32_t row : live) n.tris[row] = tri_not(nodes_[n.a].tris[row]);
      return true;
    case Op::NullCheck:
      if (!eval(n.a, live)) return false;
      for (std::uint32_t row : live) n.tris[row] = tri_of(is_null(n.a, row) != n.negated);
      return true;
    case Op::Text:
      if (!eval(n.a, live) || !eval(n.b, live)) return false;
      for (std::uint32_t row : live) {
        std::string_view s, p;
        // A null or a value that is not a text, on either side, makes the outcome unknown and not
        // an error.
        if (!text_at(n.a, row, s) || !text_at(n.b, row, p)) {
          n.tris[row] = Tri::Unknown;
          continue;
        }
        switch (n.text) {
          case TextKind::StartsWith: n.tris[row] = tri_of(s.starts_with(p)); break;
          case TextKind::EndsWith: n.tris[row] = tri_of(s.ends_with(p)); break;
          case TextKind::Contains: n.tris[row] = tri_of(s.find(p) != std::string_view::npos); break;
        }
      }
      return true;
    case Op::InValues:
      if (!eval(n.a, live)) return false;
      for (std::uint32_t row : live)
        n.tris[row] = n.literal_set ? list_membership(value(n.a, row), *n.set, n.list_has_null)
                                    : in_items(value(n.a, row), n.items);
      return true;
    case Op::InItems: {
      // As by rows: no items is false whatever the value, a null value is
      // unknown, and the first equal item decides.
      if (!eval(n.a, live)) return false;
      // The rows not yet matched. A row with a null value is settled as Unknown at once and does
      // not enter.
      std::vector<std::uint32_t> open;
      open.reserve(live.size());
      for (std::uint32_t row : live) {
        n.tris[row] = n.arguments.empty() ? Tri::False : is_null(n.a, row) ? Tri::Unknown : Tri::False;
        if (!n.arguments.empty() && !is_null(n.a, row)) open.push_back(row);
      }
      // Stops as soon as no row is open, so later items are not evaluated at all.
      for (std::size_t k = 0; k < n.arguments.size() && !open.empty(); ++k) {
        const std::uint32_t item = n.arguments[k];
        if (!eval(item, open)) return false;
        std::size_t still = 0;
        for (std::uint32_t row : open) {
          const Tri t = value_equals_tristate(value(n.a, row), value(item, row));
          if (t == Tri::True) {
            n.tris[row] = t;
            continue;
          }
          // Kept while the row stays open: a later match overwrites it with True, while a later
          // False writes nothing.
          if (t == Tri::Unknown) n.tris[row] = t;
          // Compacts the list in place. `still` cannot pass the position being read, so no unread
          // row is overwritten; the size is cut only after the loop.
          open[still++] = row;
        }
        open.resize(still);
      }
      return true;
    }
    case Op::InList:
      if (!eval(n.a, live) || !eval(n.b, live)) return false;
      for (std::uint32_t row : live) {
        const Value& list = value(n.b, row);
        // A real list is searched where it lies, without a copy. Only other values go through the
        // coercion below.
        if (const ValueList* items = list.as_list()) {
          n.tris[row] = list_membership(value(n.a, row), *items, false);
          continue;
        }
        Result<std::optional<ValueList>> items = coerce_to_owned_list(list, "IN");
        if (!items.ok()) return false;
        // No list after the coercion gives Unknown, whereas a failed coercion gives up the batch.
        n.tris[row] = *items ? list_membership(value(n.a, row), **items, false) : Tri::Unknown;
      }
      return true;
    default:
      // Predicates without a column form are evaluated from the original tree, row by row.
      for (std::uint32_t row : live) {
        Result<Tri> t = evaluate_predicate(ctx_, *n.pred, row_of(row));
        if (!t.ok()) return false;
        n.tris[row] = *t;
      }
      return true;
  }
}

}  // namespace batch

using batch::Op;
using batch::Run;

// Compiles one condition, so the program has a single root, the one filter() and outcomes() use.
// The reader is set before compiling, as the node column reads are built from it. The cast gives
// null for another kind of graph or for none, and properties then go through the graph's general
// interface.
BatchEvaluator::BatchEvaluator(const ExecutionContext& ctx, const Predicate& predicate, const BindingRow& first)
    : ctx_(ctx), program_(std::make_unique<batch::Program>()) {
  program_->reader = dynamic_cast<const DirGraphReader*>(ctx.graph);
  program_->roots.push_back(compile_predicate(ctx, schema_, *program_, first, predicate));
  if (program_->reader != nullptr && reads_relationship_columns(ctx))
    relationship_columns_ = &program_->reader->dir_graph();
}

// Compiles each expression to a root of its own, in the order given, so evaluate() can pick one by
// its position. All share one schema and one node array.
BatchEvaluator::BatchEvaluator(const ExecutionContext& ctx, std::span<const Expression> expressions,
                               const BindingRow& first)
    : ctx_(ctx), program_(std::make_unique<batch::Program>()) {
  program_->reader = dynamic_cast<const DirGraphReader*>(ctx.graph);
  for (const Expression& e : expressions)
    program_->roots.push_back(compile_expression(ctx, schema_, *program_, first, e));
  if (program_->reader != nullptr && reads_relationship_columns(ctx))
    relationship_columns_ = &program_->reader->dir_graph();
}

// Defined here, where Program is a complete type, as its unique_ptr needs that to delete it.
BatchEvaluator::~BatchEvaluator() = default;

// Looks only at the roots. One root that is a column operation is enough, even if part of its
// subtree is handed to the row evaluator; a missing parameter does not count.
bool BatchEvaluator::batched() const {
  for (std::uint32_t root : program_->roots) {
    const batch::Op op = program_->nodes[root].op;
    if (op != batch::Op::RowExpression && op != batch::Op::RowPredicate && op != batch::Op::MissingParameter)
      return true;
  }
  return false;
}

// True when node and relationship ids in the slots are enough and no bound row is needed. One row
// operation anywhere is enough to refuse, as is a variable or property over a slot of another
// kind. A relationship's property passes, but the relationship itself as a variable does not.
bool BatchEvaluator::answers_from_slots() const {
  for (const batch::Node& n : program_->nodes) {
    if (n.op == batch::Op::RowExpression || n.op == batch::Op::RowPredicate) return false;
    if (n.op == batch::Op::Property && n.relationship_read) continue;
    if ((n.op == batch::Op::Variable || n.op == batch::Op::Property) && schema_.slots[n.slot].kind != SlotKind::Node)
      return false;
  }
  return true;
}

// Hands the row map to each typed read of this variable's properties. Properties without such a
// read are passed over, so a program with none is left unchanged.
void BatchEvaluator::read_node_rows(std::string_view variable, const std::shared_ptr<const NodeRowMap>& rows) {
  for (batch::Node& n : program_->nodes)
    if (n.op == batch::Op::Property && n.read && !n.relationship_read && n.variable == variable) n.read->use_rows(rows);
}

// Narrows the batch's selection to the rows where the condition is True. On false the selection is
// untouched, so the caller can still evaluate the same rows another way.
bool BatchEvaluator::filter(RowBatch& batch) {
  const std::uint32_t root = program_->roots.front();
  Run run(ctx_, schema_, program_->nodes, batch, relationship_columns_);
  if (!run.eval(root, batch.selection)) return false;
  const std::vector<Tri>& tris = program_->nodes[root].tris;
  std::size_t kept = 0;
  // Unknown is dropped like False, as WHERE requires. The kept rows are written over the front of
  // the selection, which works because `kept` cannot pass the row being read.
  for (std::uint32_t row : batch.selection)
    if (tris[row] == Tri::True) batch.selection[kept++] = row;
  batch.selection.resize(kept);
  return true;
}

// Indexed by row number and filled only for the rows the last run was given, those selected before
// filter() narrowed them. The next run writes over it.
const std::vector<Tri>& BatchEvaluator::outcomes() const { return program_->nodes[program_->roots.front()].tris; }

// `item` is the position of the expression in the list given to the constructor. Only selected
// rows of `out` are written.
bool BatchEvaluator::evaluate(RowBatch& batch, std::size_t item, std::vector<Value>& out) {
  const std::uint32_t root = program_->roots[item];
  Run run(ctx_, schema_, program_->nodes, batch, relationship_columns_);
  if (!run.eval(root, batch.selection)) return false;
  out.resize(batch.size);
  batch::Node& n = program_->nodes[root];
  for (std::uint32_t row : batch.selection) {
    if (n.op == Op::Constant) {
      // Copied, since the one constant serves all rows and later batches. Other results are moved
      // out, as the next run fills their column anew.
      out[row] = *n.constant;
    } else {
      run.value(root, row);  // a raw cell made into its value
      out[row] = std::move(n.values[row]);
    }
  }
  return true;
}

}  // namespace tessel::cypher::exec
