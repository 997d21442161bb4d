// The pieces of the Cypher entry that the graph handle and its read-only
// snapshots share: argument conversions, the deadline and budgets from
// per-call values and handle defaults, and the read road, which runs the
// statement outside the interpreter lock and converts the result.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/bridge.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/languages/cypher/executor/pipeline/query_entry.h"
#include "module/python.h"
#include "pyapi/embedder.h"

namespace tessel::cypher::exec {
struct WarmLookup;
}  // namespace tessel::cypher::exec

namespace tessel::py {

// The deadline of a statement with neither a per-call value nor a default.
inline constexpr std::uint64_t kFallbackTimeoutMs = 180000;

struct QueryLimits {
  std::optional<std::uint64_t> timeout_ms;
  std::optional<std::uint64_t> max_work_units;
  std::optional<std::uint64_t> row_limit;
};

// The arguments every statement entry reads, at the entry's own slots.
struct StatementSlots {
  std::size_t query, to_df, params, timeout, work, row_limit;
};
struct StatementArgs {
  // The str's own UTF-8, read in place: valid while the call's arguments
  // are, that is for the whole call.
  std::string_view query;
  bool to_df = false;
  QueryLimits given;
};
// Converts the query text, to_df, the three limits and checks that params is
// None or a dict (converted later, by params_arg), in slot order so that the
// first failing argument of the call is the one reported; false with the
// error set.
bool read_statement_args(const BoundArgs& args, const StatementSlots& slots, StatementArgs& out);

// None or a non-negative int; false with the error set.
bool optional_u64_arg(const BoundArgs& args, std::size_t slot, std::optional<std::uint64_t>& out);
// None or a dict of parameters, converted strictly; false with the error set.
bool params_arg(const BoundArgs& args, std::size_t slot, cypher::ParamMap& out, std::string_view statement = {});
// Sets the budgets and the deadline (per-call value, else default; a timeout
// of 0 means none) and returns the timeout in effect.
std::optional<std::uint64_t> apply_limits(cypher::exec::QueryOptions& options, const QueryLimits& given,
                                          const QueryLimits& defaults);
// A valid_at argument: "all" (any letter case), or an instant (a date or a
// datetime) with its display text and its Cypher literal.
struct ValidAtChoice {
  std::optional<Value> instant;  // absent: all of valid time
  std::string text;              // "2024-01-31"
  std::string literal;           // "date('2024-01-31')"
};
// nullopt with the error set: a conversion error, or ValueError "valid_at: ..."
// for a value that is no usable instant.
std::optional<ValidAtChoice> read_valid_at(PyObject* valid_at);
// "FOR VALID_TIME ALL " or "FOR VALID_TIME AS OF <literal> ".
std::string valid_at_prefix(const ValidAtChoice& choice);
// The statement text with the valid_at context in front (valid_at nullptr:
// the text unchanged); a query with its own FOR context is refused. nullopt
// with the error set.
std::optional<std::string> apply_valid_at(std::string_view query, PyObject* valid_at);
// The refusal of a second instant on a snapshot that is already as of one.
std::string view_refusal(const std::string& instant_text);

// None or a sequence of str (a str itself is refused); false with the error set.
bool optional_names_arg(const BoundArgs& args, std::size_t slot, std::optional<std::vector<std::string>>& out);
// None or a str; false with the error set.
bool optional_text_arg(const BoundArgs& args, std::size_t slot, std::optional<std::string>& out);

// The process-wide flag Ctrl-C sets while a guarded statement runs.
std::shared_ptr<std::atomic<bool>> interrupt_flag();
// Ctrl-C becomes the cancel flag of running statements for the guard's
// life (counted: the first guard installs the handler, the last restores it).
struct InterruptGuard {
  InterruptGuard();
  ~InterruptGuard();
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;
};

// A finished statement as the call asked for it: its warnings announced, then
// CSV text (FORMAT CSV), a DataFrame (to_df; never for EXPLAIN) or a view.
PyObject* convert_statement_result(cypher::exec::QueryResult result, SharedDirGraph graph, bool to_df);

// A FrozenGraph over `graph` with the query defaults, as of `valid_at` when
// given (nullptr: none); nullptr with the error set. A view as of an instant
// needs the graph's validity declarations.
PyObject* build_frozen_graph(SharedDirGraph graph, QueryLimits defaults, EmbedderBinding embedder, PyObject* valid_at);
// A FrozenGraph whose every query, count and type listing is as of `instant`
// (an instant choice), once the graph was found to declare validity.
PyObject* new_frozen_view(SharedDirGraph graph, QueryLimits defaults, EmbedderBinding embedder, ValidAtChoice instant);

// Runs a reading statement on `graph` with the interpreter lock released and
// Ctrl-C turned into its cancel flag; returns CSV text, a DataFrame or a view.
// A `temporal_source` replaces the source of the result's valid-time echo.
// `lookup`: where a call the read answers as a warm lookup leaves it (null:
// none is made).
PyObject* run_read(SharedDirGraph graph, std::string_view text, cypher::exec::QueryOptions&& options,
                   std::optional<std::uint64_t> timeout, bool to_df, std::string_view temporal_source = {},
                   std::shared_ptr<const cypher::exec::WarmLookup>* lookup = nullptr);

}  // namespace tessel::py
