// Debug renderings of the query records: Name { field: value, ... } for
// records and kinds with named fields, Name(value) for one unnamed payload,
// Name for kinds without data; lists in square brackets, optional values as
// None / Some(...), texts quoted with escapes. The optimizer compares these
// texts before and after each pass, so every field is shown and the output
// is deterministic (property maps are rendered with their keys sorted).
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "datatypes/debug_quoted.h"
#include "datatypes/stack_growth.h"
#include "graph/languages/cypher/parser/debug_render_parts.h"
#include "graph/languages/cypher/parser/query.h"
#include "graph/languages/cypher/parser/tokenizer.h"

namespace tessel::cypher {

using namespace render_detail;

namespace render_detail {

namespace {

// Room for a typical rendering, so that it is written without regrowing.
constexpr std::size_t kRenderRoom = 256;

// The shared body of the debug_string overloads: put appends the value's text to a fresh buffer,
// chosen by overload on T. A new record type needs a put for it before it can be rendered here.
template <class T>
std::string render(const T& v) {
  Out o;
  o.s.reserve(kRenderRoom);
  put(o, v);
  // The text is a member of a local, which the language does not move on return by itself; without
  // std::move the whole string would be copied.
  return std::move(o.s);
}

}  // namespace

}  // namespace render_detail

// Maps a clause kind's number to its name. The views point at string literals with static storage,
// so callers may keep them for the life of the program.
std::string_view clause_kind_name(std::size_t kind) {
  // The position in the table is the kind's number, so the order must match the numbering of the
  // clause kinds. One name too many fails to compile, but one too few leaves an empty name at the
  // end, so a new kind needs its entry added at the matching place.
  static constexpr std::string_view names[kClauseKindCount] = {"Match",
                                                               "OptionalMatch",
                                                               "Where",
                                                               "Filter",
                                                               "Return",
                                                               "Finish",
                                                               "With",
                                                               "OrderBy",
                                                               "Skip",
                                                               "Limit",
                                                               "Unwind",
                                                               "LoadCsv",
                                                               "Union",
                                                               "Create",
                                                               "Set",
                                                               "Delete",
                                                               "Remove",
                                                               "Merge",
                                                               "Foreach",
                                                               "Call",
                                                               "Schema",
                                                               "CallSubquery",
                                                               "FusedOptionalMatchAggregate",
                                                               "FusedVectorScoreTopK",
                                                               "FusedTextBm25TopK",
                                                               "FusedMatchReturnAggregate",
                                                               "FusedMatchWithAggregate",
                                                               "FusedOrderByTopK",
                                                               "FusedCountAll",
                                                               "FusedCountAllEdges",
                                                               "FusedCountByType",
                                                               "FusedCountEdgesByType",
                                                               "FusedCountTypedNode",
                                                               "FusedCountLabelUnion",
                                                               "FusedCountTypedEdge",
                                                               "FusedCountAnchoredEdges",
                                                               "FusedChainPathCount",
                                                               "FusedChainDistinctCount",
                                                               "FusedChainGroupedPathCount",
                                                               "FusedNodeScanAggregate",
                                                               "FusedNodeScanTopK",
                                                               "SpatialJoin",
                                                               "FusedValidAtJoin"};
  // The bound is tested before the table is read, so a number past the last kind gives "Unknown"
  // and not a read outside the array.
  return kind < kClauseKindCount ? names[kind] : std::string_view("Unknown");
}

// This overload and those below are the entry points other code calls. Each only fixes the type,
// and render does the work, so a change to the layout belongs in the put functions.
std::string debug_string(const Expression& e) { return render(e); }

std::string debug_string(const Predicate& p) { return render(p); }

std::string debug_string(const OrderItem& i) { return render(i); }

std::string debug_string(const MembershipSet& s) { return render(s); }

std::string debug_string(const PropertyPredicate& p) { return render(p); }

std::string debug_string(const EdgePredicate& p) { return render(p); }

std::string debug_string(const NodePattern& n) { return render(n); }

std::string debug_string(const EdgePattern& e) { return render(e); }

std::string debug_string(const PatternElement& e) { return render(e); }

std::string debug_string(const Pattern& p) { return render(p); }

std::string debug_string(const PathAssignment& p) { return render(p); }

std::string debug_string(const Clause& c) { return render(c); }

// Renders a clause list without a query around it, so a run of clauses can be turned into text on
// its own.
std::string debug_string(const std::vector<Clause>& c) { return render(c); }

// Covers the query as a whole, where the overload above sees only its clauses.
std::string debug_string(const CypherQuery& q) { return render(q); }

// Finds the row slot that holds a pattern node's variable. The slot list is searched first and the
// element bindings only if it has no match: with n at slot 2 in slots and 5 in bindings, the
// answer is 2. Both searches are linear and stop at the first equal name.
std::optional<std::uint32_t> row_slot_of(const std::vector<SlotEntry>& slots, const NodePattern& node,
                                         const std::vector<ElementBinding>& bindings) {
  // An anonymous node has no name to look up. This test also guards the dereferences of the
  // variable in both loops.
  if (!node.variable) return std::nullopt;
  for (const auto& s : slots)
    if (s.name == *node.variable) return s.slot;
  // Reached only when no entry in slots carries the name, so a binding never overrides a slot.
  for (const auto& b : bindings)
    if (b.variable == *node.variable) return b.slot;
  // A named node found in neither list gives the same empty result as an anonymous one; a caller
  // that must tell them apart has to look at node.variable itself.
  return std::nullopt;
}

}  // namespace tessel::cypher
