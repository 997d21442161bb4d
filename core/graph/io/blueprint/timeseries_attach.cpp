/*
 * Turns rows holding one time point per node into per-node series and writes them to the graph.
 * resolve_timeseries_plan fixes column roles and resolution from a spec, screen_timeseries_rows
 * drops rows that cannot be dated or are period totals, timeseries_screen_warnings words those
 * drops as advisories, and attach_timeseries builds a batch and hands it to the series store.
 * Screening has to run before attaching, because the attach step reads dates without filtering
 * rows again. build_timeseries_load_plan stands apart and checks arguments given directly, not
 * through a spec.
 */
#include "graph/io/blueprint/timeseries_attach.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numeric>
#include <unordered_map>

#include <fmt/format.h>

#include "datatypes/date.h"
#include "datatypes/temporal_text.h"
#include "graph/dir_graph/type_id_index_entries.h"
#include "graph/io/blueprint/cell_typing.h"
#include "graph/timeseries/inline_series.h"
#include "graph/timeseries/series_log.h"

namespace tessel::blueprint {

namespace {

// Ordered from coarse to fine. The gap checks and the positions in time_columns (0 year, 1 month,
// 2 day) depend on this order.
constexpr std::array<std::string_view, 5> kComponents = {"year", "month", "day", "hour", "minute"};

std::optional<std::size_t> column_at(const Frame& frame, std::string_view name) { return frame.position(name); }

bool blank(std::string_view cell) { return trim_cell(cell).empty(); }

// Wraps every item in before and after, with sep only between items: month and day with ", ", ""
// and "=0" give "month=0, day=0". An empty list gives an empty string.
std::string join(const std::vector<std::string>& items, std::string_view sep, std::string_view before = "",
                 std::string_view after = "") {
  std::string out;
  for (std::size_t k = 0; k < items.size(); ++k)
    out += fmt::format("{}{}{}{}", k > 0 ? sep : "", before, items[k], after);
  return out;
}

}  // namespace

MessageOr<TimeseriesLoadPlan> build_timeseries_load_plan(std::optional<std::string> time_column,
                                                         std::optional<std::map<std::string, std::string>> components,
                                                         std::vector<std::string> channels,
                                                         std::optional<std::string> resolution,
                                                         std::map<std::string, std::string> units) {
  TimeseriesLoadPlan plan;
  if (!time_column && !components)
    return fail_text("timeseries dict requires a 'time' key (column name or dict of year/month/day/hour/minute)");
  if (time_column && components)
    return fail_text("timeseries 'time' must be EITHER a column name OR a semantic dict, not both");
  if (time_column) {
    plan.time_key = std::move(*time_column);
  } else {
    std::vector<std::string> present;
    // Starts true so that year, which has nothing above it, passes the gap check. With year and
    // day only, month sets this to false and day then fails. Keys outside kComponents are never
    // looked up, so they pass unnoticed.
    bool previous = true;
    for (std::size_t k = 0; k < kComponents.size(); ++k) {
      const auto it = components->find(std::string(kComponents[k]));
      const bool here = it != components->end();
      if (here && !previous)
        return fail_text(
            fmt::format("timeseries time dict has '{}' but is missing a higher-level component", kComponents[k]));
      if (here) present.push_back(it->second);
      previous = here;
    }
    // Reached with nothing collected only when none of the five names occurs, since a month
    // without a year has already failed in the loop.
    if (present.empty()) return fail_text("timeseries time dict must contain at least 'year'");
    plan.time_key = std::move(present);
  }
  if (channels.empty()) return fail_text("timeseries 'channels' must not be empty");
  if (resolution && *resolution != "year" && *resolution != "month" && *resolution != "day")
    return fail_text(fmt::format("Unknown timeseries resolution '{}'. Expected: year, month, or day", *resolution));
  plan.channels = std::move(channels);
  plan.resolution = std::move(resolution);
  plan.units = std::move(units);
  return plan;
}

// Unlike the load plan, this fills in a default resolution and works out which columns belong to
// the series. It does not see the frame, so a column that is absent from the input is found only
// when the series is attached.
MessageOr<TimeseriesPlan> resolve_timeseries_plan(const TimeseriesSpec& spec) {
  TimeseriesPlan plan;
  if (spec.time_key.column) {
    plan.time_columns = {*spec.time_key.column};
  } else {
    plan.component_form = true;
    bool previous = true;
    for (std::size_t k = 0; k < kComponents.size(); ++k) {
      const std::string* column = ordered_find(spec.time_key.parts, kComponents[k]);
      if (column != nullptr && !previous && k > 0)
        return fail_text(
            fmt::format("timeseries time_key has '{}' but is missing a higher-level component", kComponents[k]));
      if (column != nullptr) plan.time_columns.push_back(*column);
      previous = column != nullptr;
    }
    if (plan.time_columns.empty()) return fail_text("timeseries time_key must contain at least 'year'");
  }
  if (spec.resolution) {
    if (*spec.resolution != "year" && *spec.resolution != "month" && *spec.resolution != "day")
      return fail_text(
          fmt::format("Unknown timeseries resolution '{}'. Expected: year, month, or day", *spec.resolution));
    plan.resolution = *spec.resolution;
  } else if (!plan.component_form) {
    // A single time column says nothing about its granularity, so month is the fixed default.
    plan.resolution = "month";
  } else {
    const std::size_t n = plan.time_columns.size();
    // The finest component present decides, capped at day: year alone gives "year", year and month
    // give "month", and three or more components give "day".
    plan.resolution = n == 1 ? "year" : n == 2 ? "month" : "day";
  }
  // Collects the columns that must not become node properties: time columns, then renamed sources,
  // then channel names not yet listed. With channel oil read from bore_oil, both names end up
  // here, so the column is covered under either name.
  plan.series_columns = plan.time_columns;
  for (const auto& [name, source] : spec.channels) {
    if (name != source) {
      plan.renames.emplace_back(source, name);
      plan.series_columns.push_back(source);
    }
    plan.channels.push_back(name);
  }
  for (const auto& name : plan.channels)
    if (std::find(plan.series_columns.begin(), plan.series_columns.end(), name) == plan.series_columns.end())
      plan.series_columns.push_back(name);
  for (const auto& [channel, unit] : spec.units) plan.units[channel] = unit;
  return plan;
}

// Works on the frame in place and only reports what it removed. Rows are indexed by column
// position without a bounds check, so each row needs a cell for every time and channel column
// found.
TimeseriesScreenResult screen_timeseries_rows(Frame& frame, const TimeseriesSpec& spec) {
  TimeseriesScreenResult result;
  struct TimeColumn {
    std::size_t position;
    bool year;
  };
  std::vector<TimeColumn> time;
  if (spec.time_key.column) {
    // A row without a time cannot be placed in the series.
    if (auto at = column_at(frame, *spec.time_key.column)) time.push_back({*at, true});
  } else {
    for (const auto& [component, column] : spec.time_key.parts)
      if (auto at = column_at(frame, column)) time.push_back({*at, component == "year"});
  }
  // With none of the time columns in the frame there is nothing to judge, so the rows stay
  // untouched. attach_timeseries reports the missing column as a failure.
  if (time.empty()) return result;
  const bool components = !spec.time_key.column;
  std::vector<std::optional<std::size_t>> channel_at;
  for (const auto& [name, source] : spec.channels) {
    auto at = column_at(frame, source);
    // The source column wins; the channel's own name is tried only when the source is absent.
    // attach_timeseries looks columns up in the same order, so both steps read the same cells.
    if (!at) at = column_at(frame, name);
    channel_at.push_back(at);
  }
  // These two are indexed by frame column, the next two by channel in spec order.
  std::vector<bool> bad(frame.column_names.size(), false), zero(frame.column_names.size(), false);
  std::vector<bool> on_total(channel_at.size(), false), on_kept(channel_at.size(), false);
  std::vector<std::vector<std::string>> rows;
  std::vector<std::uint64_t> lines;
  for (std::size_t r = 0; r < frame.rows.size(); ++r) {
    auto& row = frame.rows[r];
    bool invalid = false;
    for (const auto& t : time) {
      const std::string& cell = row[t.position];
      // A blank cell is acceptable except in the year or the single time column. A filled
      // component cell must parse as an integer, so month "Q1" is rejected. In single-column form
      // any filled cell passes here, and attach_timeseries fails the build if it is not a date.
      const bool ok = blank(cell) ? !t.year : (!components || parse_integer_cell(cell).has_value());
      if (ok) continue;
      invalid = true;
      bad[t.position] = true;
      // Up to three offending cells are kept for the advisory. One row can supply several, and
      // repeats are not removed.
      if (result.examples.size() < 3) result.examples.emplace_back(trim_cell(cell));
    }
    if (invalid) {
      // Leaving here, before the total check, means a row counts as invalid or as a total but
      // never both.
      ++result.invalid_time_rows_dropped;
      continue;
    }
    bool total = false;
    if (components) {
      for (const auto& t : time) {
        // A blank component is not a zero: year 2020 with an empty month stays in the series,
        // while month 0 marks a total for the year.
        if (t.year || blank(row[t.position])) continue;
        if (parse_integer_cell(row[t.position]) == std::int64_t{0}) {
          total = true;
          zero[t.position] = true;
        }
      }
    }
    // Notes where each channel has numeric values, so that one filled only on totals can be
    // reported. If a channel has a number on the month 0 row and blanks on months 1 to 12, it will
    // load empty. This must read the row before it is moved out below.
    for (std::size_t c = 0; c < channel_at.size(); ++c) {
      if (!channel_at[c] || blank(row[*channel_at[c]]) || !parse_float_cell(row[*channel_at[c]])) continue;
      (total ? on_total : on_kept)[c] = true;
    }
    if (total) {
      ++result.total_rows_dropped;
      continue;
    }
    rows.push_back(std::move(row));
    // Keeps line numbers parallel to the surviving rows. Where the frame has no line for a row,
    // its 1-based position before screening is used.
    lines.push_back(r < frame.lines.size() ? frame.lines[r] : r + 1);
  }
  frame.rows = std::move(rows);
  frame.lines = std::move(lines);
  if (components) {
    // Walks the spec, not the frame, so the columns come out in the order the time key lists them;
    // a column named by two components is listed once.
    for (const auto& [component, column] : spec.time_key.parts) {
      if (component == "year") continue;
      auto at = column_at(frame, column);
      if (at && zero[*at] &&
          std::find(result.zero_component_columns.begin(), result.zero_component_columns.end(), column) ==
              result.zero_component_columns.end())
        result.zero_component_columns.push_back(column);
    }
  }
  for (std::size_t c = 0; c < channel_at.size(); ++c)
    if (on_total[c] && !on_kept[c]) result.channels_only_on_totals.push_back(spec.channels[c].first);
  for (std::size_t k = 0; k < frame.column_names.size(); ++k)
    if (bad[k]) result.bad_time_columns.push_back(frame.column_names[k]);
  return result;
}

std::vector<Advisory> timeseries_screen_warnings(const std::string& type, const TimeseriesSpec& spec,
                                                 const TimeseriesScreenResult& result) {
  std::vector<Advisory> out;
  if (result.total_rows_dropped != 0) {
    std::string channel_clause;
    if (!result.channels_only_on_totals.empty()) {
      const bool one = result.channels_only_on_totals.size() == 1;
      channel_clause =
          fmt::format("; {} {} {} values only on those rows and loaded empty", one ? "channel" : "channels",
                      join(result.channels_only_on_totals, ", ", "'", "'"), one ? "has" : "have");
    }
    // Null when the time key has no year part; the message then shows a placeholder in its place.
    const std::string* year = ordered_find(spec.time_key.parts, "year");
    out.push_back(Advisory{
        fmt::format("[{}] dropped {} aggregate row(s) ({}){} — to keep them, load them as a yearly series with a "
                    "sibling sub-node: \"filter\": {{{}}} and a year-only time_key {{\"year\": \"{}\"}}",
                    type, result.total_rows_dropped, join(result.zero_component_columns, ", ", "", "=0"),
                    channel_clause, join(result.zero_component_columns, ", ", "\"", "\": 0"),
                    year != nullptr ? *year : std::string("<year column>")),
        "timeseries_aggregate_rows_dropped", DiagnosticGroup::DataShape});
  }
  if (result.invalid_time_rows_dropped != 0) {
    out.push_back(Advisory{
        fmt::format("[{}] dropped {} row(s) whose time component in column(s) {} is not a whole number (e.g. {}); "
                    "they are not loaded into the series",
                    type, result.invalid_time_rows_dropped, join(result.bad_time_columns, ", "),
                    join(result.examples, ", ", "'", "'")),
        "timeseries_invalid_time_rows", DiagnosticGroup::DataQuality});
  }
  return out;
}

// All failures return before the graph is passed to anything, so a failed call leaves it
// unchanged. Keys, channel values and the row numbers in groups all refer to positions in
// frame.rows and must stay aligned.
MessageOr<void> attach_timeseries(DirGraph& g, const std::string& type, const std::string& key, const Frame& frame,
                                  const TimeseriesPlan& plan) {
  timeseries::InlineSeriesBatch batch;
  batch.rows = frame.rows.size();
  batch.keys.reserve(batch.rows);
  if (!plan.component_form) {
    auto at = column_at(frame, plan.time_columns[0]);
    if (!at) return fail_text(fmt::format("timeseries time column '{}' not in CSV", plan.time_columns[0]));
    for (const auto& row : frame.rows) {
      // Screening dropped the rows without a time.
      auto parsed = cypher::exec::parse_date_string(row[*at]);
      if (auto* message = std::get_if<std::string>(&parsed)) return fail_text(*message);
      batch.keys.push_back(std::get<cypher::exec::DateReading>(parsed).date);
    }
  } else {
    std::vector<std::size_t> at;
    for (const auto& column : plan.time_columns) {
      auto p = column_at(frame, column);
      if (!p) return fail_text(fmt::format("timeseries time column '{}' not in CSV", column));
      at.push_back(*p);
    }
    const auto component = [&](const std::vector<std::string>& row, std::size_t k) -> std::int64_t {
      if (k >= at.size()) return -1;
      return parse_integer_cell(row[at[k]]).value_or(0);
    };
    for (const auto& row : frame.rows) {
      const std::int64_t y64 = component(row, 0);
      const std::int64_t year =
          y64 < std::numeric_limits<std::int32_t>::min() || y64 > std::numeric_limits<std::int32_t>::max() ? 0 : y64;
      std::int64_t month = at.size() >= 2 ? component(row, 1) : 1;
      std::int64_t day = at.size() >= 3 ? component(row, 2) : 1;
      // A blank month reads as 0 and becomes 1, so a year alone dates to 1 January. A month of 13
      // is kept and fails below as an invalid date.
      if (month < 1 || month > std::numeric_limits<std::uint32_t>::max()) month = 1;
      if (day < 1 || day > std::numeric_limits<std::uint32_t>::max()) day = 1;
      // Checked before the casts to unsigned. Day 31 passes for any month here; whether the month
      // has that day is left to make_date.
      const bool in_range = year >= -262143 && year <= 262142 && month <= 12 && day <= 31;
      std::optional<Date> date;
      if (in_range) date = make_date(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
      if (!date) return fail_text(fmt::format("Invalid date: {}-{}-{}", year, month, day));
      batch.keys.push_back(*date);
    }
  }
  batch.channels = plan.channels;
  batch.units = plan.units;
  batch.resolution = plan.resolution;
  for (const auto& channel : plan.channels) {
    // Renames are stored as source and channel, so this searches by channel to get back to the
    // source. A channel without a rename is read from the column of its own name.
    std::string source = channel;
    for (const auto& [from, name] : plan.renames)
      if (name == channel) source = from;
    auto at = column_at(frame, source);
    if (!at) at = column_at(frame, channel);
    // NaN marks a missing value. Blank or non-numeric cells keep it, and a channel whose column is
    // absent becomes all NaN instead of failing the build.
    std::vector<double> values(batch.rows, std::numeric_limits<double>::quiet_NaN());
    if (at) {
      for (std::size_t r = 0; r < batch.rows; ++r) {
        const std::string& cell = frame.rows[r][*at];
        if (cell.empty()) continue;
        if (auto f = parse_float_cell(trim_cell(cell))) values[r] = *f;
      }
    }
    batch.values.push_back(std::move(values));
  }
  auto key_at = column_at(frame, key);
  if (!key_at) return fail_text(fmt::format("timeseries pk column '{}' not in CSV", key));
  for (std::size_t r = 0; r < batch.rows; ++r) {
    const std::string& cell = frame.rows[r][*key_at];
    // Rows without a node key belong to no series and are left out of the groups. Other rows are
    // grouped by the exact cell text, untrimmed.
    if (cell.empty()) continue;
    batch.groups[cell].push_back(r);
  }
  // An empty frame still records the channels, units and resolution for the type. The column
  // checks above have already run, so a missing time or key column fails even without rows.
  if (batch.rows == 0) {
    timeseries::merge_timeseries_config(g, type, batch);
    timeseries::log_series_config(g, type);
    return {};
  }
  timeseries::store_inline_series(g, type, batch);
  return {};
}

}  // namespace tessel::blueprint
