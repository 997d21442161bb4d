// Declaring validity on a graph: every stored row of the target is read and
// judged first (an unreadable or inverted pair of bounds refuses the whole
// declaration, naming the row), then the declaration is journalled for the
// log and registered. Also the declarations that follow a loader's bound
// columns and those that a graph merge brings along.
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
#include "graph/features/temporal/interval_checks.h"
#include "graph/mutation/column_frame.h"

namespace tessel::temporal {

// What a plain declaration gives.
struct DeclareSpec {
  std::string from;
  std::string to;
  Convention convention = Convention::Closed;
  std::optional<EmptyWhen> empty_when;
};

// How the audit reports and groups: without `report_empty_rows` no
// empty-rows finding is made (the rows are still checked); with a
// `parent_type` a label's rows are grouped for the abutting count by the node
// at the other end of each node's outgoing relationship of that type.
struct DeclareOptions {
  bool report_empty_rows = true;
  std::optional<std::string> parent_type;
};

struct DeclareOutcome {
  std::optional<std::uint64_t> abutting_rows;  // same-group abutting rows, when counted
  // The message of each finding, in the same order.
  std::vector<std::string> warnings;
  // abutting_intervals, empty_interval_rows, open_ended_interval, each only
  // when present.
  std::vector<Diagnostic> diagnostics;
  std::uint64_t rows = 0;  // stored rows scanned
  bool changed = false;    // false: the same declaration was already there
};

// The effective convention and empty_when of a (re)declaration of the target
// with these bounds: the given convention, else that of the target's
// registered declaration with the same bounds, else 'closed'; the given
// empty_when, else (only when neither option is given) the registered one's.
// The configuration carries the bounds and the target's source type.
TemporalConfig resolve_declaration_options(const ValidityRegistry& r, const DeclarationTarget& target,
                                           const std::string& from, const std::string& to,
                                           std::optional<Convention> convention, bool to_before_from);

inline constexpr std::string_view kHalfOpenEmptyWhenRefusal =
    "empty_when 'to_before_from' applies to convention 'closed', where a to bound before the from bound is otherwise "
    "refused; convention 'half_open' already holds an empty interval (from equal to to) and needs no option";

// Nothing when the graph holds the target; else why not: "there is no node
// label '{label}' in the graph", "there is no relationship type '{type}' in
// the graph", or the source type missing among the type's source types.
std::optional<std::string> check_declaration_target(const DirGraph& g, const DeclarationTarget& target);
// The source node types recorded for the relationship type, by name.
std::vector<std::string> source_types_of_relationship(const DirGraph& g, const std::string& type);
// The rows whose to bound meets the from bound of at least one other row (a
// date meets on its day, two date-times when equal), by sorted arrays and
// binary search rather than a pairwise scan.
std::uint64_t count_abutting_rows(const std::vector<IntervalBounds>& rows);
// The warning about rows that end on the day another row begins; none when
// both counts are zero.
std::optional<std::string> abutting_rows_message(const DeclarationTarget& target, bool by_parent, std::uint64_t same,
                                                 std::uint64_t other, std::uint64_t total);
// "property '{property}' does not exist on {target}", then "." and the
// suggestion when there is one.
std::string missing_bound_property_message(std::string_view property, const DeclarationTarget& target,
                                           std::string_view suggestion);
// The graph's registry changes: the declaration is registered (a label's
// replacing the one before, a relationship type's appended) or removed (an
// unkeyed one with every unkeyed declaration of its type), and the graph's
// cached guard plans are emptied.
void insert_validity_declaration(DirGraph& g, const DeclarationTarget& target, TemporalConfig config,
                                 std::optional<std::uint64_t> abutting);
bool remove_validity_declaration(DirGraph& g, const DeclarationTarget& target);

// Journals and registers the declaration, with `same` as its abutting count
// when the rows were counted.
void register_audited_declaration(DirGraph& g, const DeclarationTarget& target, TemporalConfig config, bool counted,
                                  std::uint64_t same);

// Checks, audits, journals and registers. An unknown target, a conflicting
// declaration, a refused row or a bound property the target does not have
// fails with its message and leaves the graph unchanged. `known_columns` are
// the properties the caller is about to write to the target's rows: they
// count as existing.
MessageOr<DeclareOutcome> audit_validity_declaration(DirGraph& g, const DeclarationTarget& target,
                                                     TemporalConfig config,
                                                     const std::vector<std::string>& known_columns,
                                                     const DeclareOptions& options);
// A plain declaration: the audit with empty rows reported and no parent type.
MessageOr<DeclareOutcome> declare_validity(DirGraph& g, const DeclarationTarget& target, const DeclareSpec& spec,
                                           const std::vector<std::string>& known_columns = {});
// Removes and journals; false when the target had no declaration.
bool undeclare_validity(DirGraph& g, const DeclarationTarget& target);

// The declaration that follows a loader's bound columns, with the options
// the caller gave: a relationship load of type T from source type S declares
// the keyed (T, S) when it exists; else, when T has unkeyed declarations, the
// unkeyed T if one has these columns as bounds, otherwise (T, S); else the
// unkeyed T. The incoming rows are judged against the declaration alone. A
// target the graph holds no rows of yet is registered without an audit and
// without an abutting count; otherwise the stored rows are audited.
MessageOr<DeclareOutcome> declare_validity_from_columns(DirGraph& g, const DeclarationTarget& target,
                                                        const std::string& from, const std::string& to,
                                                        std::optional<Convention> convention, bool to_before_from,
                                                        const mutation::ColumnFrame& frame);

// After a merge that succeeded: each row's declaration is removed and
// declared again, which audits the merged rows; a refusal is noted in
// `warnings` and leaves the target undeclared.
void copy_validity_declarations(DirGraph& g, const std::vector<DeclarationRow>& rows,
                                std::vector<std::string>& warnings);
// After a merge that failed: each row's declaration is removed again.
void drop_validity_declarations(DirGraph& g, const std::vector<DeclarationRow>& rows);

}  // namespace tessel::temporal
