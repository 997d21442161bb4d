// Valid time in the fluent reads: the days a handle's date context and the
// graph's valid-time default stand for, the validity tests the reads apply
// (nodes under every declared label they carry, connections under their
// type's governing declaration), and the explicit filters behind valid_at
// and valid_during. Implemented beside the other selection filters, in
// selection_ops.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "datatypes/message_or.h"
#include "datatypes/result.h"
#include "datatypes/temporal_text.h"
#include "datatypes/value.h"
#include "graph/fluent/selection.h"
#include "graph/mutation/date_context.h"

namespace tessel {
struct DirGraph;
}

namespace tessel::fluent {

// One day, or the days from `start` to `end`, both included.
struct ValidDays {
  Date start;
  Date end;
  bool range = false;
};

// How much of a date a text named.
using DatePrecision = cypher::exec::DatePrecision;

// Today's date in UTC, read from the clock at each call.
Date utc_today();
// The last day of the period a date names: its year's 31 December, its
// month's last day, or the day itself.
Date period_end(Date date, DatePrecision precision);

// The days the context-driven reads filter by; none for every version.
std::optional<ValidDays> context_days(const DirGraph& g, const FluentDateContext& context);
// The days valid_at() uses without a date: as above, except that every
// version reads as today.
ValidDays valid_at_days(const DirGraph& g, const FluentDateContext& context);

// The validity context of a context-driven read (`label` names the caller in
// messages): empty when the graph declares no validity at all or the context
// stands for every version. With `connection_type`, a type holding several
// declarations without a source type refuses, since which one applies would
// depend on declaration order.
MessageOr<DateContext> active_date_context(const DirGraph& g, const FluentDateContext& context,
                                           std::optional<std::string_view> connection_type, std::string_view label);
// As above for reads of one node type (select, compare's targets): empty
// when no node type declares validity.
MessageOr<DateContext> select_date_context(const DirGraph& g, const FluentDateContext& context);

// Keeps, in every group of the last level and in order, the nodes valid on
// `days`, each under its type's declared bounds or the named properties (a
// closed interval unless the declaration names the same two). Fails with
// nothing changed for a type without bounds to read, or a named property no
// node of the type has. `method` names the caller in messages.
MessageOr<void> filter_valid_days(const DirGraph& g, Selection& selection, std::string_view method,
                                  const ValidDays& days, const std::optional<std::string>& from_field,
                                  const std::optional<std::string>& to_field);

// Thins every group of the last level to the nodes valid under the context
// (groups stay, empty ones too), then reports the context's refusal.
Result<void> filter_level_by_date_context(Selection& selection, const DateContext& context);

}  // namespace tessel::fluent
