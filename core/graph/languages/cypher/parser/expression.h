// Expression and predicate trees of a parsed Cypher query.
//
// Every value-producing piece of a query is an Expression and every condition
// a Predicate. The two trees nest into each other (PredicateExpr holds a
// predicate where a value is expected; predicates compare expressions) and
// reach graph patterns through COUNT { }, EXISTS and pattern comprehensions.
//
// Both are plain owned values: each node owns its children (single children
// through Box, optional ones through std::optional<Box>, lists inline), nothing
// is shared, and copying a tree copies it deeply. The index of each variant
// alternative is the kind's fixed number; switch on kind().
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "datatypes/value.h"

namespace tessel::cypher {

struct Expression;
struct Predicate;
struct Pattern;  // pattern.h

// Deep-copying owning pointers for the recursive parts of the trees.
template <class T>
using Child = Box<T>;
template <class T>
using OptChild = std::optional<Box<T>>;

// True when T is one of the alternatives of the variant V.
template <class T, class V>
struct is_alternative : std::false_type {};
template <class T, class... Ts>
struct is_alternative<T, std::variant<Ts...>> : std::bool_constant<(std::is_same_v<T, Ts> || ...)> {};
template <class T, class V>
inline constexpr bool is_alternative_v = is_alternative<T, V>::value;

enum class NullsOrder : std::uint8_t { First = 0, Last = 1 };

// One sort key of ORDER BY (and of a window's ORDER BY).
struct OrderItem {
  Child<Expression> expression;
  bool ascending = true;            // false when DESC was written
  std::optional<NullsOrder> nulls;  // absent unless NULLS FIRST / LAST was written
};

enum class ComparisonOp : std::uint8_t {
  Equals = 0,
  NotEquals = 1,
  LessThan = 2,
  LessThanEq = 3,
  GreaterThan = 4,
  GreaterThanEq = 5,
  RegexMatch = 6,
};

enum class ListQuantifier : std::uint8_t { Any = 0, All = 1, None = 2, Single = 3 };

// Lookup structure over the members of a MembershipSet, built with the set by
// the planner. Invariant: every member of `values` is reachable through
// exactly one of the five lists; `residual` keeps the values no class covers.
struct MembershipIndex {
  std::vector<Value> scalars;                 // Int64, Float64 and Boolean members, sorted by compare_values
  std::vector<std::string> strings;           // String members, sorted
  std::vector<Value> temporals;               // DateTime and Timestamp members, sorted by compare_values
  std::vector<std::string> temporal_strings;  // string members that read as ISO dates, sorted
  std::vector<Value> residual;                // every other member
};

// The literal members of an IN test prepared by the planner.
struct MembershipSet {
  std::vector<Value> values;
  bool has_null = false;
  std::optional<MembershipIndex> index;
};

enum class ExprKind : std::uint8_t {
  PropertyAccess = 0,
  Variable = 1,
  Literal = 2,
  FunctionCall = 3,
  Add = 4,
  Subtract = 5,
  Multiply = 6,
  Divide = 7,
  Modulo = 8,
  Concat = 9,
  Negate = 10,
  Star = 11,
  ListLiteral = 12,
  Case = 13,
  Parameter = 14,
  ListComprehension = 15,
  IndexAccess = 16,
  ListSlice = 17,
  MapProjection = 18,
  IsNull = 19,
  IsNotNull = 20,
  MapLiteral = 21,
  QuantifiedList = 22,
  Reduce = 23,
  PredicateExpr = 24,
  ExprPropertyAccess = 25,
  WindowFunction = 26,
  CountSubquery = 27,
  PatternComprehension = 28,
};

// The condition of one WHEN arm: a predicate for searched CASE, a value for
// simple CASE (CASE operand WHEN value ...).
struct CaseCondition {
  struct PredicateArm {
    Child<Predicate> predicate;
  };
  struct ExpressionArm {
    Child<Expression> expression;
  };
  std::variant<PredicateArm, ExpressionArm> data;
  bool is_predicate() const { return data.index() == 0; }
};

struct MapProjectionItem {
  struct Property {
    std::string name;
  };
  struct AllProperties {};
  struct Alias {
    std::string key;
    Child<Expression> expr;
  };
  std::variant<Property, AllProperties, Alias> data;
};

struct Expression {
  struct PropertyAccess {
    std::string variable;
    std::string property;
  };
  struct Variable {
    std::string name;
  };
  struct Literal {
    Value value;
  };
  struct FunctionCall {
    std::string name;
    std::vector<Expression> args;
    bool distinct = false;
    // The executor's function number for `name`, set when the call is
    // parsed; 0 when the call was built elsewhere (dispatch then looks the
    // name up). Whoever renames a call sets it again.
    std::uint16_t function_id = 0;
  };
  struct Add {
    Child<Expression> left, right;
  };
  struct Subtract {
    Child<Expression> left, right;
  };
  struct Multiply {
    Child<Expression> left, right;
  };
  struct Divide {
    Child<Expression> left, right;
  };
  struct Modulo {
    Child<Expression> left, right;
  };
  struct Concat {
    Child<Expression> left, right;
  };
  struct Negate {
    Child<Expression> operand;
  };
  struct Star {};
  struct ListLiteral {
    std::vector<Expression> items;
  };
  struct Case {
    OptChild<Expression> operand;
    std::vector<std::pair<CaseCondition, Expression>> when_clauses;
    OptChild<Expression> else_expr;
  };
  struct Parameter {
    std::string name;
  };
  struct ListComprehension {
    std::string variable;
    Child<Expression> list_expr;
    OptChild<Predicate> filter;
    OptChild<Expression> map_expr;
  };
  struct IndexAccess {
    Child<Expression> expr, index;
  };
  struct ListSlice {
    Child<Expression> expr;
    OptChild<Expression> start, end;
  };
  struct MapProjection {
    std::string variable;
    std::vector<MapProjectionItem> items;
  };
  struct IsNull {
    Child<Expression> operand;
  };
  struct IsNotNull {
    Child<Expression> operand;
  };
  struct MapLiteral {
    std::vector<std::pair<std::string, Expression>> entries;
  };
  struct QuantifiedList {
    ListQuantifier quantifier = ListQuantifier::Any;
    std::string variable;
    Child<Expression> list_expr;
    Child<Predicate> filter;
  };
  struct Reduce {
    std::string accumulator;
    Child<Expression> init;
    std::string variable;
    Child<Expression> list_expr;
    Child<Expression> body;
  };
  struct PredicateExpr {
    Child<Predicate> predicate;
  };
  struct ExprPropertyAccess {
    Child<Expression> expr;
    std::string property;
  };
  struct WindowFunction {
    std::string name;
    std::vector<Expression> partition_by;
    std::vector<OrderItem> order_by;
  };
  struct CountSubquery {
    std::vector<Pattern> patterns;
    std::vector<std::uint64_t> pattern_groups;
    OptChild<Predicate> where_clause;
  };
  struct PatternComprehension {
    std::optional<std::string> path_variable;
    Child<Pattern> pattern;
    OptChild<Predicate> where_clause;
    Child<Expression> map_expr;
  };

