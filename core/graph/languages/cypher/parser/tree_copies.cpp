// The copy, move and destruction of the syntax tree's tagged unions. Declared
// in their records and defaulted here, so each is compiled once instead of in
// every file that copies or drops a clause, an expression or a pattern.
#include <type_traits>

#include "graph/languages/cypher/parser/clause.h"
#include "graph/languages/cypher/parser/expression.h"
#include "graph/languages/cypher/parser/pattern.h"

namespace tessel::cypher {

// The moves are declared noexcept, as the implicit ones were: containers of
// trees move their elements instead of copying them.
#define TESSEL_TREE_MEMBERS(T)                                  \
  static_assert(std::is_nothrow_move_constructible_v<T::Data>); \
  static_assert(std::is_nothrow_move_assignable_v<T::Data>);    \
  T::T(const T&) = default;                                     \
  T::T(T&&) noexcept = default;                                 \
  T& T::operator=(const T&) = default;                          \
  T& T::operator=(T&&) noexcept = default;                      \
  T::~T() = default;

TESSEL_TREE_MEMBERS(Clause)
TESSEL_TREE_MEMBERS(Expression)
TESSEL_TREE_MEMBERS(Predicate)
TESSEL_TREE_MEMBERS(PropertyPredicate)
TESSEL_TREE_MEMBERS(EdgePredicate)

#undef TESSEL_TREE_MEMBERS

static_assert(std::is_nothrow_move_constructible_v<decltype(PatternElement::data)>);
static_assert(std::is_nothrow_move_assignable_v<decltype(PatternElement::data)>);
PatternElement::PatternElement(const PatternElement&) = default;
PatternElement::PatternElement(PatternElement&&) noexcept = default;
PatternElement& PatternElement::operator=(const PatternElement&) = default;
PatternElement& PatternElement::operator=(PatternElement&&) noexcept = default;
PatternElement::~PatternElement() = default;

}  // namespace tessel::cypher
