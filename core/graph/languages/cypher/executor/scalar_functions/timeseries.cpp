// The ts_ functions over the time series a node carries: one ascending list
// of date keys per node, one list of observations per channel. NaN and
// infinite observations count as missing. The series' resolution comes from
// the node type's time-series configuration.
#include <algorithm>
#include <cmath>

#include "datatypes/date.h"
#include "datatypes/prop_map.h"
#include "datatypes/temporal_text.h"
#include "graph/languages/cypher/executor/expression/evaluate.h"
#include "graph/languages/cypher/executor/match/dir_graph_reader.h"
#include "graph/languages/cypher/executor/scalar_functions/families.h"
#include "graph/languages/cypher/planner/conditions.h"

namespace tessel::cypher::exec {
namespace {

using F = FunctionId;

// Borrowed pointers into the graph's series, valid while the series map is unchanged. The two
// lists run in parallel: values[i] is the observation at keys[i], and the functions below index
// one by positions found in the other.
struct Channel {
  const std::vector<Date>* keys = nullptr;
  const std::vector<double>* values = nullptr;
  std::string resolution;
};

// The argument is read as syntax and not evaluated: in n.channel the variable must name a node in
// the row and the property name selects the channel.
Result<Channel> resolve_timeseries_channel(const ExecutionContext& ctx, const Expression& arg, const BindingRow& row) {
  const auto* access = arg.as<Expression::PropertyAccess>();
  if (!access) return function_error("ts_*() first argument must be a property access (e.g. n.channel)");
  auto node = row_node(row, access->variable);
  if (!node) return function_error(fmt::format("ts_*(): variable '{}' is not bound to a node", access->variable));
  const DirGraph* g = dir_graph_of(ctx);
  const NodeTimeseriesMap* all = g ? g->node_timeseries.get() : nullptr;
  // Without a map the iterator is a placeholder; the test below checks `all` first and so never
  // compares it.
  auto series = all ? all->find(*node) : NodeTimeseriesMap::const_iterator();
  if (!all || series == all->end())
    return function_error(fmt::format("ts_*(): node '{}' has no timeseries data", access->variable));
  auto channel = series->second.channels.find(access->property);
  if (channel == series->second.channels.end()) {
    std::string names;
    // Collects the node's channel names so the error can show what could have been asked for.
    for (const auto& [name, values] : series->second.channels)
      names += fmt::format("{}\"{}\"", names.empty() ? "" : ", ", name);
    return function_error(fmt::format("ts_*(): channel '{}' not found on node '{}'. Available: [{}]", access->property,
                                      access->variable, names));
  }
  std::optional<NodeValue> value = ctx.graph->node_value(*node);
  if (!value) return function_error("ts_*(): node not found in graph");
  // The first label serves as the node's type, under which the resolution is configured.
  std::string type = value->labels.empty() ? std::string() : value->labels.front();
  auto config = g->timeseries_configs.find(type);
  if (config == g->timeseries_configs.end())
    return function_error(fmt::format("ts_*(): no timeseries config for node type '{}'", type));
  return Channel{&series->second.keys, &channel->second, config->second.resolution};
}

// Reads a bound together with its precision, which period_end() later uses to widen it. An empty
// optional stands for null, which the range functions take as an open bound.
Result<std::optional<DateReading>> timeseries_date_argument(const ExecutionContext& ctx, const Expression& arg,
                                                            const BindingRow& row) {
  Value v = TESSEL_TRY(evaluate_expression(ctx, arg, row));
  switch (v.tag()) {
    case ValueTag::Int64: {
      auto year = static_cast<std::int32_t>(static_cast<std::uint32_t>(*v.as_int()));
      // A bare integer is a year: 2020 becomes 1 January 2020 with year precision, so as an upper
      // bound it reaches 31 December.
      auto date = supported_date(year, 1, 1);
      if (!date) return function_error(fmt::format("ts_*() invalid year: {}", year));
      return std::optional<DateReading>(DateReading{*date, DatePrecision::Year});
    }
    case ValueTag::String: {
      auto reading = parse_date_string(*v.as_string());
      // The parser returns either a reading or a message; the message becomes the error unchanged.
      if (auto* message = std::get_if<std::string>(&reading)) return function_error(std::move(*message));
      return std::optional<DateReading>(std::get<DateReading>(reading));
    }
    case ValueTag::Date: return std::optional<DateReading>(DateReading{std::get<Date>(v.data()), DatePrecision::Day});
    case ValueTag::Timestamp:
      // The time of day is dropped; a timestamp counts as its whole day.
      return std::optional<DateReading>(DateReading{std::get<Timestamp>(v.data()).date, DatePrecision::Day});
    case ValueTag::Null: return std::optional<DateReading>();
    default:
      return function_error(fmt::format(
          "ts_*() date argument must be a string, integer, date, datetime, or null, got {}", value_debug_text(v)));
  }
}

// The last day of the period a date argument stands for.
Date period_end(const DateReading& d) {
  // '2020' gives 2020-12-31 and '2020-2' gives 2020-02-29. The results of make_date are
  // dereferenced unchecked because each is a real day of a year and month taken from a valid date.
  CivilDate c = civil_from_date(d.date);
  switch (d.precision) {
    case DatePrecision::Year: return *make_date(c.year, 12, 31);
    case DatePrecision::Month: return *make_date(c.year, c.month, days_in_month(c.year, c.month));
    case DatePrecision::Day: break;
  }
  return d.date;
}

// Moves a date to the first day of its period, where ts_at expects the keys: 2020-04-15 becomes
// 2020-04-01 in a monthly series. With another resolution the date stays as it is.
Date truncate_to_resolution(Date d, std::string_view resolution) {
  CivilDate c = civil_from_date(d);
  if (resolution == "year") return *make_date(c.year, 1, 1);
  if (resolution == "month") return *make_date(c.year, c.month, 1);
  return d;
}

// Key positions [first, last) between two optional bounds, both included.
std::pair<std::size_t, std::size_t> key_span(const std::vector<Date>& keys, std::optional<Date> from,
                                             std::optional<Date> to) {
  // The keys must be ascending for both searches. The first finds the earliest key not before
  // `from`, the second the position just after the last key not later than `to`.
  std::size_t first = from ? std::lower_bound(keys.begin(), keys.end(), *from) - keys.begin() : 0;
  std::size_t last = to ? std::upper_bound(keys.begin(), keys.end(), *to) - keys.begin() : keys.size();
  // A reversed range would put last before first. With monthly keys for 2020, June to February
  // gives 5 and 2, clamped to the empty span {5, 5}.
  return {first, std::max(first, last)};
}

bool observed(double v) { return std::isfinite(v); }

Result<Value> fn_range_aggregate(const ExecutionContext& ctx, FunctionId id, std::string_view name, const Args& args,
                                 const BindingRow& row) {
  if (args.empty() || args.size() > 3)
    return function_error(fmt::format("{}() requires 1-3 arguments: (n.channel [, 'start'] [, 'end'])", name));
  Channel channel = TESSEL_TRY(resolve_timeseries_channel(ctx, args[0], row));
  std::optional<Date> from, to;
  if (args.size() == 2) {
    std::optional<DateReading> d = TESSEL_TRY(timeseries_date_argument(ctx, args[1], row));
    // One date gives both ends: '2020-4' covers 1 to 30 April. A null date leaves both ends open,
    // so the whole series is used.
    if (d) from = d->date, to = period_end(*d);
  } else if (args.size() == 3) {
    std::optional<DateReading> start = TESSEL_TRY(timeseries_date_argument(ctx, args[1], row));
    std::optional<DateReading> end = TESSEL_TRY(timeseries_date_argument(ctx, args[2], row));
    // The start keeps the first day of its period and the end moves to the last: '2020-2',
    // '2020-4' covers 1 February to 30 April. Either may be null on its own.
    if (start) from = start->date;
    if (end) to = period_end(*end);
  }
  auto [first, last] = key_span(*channel.keys, from, to);
  const std::vector<double>& values = *channel.values;
  // The series keeps missing observations as points with a null value, so its length counts keys,
  // unlike ts_count.
  if (id == F::TsSeries) {
    ValueList out;
    for (std::size_t i = first; i < last; ++i) {
      PropEntries point{{"time", Value(format_date_text((*channel.keys)[i]))},
                        {"value", observed(values[i]) ? Value(values[i]) : Value()}};
      out.emplace_back(prop_map_from_entries(std::move(point)));
    }
    return Value(std::move(out));
  }
  double sum = 0, low = 0, high = 0;
  std::int64_t count = 0;
  for (std::size_t i = first; i < last; ++i) {
    double v = values[i];
    if (!observed(v)) continue;
    // The first observation seeds both extremes; otherwise the initial 0 would win as the minimum
    // of positive values.
    low = count == 0 ? v : std::min(low, v);
    high = count == 0 ? v : std::max(high, v);
    sum += v;
    ++count;
  }
  switch (id) {
    // Over no observations the sum and the count are 0, while average, minimum and maximum are
    // null.
    case F::TsSum: return Value(sum);
    case F::TsCount: return Value(count);
    case F::TsAvg: return count == 0 ? Value() : Value(sum / static_cast<double>(count));
    case F::TsMin: return count == 0 ? Value() : Value(low);
    // TsMax lands here: the dispatcher passes six ids and the other five are handled above.
    default: return count == 0 ? Value() : Value(high);
  }
}

std::string_view example_key(std::string_view resolution) { return resolution == "month" ? "'YYYY-M'" : "'YYYY-M-D'"; }

Result<Value> fn_at(const ExecutionContext& ctx, const Args& args, const BindingRow& row) {
  if (args.size() != 2) return function_error("ts_at() requires 2 arguments: (n.channel, '2020-2')");
  Channel channel = TESSEL_TRY(resolve_timeseries_channel(ctx, args[0], row));
  std::optional<DateReading> key = TESSEL_TRY(timeseries_date_argument(ctx, args[1], row));
  if (!key) return Value();
  const std::string& res = channel.resolution;
  // A year against a monthly or daily series, or a month against a daily one, covers several keys,
  // so there is no single value to return. A finer key is fine and is truncated below.
  bool coarser = (key->precision == DatePrecision::Year && (res == "month" || res == "day")) ||
                 (key->precision == DatePrecision::Month && res == "day");
  if (coarser)
    return function_error(fmt::format(
        "ts_at() key precision '{}' is coarser than the series resolution '{}'; give a {}-level key such as {}, or "
        "use ts_sum/ts_avg/ts_series for a range",
        key->precision == DatePrecision::Year ? "year" : "month", res, res, example_key(res)));
  Date wanted = truncate_to_resolution(key->date, res);
  const auto& keys = *channel.keys;
  auto it = std::lower_bound(keys.begin(), keys.end(), wanted);
  // The search stops at the first key not before the wanted one, which may be a later period; the
  // equality test turns that into null.
  if (it == keys.end() || *it != wanted) return Value();
  double v = (*channel.values)[static_cast<std::size_t>(it - keys.begin())];
  return observed(v) ? Value(v) : Value();
}

// Takes the first key inside the date's period, so unlike ts_at it accepts a coarse date: '2020'
// on a monthly series reads January. If that first value is missing there is no result, even when
// later ones exist. Truncating the start lets '2020-4-15' still find the key 2020-04-01.
std::optional<double> value_at(const Channel& channel, const std::optional<DateReading>& d) {
  if (!d) return std::nullopt;
  auto [first, last] = key_span(*channel.keys, truncate_to_resolution(d->date, channel.resolution), period_end(*d));
  if (first == last) return std::nullopt;
  double v = (*channel.values)[first];
  if (!observed(v)) return std::nullopt;
  return v;
}

Result<Value> fn_delta(const ExecutionContext& ctx, const Args& args, const BindingRow& row) {
  if (args.size() != 3) return function_error("ts_delta() requires 3 arguments: (n.channel, '2019-12', '2021-1')");
  Channel channel = TESSEL_TRY(resolve_timeseries_channel(ctx, args[0], row));
  std::optional<DateReading> from = TESSEL_TRY(timeseries_date_argument(ctx, args[1], row));
  std::optional<DateReading> to = TESSEL_TRY(timeseries_date_argument(ctx, args[2], row));
  // Both dates are evaluated before either lookup, so a malformed date is an error and not null. A
  // missing value at either end makes the difference null.
  auto a = value_at(channel, from), b = value_at(channel, to);
  if (!a || !b) return Value();
  return Value(*b - *a);
}

Result<Value> fn_end(const ExecutionContext& ctx, const Args& args, const BindingRow& row, bool first) {
  if (args.size() != 1)
    return function_error(first ? "ts_first() requires 1 argument: (n.channel)"
                                : "ts_last() requires 1 argument: (n.channel)");
  Channel channel = TESSEL_TRY(resolve_timeseries_channel(ctx, args[0], row));
  const std::vector<double>& values = *channel.values;
  if (first) {
    // Missing observations are skipped from the chosen end, so the result may come from a later or
    // earlier key than the outermost one.
    for (double v : values)
      if (observed(v)) return Value(v);
  } else {
    for (auto it = values.rbegin(); it != values.rend(); ++it)
      if (observed(*it)) return Value(*it);
  }
  return Value();
}

}  // namespace

// Routes by id. The name is handed on only to the aggregate function, which words its argument
// error for whichever function was called.
Result<Value> eval_timeseries_function(const ExecutionContext& ctx, FunctionId id, std::string_view name,
                                       const Args& args, const BindingRow& row) {
  switch (id) {
    case F::TsAt: return fn_at(ctx, args, row);
    case F::TsDelta: return fn_delta(ctx, args, row);
    case F::TsFirst: return fn_end(ctx, args, row, true);
    case F::TsLast: return fn_end(ctx, args, row, false);
    case F::TsSum:
    case F::TsAvg:
    case F::TsMin:
    case F::TsMax:
    case F::TsCount:
    case F::TsSeries: return fn_range_aggregate(ctx, id, name, args, row);
    default: break;
  }
  return GraphError::internal("not a time-series function", TESSEL_HERE);
}

}  // namespace tessel::cypher::exec
