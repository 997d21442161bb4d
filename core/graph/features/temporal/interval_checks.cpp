/*
 * Judges one validity interval at a time against its declaration and words the outcome for people.
 * The two bound values go first to check_interval_bounds, which parses them and refuses unreadable
 * or inverted pairs; its result then goes to empty_interval_kind, which relies on that refusal
 * having happened. Before that, effective_bound_value works out which value a write would leave on
 * a node. Dates and date-times are compared as pairs of day and nanoseconds, so pair order is time
 * order. Callers tally rows in an EmptyRowsSummary, and one shared helper words it for both the
 * audit and the write warning.
 */
#include "graph/features/temporal/interval_checks.h"

#include <fmt/format.h>

#include <cmath>
#include <utility>

#include "datatypes/value_text.h"
#include "graph/matching/filtering/value_order.h"
#include "graph/schema/base/constraint_finding.h"
#include "graph/storage/backend/graph_backend.h"
#include "graph/storage/backend/node_record_reads.h"
#include "graph/storage/column_store/column_store.h"

namespace tessel::temporal {
namespace {

// The largest 64-bit value, above any nanosecond count within a day, so a date used as a to bound
// compares at or after each date-time of that day.
constexpr std::uint64_t kLastNanoOfDay = ~std::uint64_t{0};

// A bound's value as messages show it: a string in single quotes.
std::string bound_text(const Value& v) {
  if (const std::string* s = v.as_string()) return "'" + *s + "'";
  return value_display_string(v);
}

// A date counts as the start of its day here.
std::pair<std::int64_t, std::uint64_t> day_start(const ValidInstant& i) {
  return {i.date.days, i.nanos_of_day.value_or(0)};
}

// Needs both a count and a first row, since the text dereferences `first`; a summary with either
// missing gives no message.
std::optional<std::string> empty_rows_text(const EmptyRowsSummary& summary, std::string_view where) {
  if (summary.empty == 0 || !summary.first) return std::nullopt;
  const char* clause = summary.kind == EmptyIntervalKind::ClosedToBeforeFrom
                           ? "under convention 'closed' with empty_when 'to_before_from' (the to bound is the day "
                             "before the from bound)"
                           : "under convention 'half_open' (the from bound equals the to bound)";
  return fmt::format(
      "{} of {} rows {} have an empty interval {} and are valid at no instant; the first is {}. They are stored "
      "and counted in db.temporal.declarations() as empty_rows.",
      summary.empty, summary.total, where, clause, *summary.first);
}

}  // namespace

std::string unreadable_bound_text(std::string_view side, const Value& v) {
  return fmt::format("the {} bound {} ({}) is not a date, a datetime or an ISO date string", side, bound_text(v),
                     v.as_string() ? std::string_view("STRING") : supplied_type_word(v.tag()));
}

MessageOr<IntervalBounds> check_interval_bounds(const Value& from_value, const Value& to_value,
                                                const TemporalConfig& config) {
  IntervalBounds bounds;
  if (!from_value.is_null()) {
    // An empty result for a non-null value means it could not be read. Nulls skip this step, so
    // past these two blocks an empty optional can only mean an open side.
    bounds.from = instant_from_value(from_value);
    if (!bounds.from)
      return fail_text(fmt::format("property '{}': {}", config.valid_from, unreadable_bound_text("from", from_value)));
  }
  if (!to_value.is_null()) {
    bounds.to = instant_from_value(to_value);
    if (!bounds.to)
      return fail_text(fmt::format("property '{}': {}", config.valid_to, unreadable_bound_text("to", to_value)));
  }
  if (!bounds.from || !bounds.to) return bounds;
  const ValidInstant& from = *bounds.from;
  const ValidInstant& to = *bounds.to;
  // A date as to bound stretches to the end of its day under either convention, while a date as
  // from bound starts at nanosecond 0. From 2024-05-01T10:00 with to 2024-05-01 therefore passes
  // here, and under 'half_open' empty_interval_kind then reports it as empty.
  const std::pair<std::int64_t, std::uint64_t> end{to.date.days, to.nanos_of_day.value_or(kLastNanoOfDay)};
  if (!(end < day_start(from))) return bounds;
  const bool both_dates = !from.nanos_of_day && !to.nanos_of_day;
  // Compares day numbers, so from 2024-05-01 with to 2024-04-30 is let through, but to 2024-04-29
  // is not. A time on either side also rules the exception out.
  if (both_dates && config.convention == Convention::Closed && config.empty_when && to.date.days + 1 == from.date.days)
    return bounds;
  std::string text = fmt::format(
      "the from bound {} ('{}') is after the to bound {} ('{}'), an inverted interval under convention '{}'",
      bound_text(from_value), config.valid_from, bound_text(to_value), config.valid_to,
      convention_name(config.convention));
  if (config.empty_when)
    text += "; empty_when 'to_before_from' accepts only a date to bound exactly one day before a date from bound";
  return fail_text(std::move(text));
}

// Under 'closed' this repeats the comparison that check_interval_bounds uses for inversion, so
// among bounds that passed it only the accepted day-before pair can be empty. Under 'half_open' a
// date to bound shrinks to its day's start: from 2024-05-01T10:00 with to 2024-05-01 compares
// 10:00 against 0:00 and is empty.
std::optional<EmptyIntervalKind> empty_interval_kind(const IntervalBounds& bounds, const TemporalConfig& config) {
  if (!bounds.from || !bounds.to) return std::nullopt;
  const ValidInstant& from = *bounds.from;
  const ValidInstant& to = *bounds.to;
  const bool empty = config.convention == Convention::HalfOpen
                         ? !(day_start(from) < day_start(to))
                         : std::pair<std::int64_t, std::uint64_t>{
                               to.date.days, to.nanos_of_day.value_or(kLastNanoOfDay)} < day_start(from);
  if (!empty) return std::nullopt;
  return config.empty_when && config.convention == Convention::Closed ? EmptyIntervalKind::ClosedToBeforeFrom
                                                                      : EmptyIntervalKind::HalfOpen;
}

Value stored_property_by_name(const DirGraph& g, std::uint32_t node, std::string_view name) {
  return NodeBoundReader(name).read(g, node);
}

Value effective_bound_value(const DirGraph& g, bool exists, std::uint32_t node, mutation::ConflictHandling mode,
                            std::string_view property, const Value& row_value) {
  using mutation::ConflictHandling;
  // The node is read only past this line, so `node` may hold anything when `exists` is false.
  // Under Replace a null row value is returned as it is, which opens the bound.
  if (!exists || mode == ConflictHandling::Replace) return row_value;
  if (mode == ConflictHandling::Preserve) {
    Value stored = stored_property_by_name(g, node, property);
    return stored.is_null() ? row_value : stored;
  }
  if (!row_value.is_null()) return row_value;
  return stored_property_by_name(g, node, property);
}

storage::StoreValue view_property_by_name(const storage::NodeView& view, std::string_view name, InternedKey key) {
  using storage::StoreValue;
  if (view.record == nullptr) return StoreValue::absent();
  const storage::NodeRecord& record = *view.record;
  // These two names are settled before the key is looked at, so a stored property with either name
  // is not reached from here.
  if (name == "id" || name == "title") {
    const bool id = name == "id";
    const Value& own = id ? record.id : record.title;
    // A borrowed result points into the record and must not outlive it.
    if (!own.is_null()) return StoreValue::borrow(own);
    if (view.store == nullptr) return StoreValue::absent();
    Value stored = id ? storage::node_record_id_in_store(view.store, record)
                      : storage::node_record_title_in_store(view.store, record);
    return stored.is_null() ? StoreValue::absent() : StoreValue::own(std::move(stored));
  }
  if (view.store != nullptr) {
    StoreValue cell = storage::column_store_get(*view.store, view.row, key);
    const Value* value = cell.get();
    if (value == nullptr || value->is_null()) return StoreValue::absent();
    // A cell that owns its value can be handed on; any other is copied, so the result does not
    // depend on the column store's memory.
    if (cell.kind == StoreValue::Kind::Owned) return cell;
    return StoreValue::own(*value);
  }
  if (const auto* props = record.inline_properties())
    for (const auto& [k, v] : *props)
      if (k == key) return v.is_null() ? StoreValue::absent() : StoreValue::borrow(v);
  // A null entry above and a key that is not found both end as absent, so callers need not tell
  // them apart.
  return StoreValue::absent();
}

Value canonical_value(const Value& value) {
  // A timestamp at midnight reads as its day.
  auto day_or_instant = [](const Timestamp& ts) {
    return ts.seconds == 0 && ts.nanos == 0 ? Value(ts.date) : Value(ts);
  };
  switch (value.tag()) {
    case ValueTag::UniqueId: return Value(static_cast<std::int64_t>(std::get<UniqueId>(value.data()).value));
    case ValueTag::Float64: {
      const double f = std::get<double>(value.data());
      // The range is closed below and open above because -2^63 fits an Int64 and 2^63 does not;
      // casting a value outside it would be undefined. NaN fails the trunc comparison, and the
      // infinities pass it but fail the range.
      if (std::trunc(f) == f && f >= -filtering::kTwoPow63 && f < filtering::kTwoPow63)
        return Value(static_cast<std::int64_t>(f));
      return value;
    }
    case ValueTag::String: {
      const std::string& text = *value.as_string();
      if (!filtering::looks_like_date(text)) return value;
      // The timestamp form is tried before the date, so a text with a time keeps it:
      // "2024-05-01T10:30:00" becomes a Timestamp at second 37800, while the same day at 00:00:00
      // folds to a Date.
      if (std::optional<Timestamp> ts = filtering::parse_iso_timestamp(text)) return day_or_instant(*ts);
      if (std::optional<Date> day = filtering::parse_date_flexible(text)) return Value(*day);
      return value;
    }
    case ValueTag::Timestamp: return day_or_instant(std::get<Timestamp>(value.data()));
    case ValueTag::List: {
      ValueList items;
      for (const Value& item : *value.as_list()) items.push_back(canonical_value(item));
      return Value(std::move(items));
    }
    case ValueTag::Map: {
      // Works on a copy, because the input's map must stay as it was; keys and entry order are
      // kept and only the values are folded.
      PropMap entries = *value.as_map();
      for (auto& entry : entries.entries) entry.second = canonical_value(entry.second);
      return Value(std::make_shared<PropMap>(std::move(entries)));
    }
    default: return value;
  }
}

std::string node_id_for_message(const DirGraph& g, std::uint32_t node) {
  auto id = storage::backend_node_id(g.backend, node);
  return id && !id->is_null() ? value_to_text(*id) : std::string("?");
}

std::string relationship_row_text(const DirGraph& g, std::string_view type, std::uint32_t source,
                                  std::uint32_t target) {
  return fmt::format("{} relationship from node '{}' to node '{}'", type, node_id_for_message(g, source),
                     node_id_for_message(g, target));
}

std::optional<std::string> audit_empty_rows_message(const EmptyRowsSummary& summary, const DeclarationTarget& target) {
  return empty_rows_text(summary, "of " + describe_target(target));
}

std::optional<Diagnostic> empty_interval_message(const EmptyRowsSummary& summary) {
  auto text = empty_rows_text(summary, "written");
  if (!text) return std::nullopt;
  return Diagnostic{std::move(*text), "empty_interval_rows", DiagnosticGroup::DataQuality};
}

}  // namespace tessel::temporal
