/*
 * Opens graphs from a path, runs read and write statements on them and saves them back. A leased
 * open takes the path's lock, loads or creates the graph, then moves the lock into HeldGraph,
 * whose lease the later save relies on. Both kinds of statement build their options from
 * QueryDefaults, and deferred rows are either evaluated before the graph can change or handed to a
 * sink in pieces. Engine failures become a CliError with an outer context in the opens, the save
 * wording and the streamed read, while the two runners return them unchanged.
 */
#include "cli/main/graph_access.h"

#include <algorithm>
#include <chrono>

#include "cli/args/comma_list.h"
#include "datatypes/text_util.h"
#include "graph/io/disk_workspace/path_lease.h"
#include "graph/io/file/disk_directory.h"
#include "graph/io/file/graph_file_io.h"
#include "graph/io/file/graph_open.h"
#include "graph/languages/cypher/executor/pipeline/dir_graph_view.h"
#include "graph/languages/cypher/executor/pipeline/mutable_entry.h"
#include "graph/languages/cypher/executor/pipeline/query_entry.h"
#include "graph/languages/cypher/executor/pipeline/result_rows.h"
#include "graph/languages/cypher/executor/pipeline/streamed_read.h"
#include "graph/languages/cypher/planner/parse_cache.h"
#include "graph/languages/cypher/planner/query_inspection.h"

