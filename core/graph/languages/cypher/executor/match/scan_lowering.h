// The compiled per-node forms of a fused node scan's expressions and WHERE.
//
// Before the node loop a fused node-scan operator lowers each folded
// expression and predicate into a ScanExpr or ScanPredicate: every property
// access on the scanned node's variable becomes a numbered slot (an index
// into the lowering's slot list of property names), constants stay values,
// arithmetic, negation, comparisons, null tests, text tests and IN over
// literal sets are compiled, and everything else is kept as a Fallback that
// the general evaluator judges against the operator's row. One ScanLowering
// serves all the expressions of one operator run, so they share one slot
// list, numbered in the order of the lowering calls (left before right).
//
//   ScanLowering lowering{{}, "n", scan_lowering_enabled(graph)};
//   ScanExpr key = lower_scan_expression(lowering, folded_key);
//   ScanPredicate where = lower_scan_predicate(lowering, folded_where);
//
// Lowering never fails; a Fallback points into the folded expressions and
// predicates, which must outlive the compiled forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "datatypes/value.h"
#include "graph/languages/cypher/parser/expression.h"

namespace tessel {
struct DirGraph;
}

namespace tessel::cypher::exec {

struct ScanLowering {
  std::vector<std::string> slots;  // property names in order of first reference
  std::string node_variable;       // the scanned node's variable (or "_n")
  bool enabled = true;             // false: every form lowers to its Fallback
};

struct ScanExpr;

// The arithmetic of a compiled Binary, numbered as the operators are listed.
enum class ScanBinaryOp : std::uint8_t { Add = 0, Subtract = 1, Multiply = 2, Divide = 3, Modulo = 4, Concat = 5 };

struct ScanExpr {
  struct Literal {
    Value value;
  };
  struct Slot {
    std::uint32_t slot = 0;
  };
  struct Binary {
    ScanBinaryOp op = ScanBinaryOp::Add;
    Box<ScanExpr> left, right;
  };
  struct Negate {
    Box<ScanExpr> operand;
  };
  struct Fallback {
    const Expression* expression = nullptr;  // evaluated in full against the row
  };
  using Data = std::variant<Literal, Slot, Binary, Negate, Fallback>;
  Data data;

  template <class K>
  const K* as() const {
    return std::get_if<K>(&data);
  }
};

// The operator of a SlotCompare: the comparisons Equals to GreaterThanEq (in
// ComparisonOp's numbering) and the three text tests.
enum class SlotTest : std::uint8_t {
  Equals = 0,
  NotEquals = 1,
  LessThan = 2,
  LessThanEq = 3,
  GreaterThan = 4,
  GreaterThanEq = 5,
  StartsWith = 6,
  EndsWith = 7,
  Contains = 8,
};

struct ScanPredicate {
  struct And {
    Box<ScanPredicate> left, right;
  };
  struct Or {
    Box<ScanPredicate> left, right;
  };
  struct Xor {
    Box<ScanPredicate> left, right;
  };
  struct Not {
    Box<ScanPredicate> operand;
  };
  struct Compare {
    ComparisonOp op = ComparisonOp::Equals;
    Box<ScanExpr> left, right;
    // The comparison it was lowered from: a side kept as a Fallback sends
    // the whole comparison to the scan's own routes for that shape.
    const Predicate* source = nullptr;
  };
  struct SlotCompare {
    SlotTest op = SlotTest::Equals;
    std::uint32_t slot = 0;
    std::string text;
    // Set when the text was written on the left (`'m' < n.name`, held as
    // `n.name > 'm'`): a value that is not a stored text is compared in the
    // order written.
    bool mirrored = false;
  };
  struct IsNull {
    Box<ScanExpr> operand;
  };
  struct IsNotNull {
    Box<ScanExpr> operand;
  };
  struct InSet {
    Box<ScanExpr> tested;
    const MembershipSet* set = nullptr;  // the lowered InLiteralSet's values
  };
  struct Fallback {
    const Predicate* predicate = nullptr;  // evaluated in full against the row
  };
  using Data = std::variant<And, Or, Xor, Not, Compare, SlotCompare, IsNull, IsNotNull, InSet, Fallback>;
  Data data;

  template <class K>
  const K* as() const {
    return std::get_if<K>(&data);
  }
};

// The slot of `e` when lowering is enabled and `e` reads a property of the
// scanned node's variable: the position of the property's name in the slot
// list, appended when it is not there yet. None otherwise.
std::optional<std::uint32_t> scan_slot_of(ScanLowering& lowering, const Expression& e);

ScanExpr lower_scan_expression(ScanLowering& lowering, const Expression& e);
ScanPredicate lower_scan_predicate(ScanLowering& lowering, const Predicate& p);

// True when the form holds no Fallback anywhere.
bool scan_expression_is_compiled(const ScanExpr& e);
bool scan_predicate_is_compiled(const ScanPredicate& p);

// Whether a fused scan over `graph` lowers its expressions: not on disk
// storage (under any write-capture layer), and not when any node type has a
// spatial configuration (its virtual keys are read by the full rules).
bool scan_lowering_enabled(const DirGraph& graph);

}  // namespace tessel::cypher::exec
