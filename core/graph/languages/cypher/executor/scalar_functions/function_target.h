// The entity a retrieval function's first argument names: a node slot, a
// relationship binding of this statement, or nothing (null).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "datatypes/result.h"
#include "graph/languages/cypher/executor/expression/bindings.h"
#include "graph/languages/cypher/executor/scalar_functions/families.h"

namespace tessel::cypher::exec {

struct FunctionTarget {
  enum class Kind : std::uint8_t { None, Node, Relationship };
  Kind kind = Kind::None;
  std::uint32_t node = 0;
  RelationshipBinding relationship;
};

FunctionTarget node_target(std::uint32_t node);
FunctionTarget relationship_target(const RelationshipBinding& binding);

// A relationship value as a binding of this statement; refused when the
// statement registers identities and the value carries none.
Result<FunctionTarget> relationship_value_target(const ExecutionContext& ctx, const RelValue& rel);

// The relationship's type while the binding still names it; none otherwise.
std::optional<std::string> live_relationship_type(const ExecutionContext& ctx, const RelationshipBinding& binding);

// A retrieval function's text argument (a store, property or query text);
// anything but a string is refused with `message`.
Result<std::string> text_argument(const ExecutionContext& ctx, const Expression& arg, const BindingRow& row,
                                  std::string_view message);

}  // namespace tessel::cypher::exec