namespace tessel::cli {
namespace {

namespace dw = disk_workspace;
using cypher::exec::QueryOptions;
using cypher::exec::QueryResult;

constexpr std::chrono::seconds kWriterLeaseWait{30};

QueryOptions options_of(const QueryDefaults& d, cypher::ParamMap params) {
  QueryOptions options;
  options.start = cypher::exec::Clock::now();
  // A timeout of 0 sets no deadline, just like an absent one. The deadline counts from the start
  // recorded above, so 1500 falls 1500 ms after it.
  if (d.timeout_ms && *d.timeout_ms > 0) options.deadline = cypher::exec::deadline_after(*options.start, *d.timeout_ms);
  options.params = std::move(params);
  options.cancel_flag = d.cancel_flag;
  options.parallel = d.parallel;
  options.git_sha = d.git_sha;
  options.modified_by = d.modified_by;
  // A present but empty scope is passed on as an empty set, which stays distinct from no scope.
  if (d.write_scope) options.write_scope.emplace(d.write_scope->begin(), d.write_scope->end());
  if (d.load_csv_access) options.load_csv_access = *d.load_csv_access;
  return options;
}

// Lazy rows of a deferred projection are read now, while the graph is as
// the statement left it.
Result<QueryResult> evaluated(Result<QueryResult> outcome, const DirGraph& graph) {
  // Failures and results whose rows are already plain pass through untouched.
  if (!outcome.ok() || !outcome->lazy_rows) return outcome;
  QueryResult result = std::move(outcome).value();
  cypher::exec::DirGraphQuery views(graph);
  // The range runs from 0 to the full size, so every deferred row is read here. The instance and
  // version passed along are those of the graph the view was built on.
  auto rows = cypher::exec::lazy_range_values(result, views.reader, {graph.instance, graph.version}, 0,
                                              result.lazy_rows->size());
  if (!rows.ok()) return std::move(rows).error();
  result.rows = std::move(rows).value();
  // Consumers tell deferred results by lazy_rows, as stream_read_rows does, so it is cleared once
  // the rows hold the values. The size was read from it above, so the reset has to come last.
  result.lazy_rows.reset();
  result.pending_items.clear();
  return result;
}

// A read's options: the write-only settings left out.
QueryOptions read_options(const QueryDefaults& defaults, cypher::ParamMap params = {}) {
  QueryOptions options = options_of(defaults, std::move(params));
  options.write_scope.reset();
  options.git_sha.reset();
  options.modified_by.reset();
  return options;
}

}  // namespace

CliStatus open_read_only(const std::string& path, HeldGraph& out) {
  auto loaded = graph_file::load_graph_file(path, graph_file::load_options_from_env());
  if (!loaded.ok()) return CliError::from(loaded.error()).context("failed to open " + path);
  out.graph = std::move(loaded->graph);
  out.scratch = std::move(loaded->scratch);
  // Only the path is recorded here. No lock is taken, and the lease's fingerprint and version
  // marks, which open_associated fills in, are left alone.
  out.lease.path = path;
  return std::nullopt;
}

std::optional<graph_file::StorageMode> creation_mode_for(const std::string& path,
                                                         std::optional<graph_file::StorageMode> create) {
  if (!create) return std::nullopt;
  // This check and the open that follows are separate steps. open_leased holds the path lock
  // across both, so another writer that takes the same lock cannot create a graph in between.
  auto now = dw::read_current_pointer(path);
  // An unreadable path is left to the open, which reports it.
  if (now.ok() && !std::holds_alternative<dw::FingerprintMissing>(*now)) return std::nullopt;
  return create;
}

// Opens or creates the graph at `path` and associates `out` with it (no
// lease taken here).
CliStatus open_associated(const std::string& path, std::optional<graph_file::StorageMode> create, HeldGraph& out) {
  auto opened = graph_file::open_graph_path(path, creation_mode_for(path, create), false);
  if (!opened.ok()) return CliError::from(opened.error()).context("failed to open or create " + path);
  out.graph = std::move(opened->loaded.graph);
  out.scratch = std::move(opened->loaded.scratch);
  out.disk = std::move(opened->loaded.disk);
  out.lease.path = path;
  // The fingerprint and both version marks describe the graph as it was just opened, so they must
  // be recorded before a statement changes it.
  out.lease.fingerprint = std::move(opened->fingerprint);
  out.lease.saved_version = out.graph->version;
  out.lease.highest_version = out.graph->version;
  return std::nullopt;
}

CliStatus open_leased(const std::string& path, std::optional<graph_file::StorageMode> create, HeldGraph& out) {
  // The lock comes before the load, so the content and fingerprint read below are not replaced
  // meanwhile by another holder of the lease. If the open fails, the lock has not yet been moved
  // out of the local `taken`.
  dw::LeaseAcquisition taken = dw::acquire_path_lock(path, kWriterLeaseWait);
  if (auto* held = std::get_if<dw::LeaseHeld>(&taken)) return CliError::message(held->message);
  if (auto* error = std::get_if<GraphError>(&taken)) return CliError::from(*error);
  if (auto failed = open_associated(path, create, out)) return failed;
  // The lease stays held until the command ends, saves included.
  dw::install_served_lease(out.lease, std::move(std::get<dw::PathLock>(taken)), true, out.graph);
  return std::nullopt;
}

CliStatus open_plain(const std::string& path, HeldGraph& out) { return open_associated(path, std::nullopt, out); }

Result<void> save_graph_file(const SharedDirGraph& graph, const std::string& path) {
  SharedDirGraph handle = graph;
  auto saved = graph_file::save_graph(handle, path, true);
  if (!saved.ok()) return std::move(saved).error();
  return {};
}

CliError save_failure_error(const dw::ServedLeaseFailure& failure, const std::string& path) {
  // A stale lease is worded as a refusal and gets no "failed to save" context, because the save
  // was declined. After the two tests only GraphError may remain, since std::get throws on any
  // other alternative.
  if (std::holds_alternative<dw::LeaseStale>(failure)) {
    return CliError::message("refusing to overwrite " + path + ": it changed since this session loaded it");
  }
  if (const auto* held = std::get_if<dw::LeaseHeld>(&failure)) {
    return CliError::message(held->message).context("failed to save " + path);
  }
  return CliError::from(std::get<GraphError>(failure)).context("failed to save " + path);
}

std::optional<dw::ServedLeaseFailure> save_held_graph(HeldGraph& held) {
  // Without a directory binding the graph is written as a single file. Both branches go through
  // save_with_path_lock and differ only in the function that writes.
  if (!held.disk) return dw::save_with_path_lock(held.lease, held.graph, save_graph_file);
  graph_file::DiskBinding& binding = *held.disk;
  auto failure = dw::save_with_path_lock(
      held.lease, held.graph, [&binding](const SharedDirGraph& graph, const std::string& path) -> Result<void> {
        return graph_file::save_disk_generation(binding, *graph, path);
      });
  // Rebasing waits for a successful save, so after a failure the graph keeps the base it had. It
  // also needs a mutable graph, while the saving callback is given a const one.
  if (!failure) graph_file::rebase_disk_graph(binding, dir_graph_make_mut(held.graph));
  return failure;
}

CliStatus save_leased(HeldGraph& held) {
  auto failure = save_held_graph(held);
  if (failure) return save_failure_error(*failure, held.lease.path);
  return std::nullopt;
}

void apply_valid_time_default(SharedDirGraph& graph, const ValidTimeDefault& value) {
  // The graph records a fixed day; no record means today; "all" is a
  // runtime setting the file never carries.
  std::optional<Timestamp> wanted;
  if (value.kind == ValidTimeDefault::Kind::Fixed) wanted = Timestamp{value.date, 0, 0};
  const bool all = value.kind == ValidTimeDefault::Kind::All;
  // Comparing first avoids dir_graph_make_mut, which copies a shared graph, when nothing would
  // change. Both fields count: a fixed day gives that date with false, "all" gives no date with
  // true, and any other kind gives no date with false. Writing them together keeps an old fixed
  // day from surviving a switch to "all".
  if (graph->valid_time_default == wanted && graph->valid_time_default_all == all) return;
  DirGraph& g = dir_graph_make_mut(graph);
  g.valid_time_default = wanted;
  g.valid_time_default_all = all;
}

Result<QueryResult> run_read_with_defaults(const SharedDirGraph& graph, std::string_view text, cypher::ParamMap params,
                                           const QueryDefaults& defaults) {
  // The view lives only for this call, which is one more reason to evaluate deferred rows before
  // returning.
  cypher::exec::DirGraphQuery views(*graph);
  return evaluated(cypher::exec::execute_read(views.query(), text, read_options(defaults, std::move(params))), *graph);
}

CliStatus stream_read_rows(const SharedDirGraph& graph, std::string_view text, const QueryDefaults& defaults,
                           const ColumnsSink& begin, const RowsSink& sink, const CellsSink& cells) {
  QueryOptions options = read_options(defaults);
  cypher::exec::DirGraphQuery views(*graph);
  // A sink's failure stops the run through a cancellation the engine
  // returns; the failure itself is kept here.
  CliStatus failed;
  cypher::exec::RowStream stream;
  stream.begin = [&](const std::vector<std::string>& columns) -> Result<void> {
    // The callbacks keep the sink's own error in `failed` and give the engine a cancellation
    // merely as a signal to stop.
    failed = begin(columns);
    if (failed) return GraphError::cancelled();
    return {};
  };
  stream.rows = [&](const std::vector<std::vector<Value>>& rows) -> Result<void> {
    failed = sink(rows);
    if (failed) return GraphError::cancelled();
    return {};
  };
  if (cells) {
    stream.cells = [&](const cypher::exec::CellPiece& piece) -> Result<void> {
      failed = cells(piece);
      if (failed) return GraphError::cancelled();
      return {};
    };
  }
  bool streamed = false;
  auto outcome = cypher::exec::execute_read_streamed(views.query(), text, options, stream, streamed);
  // This test must precede the one on the outcome. After a sink failure the outcome is only the
  // cancellation raised above, and reporting that would hide the real cause. A cancellation from
  // elsewhere leaves `failed` empty and is reported as a Cypher failure.
  if (failed) return failed;
  if (!outcome.ok()) return CliError::from(outcome.error()).context("Cypher execution failed");
  // When the engine streamed, the callbacks have already received the columns and rows, and going
  // on would deliver them twice. Otherwise the result is handed out from here, starting with the
  // columns.
  if (streamed) return std::nullopt;
  const QueryResult& result = *outcome;
  if (auto columns_failed = begin(result.columns)) return columns_failed;
  // Rows that are already evaluated go to the sink in one call, even when there are none.
  if (!result.lazy_rows) return sink(result.rows);
  constexpr std::size_t kPieceRows = 65536;
  const std::size_t total = result.lazy_rows->size();
  // Each pass evaluates at most 65536 rows and frees them before the next. For 150000 rows the
  // ranges are 0 to 65536, 65536 to 131072 and 131072 to 150000, the last cut short by std::min.
  // With a total of 0 the sink is not called.
  for (std::size_t start = 0; start < total; start += kPieceRows) {
    auto rows = cypher::exec::lazy_range_values(result, views.reader, {graph->instance, graph->version}, start,
                                                std::min(total, start + kPieceRows));
    if (!rows.ok()) return CliError::from(rows.error()).context("Cypher execution failed");
    if (auto sink_failed = sink(*rows)) return sink_failed;
  }
  return std::nullopt;
}

Result<QueryResult> run_write_with_defaults(HeldGraph& held, std::string_view text, cypher::ParamMap params,
                                            const QueryDefaults& defaults) {
  SharedDirGraph& graph = held.graph;
  // A writing statement takes a disk-mode graph's mutation lease itself.
  if (defaults.valid_time_default) apply_valid_time_default(graph, *defaults.valid_time_default);
  const QueryOptions options = options_of(defaults, std::move(params));
  // The reference is taken after the valid-time default is applied, because that step may replace
  // a shared graph with a copy. As `graph` refers to held.graph, such a copy stays in `held`,
  // where a later save finds it.
  DirGraph& g = dir_graph_make_mut(graph);
  return evaluated(cypher::exec::execute_mut(g, text, options), g);
}

std::optional<std::set<std::string>> parse_write_scope(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const auto pieces = split_at_commas(*text);
  // The set drops repeated names and their order. A text with only commas and blanks gives an
  // empty set, still a present scope, whereas split_list_option turns the same text into none.
  return std::set<std::string>(pieces.begin(), pieces.end());
}

std::optional<std::vector<std::string>> split_list_option(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto pieces = split_at_commas(*text);
  if (pieces.empty()) return std::nullopt;
  return pieces;
}

cypher::exec::CsvImportAccess agent_csv_access(const std::optional<std::string>& import_dir) {
  cypher::exec::CsvImportAccess access;
  if (import_dir) {
    access.grant = cypher::exec::CsvImportAccess::ImportDirectory{*import_dir};
  } else {
    // The grant is set on both branches, so a caller that stores this value in load_csv_access
    // replaces the engine's default of any local file even when no directory is configured.
    access.grant = cypher::exec::CsvImportAccess::Disabled{};
  }
  return access;
}

}  // namespace tessel::cli
