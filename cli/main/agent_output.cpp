/*
 * Turns the outcome of a statement into one line of compact JSON on stdout, and runs the commands
 * that read retained results back or delete them. A statement's envelope goes through
 * store_and_bound together with the cache directory, and what comes back is printed. Expansion and
 * purge work on that same directory, which each path resolves first. A failure already printed as
 * JSON returns CliError::reported(), while failures to resolve, lock, delete or write return as
 * ordinary errors.
 */
#include "cli/main/agent_output.h"

#include <nlohmann/json.hpp>

#include "cli/agent_response/envelope.h"
#include "cli/agent_response/presentation.h"
#include "cli/agent_response/retained_cache.h"
#include "cli/agent_response/retention.h"
#include "cli/main/output.h"
#include "rivet/response_budget/json_measure.h"

namespace tessel::cli {

namespace fs = std::filesystem;
using nlohmann::json;

json agent_envelope(const AgentRun& run, std::string_view query_text, std::string_view graph_path) {
  // The result decides: when it is set, the error is not looked at. With neither pointer set, the
  // run becomes a failure envelope with an empty message.
  if (run.result != nullptr) return build_result_envelope(*run.result, query_text, graph_path);
  return build_failure_envelope(run.error != nullptr ? run.error->text() : std::string(), query_text, graph_path);
}

rivet::ResponseOptions command_response_options(const std::optional<std::uint64_t>& max_bytes, bool full) {
  return rivet::ResponseOptions{full ? rivet::ResponseMode::Full : rivet::ResponseMode::Bounded, max_bytes};
}

CliStatus print_agent_result(std::string_view graph_path, std::string_view query_text, const AgentRun& run,
                             const rivet::ResponseOptions& options) {
  const bool failed = run.result == nullptr;
  const json envelope = agent_envelope(run, query_text, graph_path);
  fs::path dir;
  if (auto unresolved = resolve_cache_dir(dir)) return unresolved;
  const json answer = store_and_bound(dir, graph_namespace(graph_path), envelope, failed, options);
  // A failed write outranks a failed run. The reported marker would claim that the answer had been
  // printed, so it is returned only after the line went out.
  if (auto write_failed = print_stdout_line(rivet::compact_json(answer))) return write_failed;
  if (failed) return CliError::reported();
  return std::nullopt;
}

namespace {

CliStatus run_expand(const ExpandCommand& command) {
  fs::path dir;
  if (auto unresolved = resolve_cache_dir(dir)) return unresolved;
  json answer;
  const ExpandRequest request{command.handle, command.path, command.offset, command.response_max_bytes,
                              command.response_full};
  if (auto failed = expand_retained_result(dir, request, answer)) {
    // A refused expansion is still answered in JSON on stdout, and the marker then gives the
    // command its failing status without a second message.
    if (auto write_failed = print_stdout_line(rivet::compact_json(expansion_failure_response(*failed)))) {
      return write_failed;
    }
    return CliError::reported();
  }
  return print_stdout_line(rivet::compact_json(answer));
}

// Every item of "entries" goes, in listing order; the first failure stops the
// purge with the removals so far kept.
CliStatus run_purge() {
  fs::path dir;
  if (auto unresolved = resolve_cache_dir(dir)) return unresolved;
  {
    CacheLock lock;
    if (auto failed = lock_cache(dir, lock)) return failed;
    const RetainedResultCache cache{dir};
    // The paths are collected before the first removal, so the directory does not change under the
    // iterator that is walking it.
    std::vector<fs::path> items;
    std::error_code error;
    // With the error_code overloads a failed open or step ends the loop instead of throwing. The
    // check after the loop therefore comes before any removal, and a partial listing deletes
    // nothing.
    for (fs::directory_iterator it(cache.entries(), error), end; !error && it != end; it.increment(error)) {
      items.push_back(it->path());
    }
    if (error) return CliError::message(error.message());
    for (const auto& item : items) {
      if (auto failed = remove_cache_object(item)) return failed;
    }
  }
  return print_stdout_line(R"({"ok":true,"purged":"all"})");
}

}  // namespace

CliStatus run_response_command(const ResponseCommand& command) {
  if (const auto* expand = std::get_if<ExpandCommand>(&command)) return run_expand(*expand);
  return run_purge();
}

}  // namespace tessel::cli
