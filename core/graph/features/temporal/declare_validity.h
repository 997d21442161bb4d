// Declaring validity on a graph: every stored row of the target is read and
// judged first (an unreadable or inverted pair of bounds refuses the whole
// declaration, naming the row), then the declaration is journalled for the
// log and registered.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "datatypes/message_or.h"
#include "datatypes/value.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/dir_graph/validity_registry.h"

namespace tessel::temporal {

// Nothing when the pair is readable and not inverted (or an accepted empty
// pair); else the failure text, without the row.
std::optional<std::string> check_interval_bounds(const Value& from, const Value& to, const TemporalConfig& config);
// A stored node's bound by its property name: "id" reads the node's id,
// "title" its title, any other name the stored property; null when missing.
Value stored_property_by_name(const DirGraph& g, std::uint32_t node, std::string_view name);

// "the {side} bound {value} ({TYPE}) is not a date, a datetime or an ISO
// date string".
std::string unreadable_bound_text(std::string_view side, const Value& value);

struct DeclareOutcome {
  bool changed = false;                   // false: the same declaration was already there
  std::uint64_t rows = 0;                 // rows audited
  std::optional<std::uint64_t> abutting;  // rows whose to meets the from of another row of the same id
  // What the audit found without refusing, in this order: abutting rows
  // under 'closed', empty rows, a to bound no row carries.
  std::vector<std::string> warnings;
};

// The configuration a (re)declaration of the target with these bounds takes:
// the given convention, else that of the target's registered declaration
// with the same bounds, else 'closed'; the given empty_when, else (only when
// neither option is given) the registered one's.
TemporalConfig resolve_declaration_options(const ValidityRegistry& r, const DeclarationTarget& target,
                                           const std::string& from, const std::string& to,
                                           std::optional<Convention> convention, bool to_before_from);

// The target a relationship load of `type` from `source_type` declares with
// these bound columns: the keyed (type, source) declaration when one exists;
// else, when the type has unkeyed declarations, the unkeyed one if one of
// them has these bounds, otherwise a keyed one for the source; else the
// unkeyed type.
DeclarationTarget loader_relationship_target(const ValidityRegistry& r, const std::string& type,
                                             const std::string& source_type, const std::string& from,
                                             const std::string& to);

inline constexpr std::string_view kHalfOpenEmptyWhenRefusal =
    "empty_when 'to_before_from' applies to convention 'closed', where a to bound before the from bound is otherwise "
    "refused; convention 'half_open' already holds an empty interval (from equal to to) and needs no option";

// What a loader tells the audit: the bound columns it writes, which count
// as existing properties of the target, and whether it declares from its
// own columns (a target the graph holds no rows of yet is then registered
// without an audit and without an abutting count).
struct DeclareOptions {
  std::vector<std::string> known_columns;
  bool from_loaded_columns = false;
};

// Nothing when the graph holds the target; else why not: "there is no node
// label '{label}' in the graph", "there is no relationship type '{type}' in
// the graph", or the source type missing among the type's source types.
std::optional<std::string> check_declaration_target(const DirGraph& g, const DeclarationTarget& target);

// Checks, audits, journals and registers. An unknown target, a conflicting
// declaration, a refused row or a bound property the target does not have
// fails with its message and leaves the graph unchanged. Only a loader
// declaring from its own columns registers a target with no rows yet.
MessageOr<DeclareOutcome> declare_validity(DirGraph& g, const DeclarationTarget& target, TemporalConfig config,
                                           const DeclareOptions& options = {});
// Removes and journals; false when the target had no declaration.
bool undeclare_validity(DirGraph& g, const DeclarationTarget& target);

}  // namespace tessel::temporal