  using Data = std::variant<PropertyAccess, Variable, Literal, FunctionCall, Add, Subtract, Multiply, Divide, Modulo,
                            Concat, Negate, Star, ListLiteral, Case, Parameter, ListComprehension, IndexAccess,
                            ListSlice, MapProjection, IsNull, IsNotNull, MapLiteral, QuantifiedList, Reduce,
                            PredicateExpr, ExprPropertyAccess, WindowFunction, CountSubquery, PatternComprehension>;
  Data data;

  // Defined beside the pattern records, which a COUNT subquery holds.
  Expression();
  // Copied, moved and destroyed out of line (tree_copies.cpp): the union's
  // copy and destruction are compiled once, not in every file that holds one.
  Expression(const Expression&);
  Expression(Expression&&) noexcept;
  Expression& operator=(const Expression&);
  Expression& operator=(Expression&&) noexcept;
  ~Expression();
  template <class K>
  requires is_alternative_v<std::remove_cvref_t<K>, Data> Expression(K&& k)
      : data(std::forward<K>(k)) {}  // NOLINT: implicit from a kind

  ExprKind kind() const { return static_cast<ExprKind>(data.index()); }
  template <class K>
  const K* as() const {
    return std::get_if<K>(&data);
  }
  template <class K>
  K* as() {
    return std::get_if<K>(&data);
  }
};

enum class PredKind : std::uint8_t {
  Comparison = 0,
  And = 1,
  Or = 2,
  Xor = 3,
  Not = 4,
  IsNull = 5,
  IsNotNull = 6,
  In = 7,
  InLiteralSet = 8,
  StartsWith = 9,
  EndsWith = 10,
  Contains = 11,
  Exists = 12,
  InExpression = 13,
  LabelCheck = 14,
};

// The connective an expression operand stands under when it is read as a
// condition (`operand <> false`: any value but false and null is true).
enum class BooleanOperand : std::uint8_t { None = 0, And, Or, Xor, Not };

struct Predicate {
  struct Comparison {
    Child<Expression> left;
    ComparisonOp op = ComparisonOp::Equals;
    Child<Expression> right;
    // Set when the comparison is an operand of AND/OR/XOR/NOT read as a
    // truth value (`left <> false`); the rewriting passes leave it in place.
    BooleanOperand operand_of = BooleanOperand::None;
  };
  struct And {
    Child<Predicate> left, right;
  };
  struct Or {
    Child<Predicate> left, right;
  };
  struct Xor {
    Child<Predicate> left, right;
  };
  struct Not {
    Child<Predicate> operand;
  };
  struct IsNull {
    Child<Expression> expr;
  };
  struct IsNotNull {
    Child<Expression> expr;
  };
  struct In {
    Child<Expression> expr;
    std::vector<Expression> list;
  };
  struct InLiteralSet {
    Child<Expression> expr;
    MembershipSet values;
  };
  struct StartsWith {
    Child<Expression> expr, pattern;
  };
  struct EndsWith {
    Child<Expression> expr, pattern;
  };
  struct Contains {
    Child<Expression> expr, pattern;
  };
  struct Exists {
    std::vector<Pattern> patterns;
    std::vector<std::uint64_t> pattern_groups;
    OptChild<Predicate> where_clause;
  };
  struct InExpression {
    Child<Expression> expr, list_expr;
  };
  struct LabelCheck {
    std::string variable;
    std::string label;
    std::optional<std::string> label_param;
  };

