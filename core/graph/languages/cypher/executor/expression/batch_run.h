// The evaluation of a batch program over a RowBatch, shared by the
// evaluator's sources: each operation fills its result columns for the live
// rows it is given. Private to the evaluator.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "graph/languages/cypher/executor/expression/batch_program.h"

namespace tessel {
struct DirGraph;
}

namespace tessel::cypher::exec::batch {

using Live = std::span<const std::uint32_t>;

class Run {
 public:
  Run(const ExecutionContext& ctx, const RowSchema& schema, std::vector<Node>& nodes, RowBatch& batch,
      const DirGraph* columns)
      : ctx_(ctx), schema_(schema), nodes_(nodes), batch_(batch), columns_(columns) {
    // The cells of the last batch are no longer read.
    for (Node& n : nodes_) n.held.clear();
  }

  // False when some row must be evaluated by the row evaluator.
  bool eval(std::uint32_t at, Live live);

  // The value of a value node at a row, built from its raw cell when needed.
  const Value& value(std::uint32_t at, std::uint32_t row) {
    Node& n = nodes_[at];
    if (n.op == Op::Constant) return *n.constant;
    if (holds_raw(n) && n.raw[row].kind != RawCell::Kind::None) {
      const RawCell& c = n.raw[row];
      switch (c.kind) {
        case RawCell::Kind::Int: n.values[row] = Value(c.i); break;
        case RawCell::Kind::UniqueId: n.values[row] = Value(UniqueId{static_cast<std::uint32_t>(c.i)}); break;
        case RawCell::Kind::Float: n.values[row] = Value(c.f); break;
        case RawCell::Kind::Text: n.values[row] = Value(std::string(c.text)); break;
        case RawCell::Kind::None: break;
      }
      n.raw[row].kind = RawCell::Kind::None;
    }
    return n.values[row];
  }

 private:
  static bool holds_raw(const Node& n) {
    return n.op == Op::Property || n.op == Op::Arith || n.op == Op::Function || n.op == Op::Case;
  }
  bool int_at(std::uint32_t at, std::uint32_t row, std::int64_t& out) const {
    const Node& n = nodes_[at];
    if (holds_raw(n) && n.raw[row].kind != RawCell::Kind::None) {
      out = n.raw[row].i;
      return n.raw[row].kind == RawCell::Kind::Int;
    }
    const Value& v = n.op == Op::Constant ? *n.constant : n.values[row];
    if (const std::int64_t* i = v.as_int()) {
      out = *i;
      return true;
    }
    return false;
  }
  // The number a value node holds at a row, read without a Value: an
  // Int64 into `i`, a Float64 into `f`; None for every other kind.
  RawCell::Kind number_at(std::uint32_t at, std::uint32_t row, std::int64_t& i, double& f) const {
    const Node& n = nodes_[at];
    if (holds_raw(n) && n.raw[row].kind != RawCell::Kind::None) {
      const RawCell& c = n.raw[row];
      if (c.kind == RawCell::Kind::Int) i = c.i;
      if (c.kind == RawCell::Kind::Float) f = c.f;
      return c.kind == RawCell::Kind::Int || c.kind == RawCell::Kind::Float ? c.kind : RawCell::Kind::None;
    }
    const Value& v = n.op == Op::Constant ? *n.constant : n.values[row];
    if (const std::int64_t* x = v.as_int()) {
      i = *x;
      return RawCell::Kind::Int;
    }
    if (const double* x = v.as_float()) {
      f = *x;
      return RawCell::Kind::Float;
    }
    return RawCell::Kind::None;
  }
  // A text, or none; Null when the cell is no text.
  bool text_at(std::uint32_t at, std::uint32_t row, std::string_view& out) const {
    const Node& n = nodes_[at];
    if (holds_raw(n) && n.raw[row].kind != RawCell::Kind::None) {
      out = n.raw[row].text;
      return n.raw[row].kind == RawCell::Kind::Text;
    }
    const Value& v = n.op == Op::Constant ? *n.constant : n.values[row];
    if (const std::string* s = v.as_string()) {
      out = *s;
      return true;
    }
    return false;
  }
  bool is_null(std::uint32_t at, std::uint32_t row) const {
    const Node& n = nodes_[at];
    if (n.op == Op::Constant) return n.constant->is_null();
    if (holds_raw(n) && n.raw[row].kind != RawCell::Kind::None) return false;
    return n.values[row].is_null();
  }
  const BindingRow& row_of(std::uint32_t row) const { return batch_.rows[row]; }

  bool eval_values(Node& n, Live live);
  bool eval_outcomes(Node& n, Live live);
  bool eval_property(Node& n, Live live);
  bool eval_relationship_property(Node& n, Live live);
  bool eval_arith(Node& n, Live live);
  bool eval_function(Node& n, Live live);
  bool eval_number_function(Node& n, Live live);
  bool eval_text_function(Node& n, Live live);
  bool eval_coalesce(Node& n, Live live);
  bool eval_two_numbers(Node& n, Live live);
  bool eval_text_edit(Node& n, Live live);
  bool eval_case(Node& n, Live live);
  // The cell of value node `from` at `row` as node `to`'s cell at that row.
  void take(Node& to, std::uint32_t from, std::uint32_t row);

  const ExecutionContext& ctx_;
  const RowSchema& schema_;
  std::vector<Node>& nodes_;
  RowBatch& batch_;
  const DirGraph* columns_;  // the graph whose relationship columns may be read
};

}  // namespace tessel::cypher::exec::batch
