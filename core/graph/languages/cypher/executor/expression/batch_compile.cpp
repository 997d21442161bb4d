// Compilation of expression trees into the column operations of a batch
// program: each kind the columns answer becomes its operation, any other
// subtree one operation that hands its rows to the row evaluator.
#include "graph/languages/cypher/executor/expression/batch_program.h"

#include "graph/languages/cypher/parser/display_text.h"
#include "graph/languages/cypher/parser/function_id.h"
#include "graph/languages/cypher/planner/relationship_reserved_keys.h"

namespace tessel::cypher::exec::batch {
namespace {

using E = Expression;
using P = Predicate;

// The functions the columns answer, at the argument counts whose every
// argument the row function reads (length of a variable may count a path
// binding's hops, which the columns do not hold).
std::optional<FunctionKind> column_function(const Expression::FunctionCall& f) {
  // The id stored in the call is trusted first, and the name is looked up only where that id is
  // still unresolved.
  FunctionId id = static_cast<FunctionId>(f.function_id);
  if (id == FunctionId::Unresolved) id = resolve_function_id(f.name);
  const std::size_t count = f.args.size();
  // With any other argument count the result is empty, and the caller then hands the whole call to
  // the row evaluator.
  auto one = [&](FunctionKind kind) { return count == 1 ? std::optional(kind) : std::nullopt; };
  switch (id) {
    case FunctionId::Abs: return one(FunctionKind::Abs);
    case FunctionId::ToFloat: return one(FunctionKind::ToFloat);
    // Takes any number of arguments from one up; only an empty call is left to the rows.
    case FunctionId::Coalesce: return count == 0 ? std::nullopt : std::optional(FunctionKind::Coalesce);
    case FunctionId::ToInteger: return one(FunctionKind::ToInteger);
    case FunctionId::Round: return count == 1 || count == 2 ? std::optional(FunctionKind::Round) : std::nullopt;
    case FunctionId::Floor: return one(FunctionKind::Floor);
    case FunctionId::Ceil: return one(FunctionKind::Ceil);
    case FunctionId::Sqrt: return one(FunctionKind::Sqrt);
    case FunctionId::ToLower: return one(FunctionKind::ToLower);
    case FunctionId::ToUpper: return one(FunctionKind::ToUpper);
    case FunctionId::ToString: return one(FunctionKind::ToString);
    case FunctionId::Size: return one(FunctionKind::Size);
    case FunctionId::Length:
      return count == 1 && f.args[0].kind() != ExprKind::Variable ? std::optional(FunctionKind::Length) : std::nullopt;
    case FunctionId::Substring: return count == 2 || count == 3 ? std::optional(FunctionKind::Substring) : std::nullopt;
    case FunctionId::Trim: return one(FunctionKind::Trim);
    case FunctionId::Ltrim: return one(FunctionKind::Ltrim);
    case FunctionId::Rtrim: return one(FunctionKind::Rtrim);
    case FunctionId::Sign: return one(FunctionKind::Sign);
    // These share one kind because they have the same shape, one number in and one out. The node's
    // `id` is what tells them apart later.
    case FunctionId::Log:
    case FunctionId::Log10:
    case FunctionId::Exp:
    case FunctionId::Sin:
    case FunctionId::Cos:
    case FunctionId::Tan:
    case FunctionId::Asin:
    case FunctionId::Acos:
    case FunctionId::Atan:
    case FunctionId::Cot:
    case FunctionId::Haversin:
    case FunctionId::Degrees:
    case FunctionId::Radians: return one(FunctionKind::Float);
    // The two-argument counterpart, again told apart by `id`.
    case FunctionId::Pow:
    case FunctionId::Atan2: return count == 2 ? std::optional(FunctionKind::FloatTwo) : std::nullopt;
    case FunctionId::Left: return count == 2 ? std::optional(FunctionKind::Left) : std::nullopt;
    case FunctionId::Right: return count == 2 ? std::optional(FunctionKind::Right) : std::nullopt;
    case FunctionId::Replace: return count == 3 ? std::optional(FunctionKind::Replace) : std::nullopt;
    case FunctionId::Split: return count == 2 ? std::optional(FunctionKind::Split) : std::nullopt;
    default: return std::nullopt;
  }
}

// Walks a tree and appends one node per operation to a flat array, children before their parent,
// handing back the index of the node just added. Nodes keep pointers into the tree and into the
// context's parameters, so both must outlive the program.
class Compiler {
 public:
  Compiler(const ExecutionContext& ctx, RowSchema& schema, std::vector<Node>& nodes, const DirGraphReader* reader,
           const BindingRow& first)
      : ctx_(ctx), schema_(schema), nodes_(nodes), reader_(reader), first_(first) {}

