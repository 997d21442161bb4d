// Interval checks: how one element's validity interval is read from its two
// declared bound properties and judged under its declaration (readable,
// inverted and refused, or empty and valid at no instant), with the texts
// that name a row in messages and the warning about empty rows. Every check
// is a pure function of its inputs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "datatypes/message_or.h"
#include "datatypes/value.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/dir_graph/validity_registry.h"
#include "graph/features/temporal/valid_slice.h"
#include "graph/mutation/connection_batch.h"
#include "graph/storage/column_store/store_value.h"
#include "graph/storage/node_view/node_view.h"

namespace tessel::temporal {

// The readable bounds of one element; an absent bound leaves the interval
// open on that side.
struct IntervalBounds {
  std::optional<ValidInstant> from;
  std::optional<ValidInstant> to;
};

// Which rule made an interval empty.
enum class EmptyIntervalKind : std::uint8_t { HalfOpen = 0, ClosedToBeforeFrom = 1 };

// The outcome of checking a set of rows: how many were checked, how many
// have an empty interval, and the first of those with its kind.
struct EmptyRowsSummary {
  std::optional<std::string> first;
  std::uint64_t total = 0;
  std::uint64_t empty = 0;
  EmptyIntervalKind kind = EmptyIntervalKind::HalfOpen;  // of the first empty row
};

enum class DiagnosticGroup : std::uint8_t { Declarations = 0, Stubs = 1, DataShape = 2, DataQuality = 3, Cosmetic = 4 };

// One finding reported with a result.
struct Diagnostic {
  std::string message;
  std::string kind;
  DiagnosticGroup group = DiagnosticGroup::DataQuality;
};

// "the {side} bound {value} ({TYPE}) is not a date, a datetime or an ISO
// date string".
std::string unreadable_bound_text(std::string_view side, const Value& value);

// Reads both bounds (null: absent) and refuses an unreadable bound (the from
// bound first) or an inverted pair, with the failure text without the row.
// An inverted pair of dates one day apart is accepted under 'closed' with
// empty_when 'to_before_from'.
MessageOr<IntervalBounds> check_interval_bounds(const Value& from, const Value& to, const TemporalConfig& config);

// The kind when bounds that passed check_interval_bounds form an empty
// interval: under 'half_open' a to at or before the from, every date counting
// as its day's start; under 'closed' the accepted to_before_from pair. None
// when a bound is absent or the interval holds some instant.
std::optional<EmptyIntervalKind> empty_interval_kind(const IntervalBounds& bounds, const TemporalConfig& config);

// A stored node's bound by its property name: "id" reads the node's id,
// "title" its title, any other name the stored property; null when missing.
Value stored_property_by_name(const DirGraph& g, std::uint32_t node, std::string_view name);

// The same look-up on a node view, given the name and its key: "id" and
// "title" read the record's own value, or the column store's when the record
// holds Null there and the view has one; any other name reads the column
// store when the view has one, else the record's map by key. A value the
// record holds is borrowed, one read from the column store is an owned copy;
// a missing one is absent (a null bound).
storage::StoreValue view_property_by_name(const storage::NodeView& view, std::string_view name, InternedKey key);

// The value a bulk write with a conflict mode leaves as a node's bound: the
// row's value for a new node or under "replace"; under "preserve" the stored
// value when there is one; under "update", "sum" and "skip" the row's value
// when it is not null, else the stored one.
Value effective_bound_value(const DirGraph& g, bool exists, std::uint32_t node, mutation::ConflictHandling mode,
                            std::string_view property, const Value& row_value);

// A value in canonical form: a UniqueId, and a whole Float64 inside the
// signed 64-bit range, as the Int64 of that number; a date-like string (at
// least 8 characters, a leading digit, '-' or '/' among the 2nd to 5th or
// exactly 8 digits) as the timestamp of "%Y-%m-%dT%H:%M:%S" or else as the
// flexible date, and a timestamp at midnight as its date; lists and maps
// element by element; anything else unchanged.
Value canonical_value(const Value& value);

// The node's id in its plain text form, "?" when it has none.
std::string node_id_for_message(const DirGraph& g, std::uint32_t node);
// "{type} relationship from node '{source id}' to node '{target id}'".
std::string relationship_row_text(const DirGraph& g, std::string_view type, std::uint32_t source, std::uint32_t target);

// "{empty} of {total} rows of {target} have an empty interval …", the
// warning of a declaration's audit; none when no row is empty.
std::optional<std::string> audit_empty_rows_message(const EmptyRowsSummary& summary, const DeclarationTarget& target);
// The same warning about rows written ("… rows written have …"), as an
// "empty_interval_rows" finding of the data_quality group; none when no row
// is empty.
std::optional<Diagnostic> empty_interval_message(const EmptyRowsSummary& summary);

}  // namespace tessel::temporal
