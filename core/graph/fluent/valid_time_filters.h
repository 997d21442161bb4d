// Valid time in the fluent reads: what a handle's date context and the
// graph's valid-time default stand for, the targets and filters the reads
// apply (nodes under the declarations of the types they read, connections
// under their type's governing declaration), and the explicit filters behind
// valid_at and valid_during. Implemented beside the other selection filters,
// in selection_ops.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "datatypes/message_or.h"
#include "datatypes/result.h"
#include "datatypes/temporal_text.h"
#include "datatypes/value.h"
#include "graph/features/temporal/valid_time_cache.h"
#include "graph/fluent/selection.h"
#include "graph/mutation/date_context.h"

namespace tessel {
struct DirGraph;
}

namespace tessel::fluent {

// What a fluent read filters by: valid at one day, or validity overlapping
// the days from `start` to `end`, both included.
struct FluentValidTime {
  enum class Kind : std::uint8_t { At, During };
  Kind kind = Kind::At;
  Date start;  // At: the day; During: the first day
  Date end;    // During: the last day (At: the day again)

  static FluentValidTime at(Date day) { return FluentValidTime{Kind::At, day, day}; }
  static FluentValidTime during(Date first, Date last) { return FluentValidTime{Kind::During, first, last}; }
};

// How much of a date a text named.
using DatePrecision = cypher::exec::DatePrecision;

// Today's date in UTC, read from the clock at each call.
Date utc_today();
// The last day of the period a date names: its year's 31 December, its
// month's last day, or the day itself.
Date period_end(Date date, DatePrecision precision);

// The targets of a fluent filter over the named types (sorted and deduplicated
// first): a node target with its declared bounds for each declared node label
// among them, and one relationship target per declaration of each declared
// relationship type among them. A relationship type among them that holds
// several declarations without a source type refuses, naming `context_text`,
// since which one applies would depend on declaration order.
MessageOr<std::vector<temporal::GuardTarget>> build_fluent_targets(const DirGraph& g,
                                                                   std::vector<std::string> type_names,
                                                                   std::string_view context_text);

// The filter of the targets under the specification, labelled with the
// calling operation: the targets an endpoint index answers are tested by
// their mask bit (a range always tests every target element by element), a
// node under each target label it carries. No filter (a null `filter`) when
// nothing needs filtering.
FluentFilter make_fluent_filter(const DirGraph& g, const std::vector<temporal::GuardTarget>& targets,
                                const FluentValidTime& specification, std::string_view label);

// The filter a handle's context stands for over the named types: at and
// during as given; all, no filter; unset, the graph's valid-time default
// (today, all, or a date).
MessageOr<FluentFilter> resolve_date_context(const DirGraph& g, const DateContext& context,
                                             const std::vector<std::string>& type_names, std::string_view label);
// As above for the context-driven reads (relationships(), traverse(),
// where_orphans(), where_connected(), ...): over every declared node label
// and the relationship types named (every declared one when none is named);
// no filter when the graph declares no validity at all.
MessageOr<FluentFilter> active_date_context(const DirGraph& g, const DateContext& context,
                                            const std::vector<std::string>& relationship_types, std::string_view label);
// As above for traverse() with a date over one relationship type; a type
// that declares no validity gets a filter that refuses its traversal and
// says how to declare one.
MessageOr<FluentFilter> traverse_date_context(const DirGraph& g, const DateContext& context,
                                              const std::string& relationship_type, std::string_view label);
// As above for reads of one node type (select(), compare()'s targets): no
// filter when no node type declares validity.
MessageOr<FluentFilter> select_date_context(const DirGraph& g, const DateContext& context, std::string_view type_name,
                                            std::string_view label);

// Keeps, in every group of the last level and in order, the nodes that pass
// the filter (groups stay, empty ones too), then answers the filter's
// refusal, if any. Nothing happens without a filter.
std::optional<std::string> node_valid_in_context(const FluentFilter* filter, const DirGraph& g, Selection& selection);

// The filter of valid_at(): the explicit day, else the handle's context (at,
// during; all reads as today; unset, the graph's default, all again as
// today), through fluent_valid_filter.
MessageOr<FluentFilter> fluent_valid_at(const DirGraph& g, const Selection& selection, std::optional<Date> date,
                                        const DateContext& context, const std::optional<std::string>& from_field,
                                        const std::optional<std::string>& to_field);
// The filter that keeps the nodes of the level's types valid under the
// specification, each under its type's declared bounds or the named
// properties (a closed interval unless the declaration names the same two).
// Fails for a type without bounds to read, or a named property no node of
// the type has; `method` ("valid_at", "valid_during") names the caller in
// messages.
MessageOr<FluentFilter> fluent_valid_filter(const DirGraph& g, const Selection& selection, std::string_view method,
                                            const FluentValidTime& specification,
                                            const std::optional<std::string>& from_field,
                                            const std::optional<std::string>& to_field);

}  // namespace tessel::fluent