  using Data = std::variant<Comparison, And, Or, Xor, Not, IsNull, IsNotNull, In, InLiteralSet, StartsWith, EndsWith,
                            Contains, Exists, InExpression, LabelCheck>;
  Data data;

  // Defined beside the pattern records, which an EXISTS test holds.
  Predicate();
  // Copied, moved and destroyed out of line (tree_copies.cpp): the union's
  // copy and destruction are compiled once, not in every file that holds one.
  Predicate(const Predicate&);
  Predicate(Predicate&&) noexcept;
  Predicate& operator=(const Predicate&);
  Predicate& operator=(Predicate&&) noexcept;
  ~Predicate();
  template <class K>
  requires is_alternative_v<std::remove_cvref_t<K>, Data> Predicate(K&& k)
      : data(std::forward<K>(k)) {}  // NOLINT: implicit from a kind

  PredKind kind() const { return static_cast<PredKind>(data.index()); }
  template <class K>
  const K* as() const {
    return std::get_if<K>(&data);
  }
  template <class K>
  K* as() {
    return std::get_if<K>(&data);
  }
};

// The one rule by which a value becomes a condition: IS [NOT] NULL become the
// predicate kinds, a PredicateExpr unwraps, and anything else e becomes
// e <> false.
Predicate expression_to_predicate(Expression e, BooleanOperand operand_of = BooleanOperand::None);

// Wraps a predicate as a value.
Expression predicate_to_expression(Predicate p);

// Debug renderings: every kind and field, deterministic, never parsed back.
std::string debug_string(const Expression& e);
std::string debug_string(const Predicate& p);
std::string debug_string(const OrderItem& item);
std::string debug_string(const MembershipSet& set);

}  // namespace tessel::cypher

#include "graph/languages/cypher/parser/pattern.h"  // completes Pattern for users of the trees