  std::uint32_t expression(const Expression& e);
  std::uint32_t predicate(const Predicate& p);

 private:
  // Returns an index and not a pointer, because a later append may move the whole array.
  std::uint32_t add(Node n) {
    nodes_.push_back(std::move(n));
    return static_cast<std::uint32_t>(nodes_.size() - 1);
  }
  // The kind of a slot comes from what the first row binds to the name, and a name that row does
  // not bind is taken as a plain value. Rows that turn out differently are handled during
  // evaluation, by way of the row evaluator.
  std::size_t slot_of(const std::string& name) {
    return schema_.slot(name, binding_kind(first_, name).value_or(SlotKind::Value));
  }
  // Also serves Not, which passes kNoChild as its second side.
  std::uint32_t binary(Op op, std::uint32_t a, std::uint32_t b) {
    Node n;
    n.op = op;
    n.a = a;
    n.b = b;
    return add(std::move(n));
  }

  const ExecutionContext& ctx_;
  RowSchema& schema_;
  std::vector<Node>& nodes_;
  const DirGraphReader* reader_;
  // Read only for the kinds of its bindings while compiling; no value of this row enters the
  // program.
  const BindingRow& first_;
};

// Builds the node locally and appends it last, after its children. A kind that leaves the switch
// by `break` ends as a single RowExpression node at the bottom.
std::uint32_t Compiler::expression(const Expression& e) {
  Node n;
  // Kept on each node, since the row evaluator needs the original subtree for RowExpression and
  // for variables the slots cannot answer.
  n.expr = &e;
  switch (e.kind()) {
    case ExprKind::Literal:
      n.op = Op::Constant;
      // Points at the literal inside the tree, so one value serves each row of each batch.
      n.constant = &e.as<E::Literal>()->value;
      return add(std::move(n));
    case ExprKind::Parameter: {
      auto it = ctx_.parameters.find(e.as<E::Parameter>()->name);
      // A missing parameter does not fail here. It becomes a node that fails only if some row asks
      // for it, so a right side of AND that no row reaches stays harmless.
      n.op = it == ctx_.parameters.end() ? Op::MissingParameter : Op::Constant;
      if (it != ctx_.parameters.end()) n.constant = &it->second;
      return add(std::move(n));
    }
    case ExprKind::Variable:
      n.op = Op::Variable;
      n.slot = slot_of(e.as<E::Variable>()->name);
      return add(std::move(n));
    case ExprKind::PropertyAccess: {
      const auto& p = *e.as<E::PropertyAccess>();
      n.op = Op::Property;
      n.slot = slot_of(p.variable);
      n.variable = p.variable;
      n.key = p.property;
      // The typed column read exists only for a node slot over a graph this reader knows.
      // Otherwise `read` stays null, and evaluation takes the slower property routes.
      if (reader_ != nullptr && schema_.slots[n.slot].kind == SlotKind::Node)
        n.read = std::make_unique<NodeColumnRead>(reader_->dir_graph(), p.property);
      // A relationship read checks the incarnation its row saw under a
      // registry, and the keys it answers from itself need its ends.
      n.relationship_read = schema_.slots[n.slot].kind == SlotKind::Relationship && !ctx_.identity_registry &&
                            !relationship_answers_key(p.property);
      return add(std::move(n));
    }
    case ExprKind::Add:
    case ExprKind::Subtract:
    case ExprKind::Multiply:
    case ExprKind::Divide:
    case ExprKind::Modulo: {
      // The five operations are separate types with equally named sides. The typed access gives
      // null for all but the one that matches, so exactly one of the calls below sets both
      // pointers.
      const Child<Expression>* l = nullptr;
      const Child<Expression>* r = nullptr;
      auto sides = [&](const auto* k) {
        if (k != nullptr) l = &k->left, r = &k->right;
      };
      sides(e.as<E::Add>());
      sides(e.as<E::Subtract>());
      sides(e.as<E::Multiply>());
      sides(e.as<E::Divide>());
      sides(e.as<E::Modulo>());
      const std::uint32_t a = expression(**l);
      const std::uint32_t b = expression(**r);
      n.op = Op::Arith;
      // One operation covers all five kinds; this field picks the rule for each row.
      n.arith = e.kind();
      n.a = a;
      n.b = b;
      return add(std::move(n));
    }
    case ExprKind::Negate: {
      const std::uint32_t a = expression(*e.as<E::Negate>()->operand);
      n.op = Op::Negate;
      n.a = a;
      return add(std::move(n));
    }
    case ExprKind::IsNull:
    case ExprKind::IsNotNull: {
      const bool negated = e.kind() == ExprKind::IsNotNull;
      // Only the access that fits the kind is dereferenced, as the other one is null.
      const std::uint32_t a = expression(negated ? *e.as<E::IsNotNull>()->operand : *e.as<E::IsNull>()->operand);
      n.op = Op::NullTest;
      n.negated = negated;
      n.a = a;
      return add(std::move(n));
    }
    case ExprKind::PredicateExpr: {
      // A predicate used as a value: its outcomes are turned into true, false or, for unknown,
      // null.
      const std::uint32_t a = predicate(*e.as<E::PredicateExpr>()->predicate);
      n.op = Op::TriValue;
      n.a = a;
      return add(std::move(n));
    }
    case ExprKind::FunctionCall: {
      const auto& f = *e.as<E::FunctionCall>();
      const std::optional<FunctionKind> kind = column_function(f);
      // An aggregate's call reads the result the aggregation stored; size()
      // of a pattern comprehension is evaluated whole, by the route that
      // counts its matches without the list.
      if (!kind || f.distinct || has_aggregate_call(e)) break;
      if (*kind == FunctionKind::Size && f.args.size() == 1 && f.args[0].kind() == ExprKind::PatternComprehension)
        break;
      // Every reason to refuse the call is tested before this loop. Refusing it later would leave
      // argument nodes in the program without a parent, and answers_from_slots looks at all nodes.
      for (const Expression& arg : f.args) n.arguments.push_back(expression(arg));
      n.op = Op::Function;
      n.function = *kind;
      // Needed beside the kind, since Float and FloatTwo each stand for several functions.
      n.id = static_cast<FunctionId>(f.function_id);
      if (n.id == FunctionId::Unresolved) n.id = resolve_function_id(f.name);
      return add(std::move(n));
    }
    case ExprKind::Case: {
      // The arms are stored flat, condition then result: CASE WHEN p THEN x WHEN q THEN y gives
      // the arguments p, x, q, y. The operand goes to `a` and the ELSE to `b`, each set only where
      // it is written.
      const auto& c = *e.as<E::Case>();
      if (c.operand) n.a = expression(**c.operand);
      // An arm of the other form is never taken, by rows as here.
      for (const auto& [condition, result] : c.when_clauses) {
        // The operand decides what a condition is: with one, an expression to compare with it,
        // without one, a predicate with an outcome of its own.
        if (c.operand) {
          const auto* arm = std::get_if<CaseCondition::ExpressionArm>(&condition.data);
          if (arm == nullptr) continue;
          n.arguments.push_back(expression(*arm->expression));
        } else {
          const auto* arm = std::get_if<CaseCondition::PredicateArm>(&condition.data);
          if (arm == nullptr) continue;
          n.arguments.push_back(predicate(*arm->predicate));
        }
        n.arguments.push_back(expression(result));
      }
      if (c.else_expr) n.b = expression(**c.else_expr);
      n.op = Op::Case;
      return add(std::move(n));
    }
    default: break;
  }
  // The subtree becomes one node and none of its children are compiled, so its rows are evaluated
  // whole.
  n.op = Op::RowExpression;
  return add(std::move(n));
}

// The counterpart for conditions. It calls expression() for operands, and that calls back here for
// predicates used as values, so both add to the same array.
std::uint32_t Compiler::predicate(const Predicate& p) {
  Node n;
  n.pred = &p;
  switch (p.kind()) {
    case PredKind::Comparison: {
      const auto& c = *p.as<P::Comparison>();
      const std::uint32_t a = expression(*c.left);
      const std::uint32_t b = expression(*c.right);
      n.op = Op::Compare;
      n.comparison = c.op;
      n.a = a;
      n.b = b;
      return add(std::move(n));
    }
    case PredKind::And: {
      const auto& x = *p.as<P::And>();
      // The left side is compiled in a statement of its own because C++ leaves the order of call
      // arguments open. Two nested calls could put the right side's nodes first.
      const std::uint32_t a = predicate(*x.left);
      return binary(Op::And, a, predicate(*x.right));
    }
    case PredKind::Or: {
      const auto& x = *p.as<P::Or>();
      const std::uint32_t a = predicate(*x.left);
      return binary(Op::Or, a, predicate(*x.right));
    }
    case PredKind::Xor: {
      const auto& x = *p.as<P::Xor>();
      const std::uint32_t a = predicate(*x.left);
      return binary(Op::Xor, a, predicate(*x.right));
    }
    case PredKind::Not: return binary(Op::Not, predicate(*p.as<P::Not>()->operand), kNoChild);
    case PredKind::IsNull:
    case PredKind::IsNotNull: {
      const bool negated = p.kind() == PredKind::IsNotNull;
      // Assigning the recursion's result directly is fine because `n` is a local. Written into an
      // element of the node array, it could land in storage the recursion has just moved.
      n.a = expression(negated ? *p.as<P::IsNotNull>()->expr : *p.as<P::IsNull>()->expr);
      n.op = Op::NullCheck;
      n.negated = negated;
      return add(std::move(n));
    }
    case PredKind::InLiteralSet: {
      const auto& x = *p.as<P::InLiteralSet>();
      n.a = expression(*x.expr);
      n.op = Op::InValues;
      n.literal_set = true;
      // Refers to the set inside the predicate instead of copying it, with a flag beside it that
      // says whether the list held a null.
      n.set = &x.values.values;
      n.list_has_null = x.values.has_null;
      return add(std::move(n));
    }
    case PredKind::In: {
      const auto& x = *p.as<P::In>();
      bool literals = true;
      // A single item that is not a literal sends the whole list down the item-by-item route: `x
      // IN [1, 2]` stays here, `x IN [1, $p]` does not. An empty list counts as all literals.
      for (const Expression& item : x.list) literals &= item.kind() == ExprKind::Literal;
      if (!literals) {
        // Items read from the rows: each evaluated only for the rows no
        // item before it matched.
        n.a = expression(*x.expr);
        for (const Expression& item : x.list) n.arguments.push_back(expression(item));
        n.op = Op::InItems;
        return add(std::move(n));
      }
      // The literals are gathered once at compile time, so no row has to evaluate them.
      for (const Expression& item : x.list) n.items.push_back(item.as<E::Literal>()->value);
      n.a = expression(*x.expr);
      n.op = Op::InValues;
      return add(std::move(n));
    }
    case PredKind::InExpression: {
      const auto& x = *p.as<P::InExpression>();
      // The list is one expression here, such as a variable or a property, so its items are known
      // only once each row is evaluated.
      const std::uint32_t a = expression(*x.expr);
      n.b = expression(*x.list_expr);
      n.a = a;
      n.op = Op::InList;
      return add(std::move(n));
    }
    case PredKind::StartsWith:
    case PredKind::EndsWith:
    case PredKind::Contains: {
      // As with arithmetic, only the matching type gives a non-null pointer. That branch sets the
      // operand, the pattern and the kind of text test together.
      const Child<Expression>* operand = nullptr;
      const Child<Expression>* pattern = nullptr;
      if (const auto* s = p.as<P::StartsWith>())
        operand = &s->expr, pattern = &s->pattern, n.text = TextKind::StartsWith;
      if (const auto* s = p.as<P::EndsWith>()) operand = &s->expr, pattern = &s->pattern, n.text = TextKind::EndsWith;
      if (const auto* s = p.as<P::Contains>()) operand = &s->expr, pattern = &s->pattern, n.text = TextKind::Contains;
      const std::uint32_t a = expression(**operand);
      n.b = expression(**pattern);
      n.a = a;
      n.op = Op::Text;
      return add(std::move(n));
    }
    default: break;
  }
  // As for expressions, a kind not handled above is left whole to the row evaluator.
  n.op = Op::RowPredicate;
  return add(std::move(n));
}

}  // namespace

// The result is the index of the expression's root. Several expressions may be compiled into one
// program, each adding its nodes behind the earlier ones. The program's reader must be set before
// the call, as the compiler takes its pointer by value.
std::uint32_t compile_expression(const ExecutionContext& ctx, RowSchema& schema, Program& program,
                                 const BindingRow& first, const Expression& e) {
  return Compiler(ctx, schema, program.nodes, program.reader, first).expression(e);
}

std::uint32_t compile_predicate(const ExecutionContext& ctx, RowSchema& schema, Program& program,
                                const BindingRow& first, const Predicate& p) {
  return Compiler(ctx, schema, program.nodes, program.reader, first).predicate(p);
}

}  // namespace tessel::cypher::exec::batch
