/*
 * Stores the time series of a bulk load on the nodes they belong to and folds the batch's
 * channels, units and resolution into the type's configuration. store_inline_series finds each
 * group's node, sorts the group's rows by date into one series and hands it to
 * set_node_timeseries, which journals the old series before replacing it. Both log calls come
 * after the write they report, because they read the state back from the graph.
 */
#include "graph/timeseries/inline_series.h"

#include <algorithm>
#include <charconv>
#include <numeric>
#include <optional>

#include "graph/dir_graph/type_id_index_entries.h"
#include "graph/storage/undo_journal.h"
#include "graph/timeseries/series_log.h"

namespace tessel::timeseries {
namespace {

// "+7", "-12", "007": an optional sign, then ASCII digits, within 64 bits.
std::optional<std::int64_t> integer_literal(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  // At most one sign comes off, so "+-7" fails the digit check below. from_chars accepts a minus
  // but no plus, which is why a plus is dropped for good.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  // Parsed with its sign so that the most negative value fits.
  std::string signed_text = (negative ? "-" : "") + std::string(digits);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
  // A number outside 64 bits, such as 9223372036854775808, ends here with an error code and counts
  // as no literal.
  if (ec != std::errc() || end != signed_text.data() + signed_text.size()) return std::nullopt;
  return value;
}

// Text wins over number: "007" first looks for a node whose id is that text, and only then for the
// integer id 7.
std::optional<std::uint32_t> find_node(const DirGraph& g, std::string_view type, const std::string& id_text) {
  if (auto found = indexes::lookup_node_by_id(g, type, Value(id_text))) return static_cast<std::uint32_t>(*found);
  if (auto number = integer_literal(id_text))
    if (auto found = indexes::lookup_node_by_id(g, type, Value(*number))) return static_cast<std::uint32_t>(*found);
  return std::nullopt;
}

}  // namespace

void set_node_timeseries(DirGraph& g, std::uint32_t node, NodeTimeseries series) {
  NodeTimeseriesMap& all = g.node_timeseries.make_mut();
  if (UndoJournal* journal = g.backend.journal(); journal != nullptr) {
    auto it = all.find(node);
    // Stays empty when the node had no series, so the journal entry can tell "none before" from an
    // old series.
    std::optional<NodeTimeseries> previous;
    if (it != all.end()) previous = it->second;
    journal->push(undo::TimeseriesReplaced{node, std::move(previous)});
  }
  all.insert_or_assign(node, std::move(series));
}

void merge_timeseries_config(DirGraph& g, std::string_view node_type, const InlineSeriesBatch& batch) {
  TimeseriesConfig& config = g.timeseries_configs[std::string(node_type)];
  config.resolution = batch.resolution;
  for (const auto& channel : batch.channels)
    if (std::find(config.channels.begin(), config.channels.end(), channel) == config.channels.end())
      config.channels.push_back(channel);
  if (!batch.units.empty()) {
    if (!config.units) config.units.emplace();
    for (const auto& [channel, unit] : batch.units) (*config.units)[channel] = unit;
  }
}

std::size_t store_inline_series(DirGraph& g, std::string_view node_type, const InlineSeriesBatch& batch,
                                std::size_t* matched_rows) {
  if (batch.rows == 0) return 0;
  indexes::ensure_id_index(g, node_type);
  std::size_t matched = 0;
  for (const auto& [id_text, rows] : batch.groups) {
    std::optional<std::uint32_t> node = find_node(g, node_type, id_text);
    if (!node) continue;
    // Sorts row numbers rather than data, so the keys and every channel are read in the same
    // order. Rows {0, 1} dated March and January become {1, 0}; rows of equal date keep their
    // frame order.
    std::vector<std::size_t> order = rows;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return batch.keys[a] < batch.keys[b]; });
    NodeTimeseries series;
    series.keys.reserve(order.size());
    for (std::size_t row : order) series.keys.push_back(batch.keys[row]);
    for (std::size_t c = 0; c < batch.channels.size(); ++c) {
      std::vector<double> values;
      values.reserve(order.size());
      for (std::size_t row : order) values.push_back(batch.values[c][row]);
      series.channels.insert_or_assign(batch.channels[c], std::move(values));
    }
    set_node_timeseries(g, *node, std::move(series));
    log_node_series(g, node_type, *node);
    ++matched;
    // Adds to the caller's count without resetting it, so it must be initialised.
    if (matched_rows != nullptr) *matched_rows += rows.size();
  }
  // Runs even when no group found its node; only a batch without rows leaves the configuration
  // alone.
  merge_timeseries_config(g, node_type, batch);
  log_series_config(g, node_type);
  return matched;
}

}  // namespace tessel::timeseries
