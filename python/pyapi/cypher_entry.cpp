// KnowledgeGraph.cypher: one statement from argument conversion to result.
// A read copies the graph pointer and runs with the interpreter lock
// released and without holding the handle, so several threads may read
// through one handle; Ctrl-C during a read cancels the query.
#include <signal.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "bridge/bridge.h"
#include "datatypes/debug_quoted.h"
#include "datatypes/list_text.h"
#include "datatypes/text_util.h"
#include "datatypes/value_text.h"
#include "errors/error_py.h"
#include "errors/warnings.h"
#include "graph/dir_graph/graph_reads.h"
#include "graph/dir_graph/vacuum.h"
#include "graph/features/temporal/valid_slice.h"
#include "graph/io/disk_workspace/memory_limit.h"
#include "graph/languages/cypher/executor/pipeline/dir_graph_view.h"
#include "graph/languages/cypher/executor/pipeline/mutable_entry.h"
#include "graph/languages/cypher/executor/pipeline/owned_read.h"
#include "graph/languages/cypher/executor/pipeline/query_entry.h"
#include "graph/languages/cypher/executor/pipeline/result_rows.h"
#include "graph/languages/cypher/executor/pipeline/statement_table.h"
#include "graph/languages/cypher/planner/pass_table.h"
#include "graph/languages/cypher/planner/query_inspection.h"
#include "graph/mutation/read_only_gate.h"
#include "pyapi/cypher_entry.h"
#include "pyapi/kg_core_storage.h"
#include "pyapi/knowledge_graph.h"
#include "pyapi/query_params.h"
#include "pyapi/result_view.h"

namespace tessel::py {
namespace {

using cypher::exec::Clock;
using cypher::exec::QueryOptions;
using cypher::exec::QueryResult;

// ---- Ctrl-C during reads: a counted, process-wide guard ----
//
// The handler is installed by the first guarded statement and stays: while
// statements are in flight it raises their cancel flag, otherwise it hands
// the signal on to the handler it replaced (the interpreter's, the default
// action, or nothing when the signal was ignored). A guard costs one system
// call, a read of the SIGINT disposition: it notices when the program has set
// another SIGINT handler since (through _signal.getsignal, or beneath the
// interpreter's view), and then installs itself over that one.

std::atomic<bool>* g_raw_flag = nullptr;  // what the signal handler may touch
std::atomic<int> g_in_flight{0};
std::atomic<void (*)(int)> g_saved_handler{SIG_DFL};
std::mutex g_install_mutex;
PyObject* g_getsignal = nullptr;       // _signal.getsignal, held for the process
PyObject* g_python_handler = nullptr;  // what it answered when the handler was installed
bool g_installed = false;

extern "C" void on_interrupt(int signal) {
  if (g_in_flight.load(std::memory_order_relaxed) > 0) {
    if (g_raw_flag != nullptr) g_raw_flag->store(true, std::memory_order_relaxed);
    return;
  }
  void (*saved)(int) = g_saved_handler.load(std::memory_order_relaxed);
  if (saved == SIG_IGN) return;
  if (saved == SIG_DFL || saved == SIG_ERR || saved == nullptr) {
    // The default action: raised again once this handler returns.
    std::signal(signal, SIG_DFL);
    std::raise(signal);
    return;
  }
  saved(signal);
}

// The interpreter's SIGINT handler object (a new reference), or null with no
// error left set when it cannot be read.
PyObject* python_sigint_handler() {
  if (g_getsignal == nullptr) {
    PyObject* module = PyImport_ImportModule("_signal");  // the builtin: no enum wrapping
    if (module != nullptr) {
      g_getsignal = PyObject_GetAttrString(module, "getsignal");
      Py_DECREF(module);
    }
    if (g_getsignal == nullptr) {
      PyErr_Clear();
      return nullptr;
    }
  }
  PyObject* number = PyLong_FromLong(SIGINT);
  PyObject* handler = number != nullptr ? PyObject_CallFunctionObjArgs(g_getsignal, number, nullptr) : nullptr;
  Py_XDECREF(number);
  if (handler == nullptr) PyErr_Clear();
  return handler;
}

// Whether the process's SIGINT handler is this module's. The interpreter's
// view alone does not tell: a program that sets SIGINT back to the handler
// object it read before (asyncio's runner does on leaving) reinstalls the
// interpreter's own C handler over this one while getsignal answers the
// same object as when this one was installed.
bool interrupt_handler_in_place() {
  struct sigaction now {};
  return ::sigaction(SIGINT, nullptr, &now) == 0 && (now.sa_flags & SA_SIGINFO) == 0 && now.sa_handler == &on_interrupt;
}

// Installs the handler when it is not in place (first use, or the program
// set another one since). Called with the interpreter lock held.
void ensure_interrupt_handler() {
  PyObject* current = python_sigint_handler();
  // In place and unchanged: every writer holds the interpreter lock too, so
  // this is read without the install mutex.
  if (g_installed && (current == nullptr || current == g_python_handler) && interrupt_handler_in_place()) {
    Py_XDECREF(current);
    return;
  }
  std::lock_guard lock(g_install_mutex);
  const bool changed = (current != nullptr && current != g_python_handler) || !interrupt_handler_in_place();
  if (g_installed && !changed) {
    Py_XDECREF(current);
    return;
  }
  g_raw_flag = interrupt_flag().get();
  void (*previous)(int) = std::signal(SIGINT, &on_interrupt);
  if (previous == SIG_ERR) {
    Py_XDECREF(current);
    return;
  }
  // Installed over itself (the interpreter's handler object changed without
  // its C handler changing): the handler to hand on to stays.
  if (previous != &on_interrupt) g_saved_handler.store(previous);
  Py_XDECREF(g_python_handler);
  g_python_handler = current;  // keeps the reference
  g_installed = true;
}

}  // namespace

std::shared_ptr<std::atomic<bool>> interrupt_flag() {
  static auto flag = std::make_shared<std::atomic<bool>>(false);
  return flag;
}

InterruptGuard::InterruptGuard() {
  ensure_interrupt_handler();
  if (g_in_flight.fetch_add(1) == 0) interrupt_flag()->store(false);
}

InterruptGuard::~InterruptGuard() { g_in_flight.fetch_sub(1); }

namespace {

// ---- Arguments ----

enum Slot : std::size_t {
  kQuery,
  kToDf,
  kParams,
  kTimeout,
  kWork,
  kRowLimit,
  kStreaming,
  kParallel,
  kDisableOptimizer,
  kDisabledPasses,
  kWriteScope,
  kGitSha,
  kModifiedBy,
  kValidAt,
};

constexpr const char* kCypherPos[] = {"query"};
constexpr KeywordParam kCypherKw[] = {
    {"to_df", false},           {"params", false},      {"timeout_ms", false}, {"max_work_units", false},
    {"row_limit", false},       {"streaming", false},   {"parallel", false},   {"disable_optimizer", false},
    {"disabled_passes", false}, {"write_scope", false}, {"git_sha", false},    {"modified_by", false},
    {"valid_at", false},
};
constexpr ArgSpec kCypherSpec{"KnowledgeGraph", "cypher", kCypherPos, 0, 1, kCypherKw};

}  // namespace

bool optional_names_arg(const BoundArgs& args, std::size_t slot, std::optional<std::vector<std::string>>& out) {
  PyObject* o = args.get_unless_none(slot);
  if (o == nullptr) return true;
  if (PyUnicode_Check(o) || !PySequence_Check(o)) {
    raise_not_instance(o, "Sequence[str]");
    return args.fail_with_note(slot);
  }
  const Ref seq = Ref::steal(PySequence_List(o));
  if (!seq) return args.fail_with_note(slot);
  std::vector<std::string> names;
  const Py_ssize_t n = PyList_Size(seq.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyList_GetItem(seq.get(), i);
    Py_ssize_t size = 0;
    const char* text = item != nullptr && PyUnicode_Check(item) ? PyUnicode_AsUTF8AndSize(item, &size) : nullptr;
    if (text == nullptr) {
      if (!PyErr_Occurred()) raise_not_instance(item, "str");
      return args.fail_with_note(slot);
    }
    names.emplace_back(text, static_cast<std::size_t>(size));
  }
  out = std::move(names);
  return true;
}

bool optional_text_arg(const BoundArgs& args, std::size_t slot, std::optional<std::string>& out) {
  if (args.get_unless_none(slot) == nullptr) return true;
  std::string text;
  if (!args.to_string(slot, text)) return false;
  out = std::move(text);
  return true;
}

namespace {

std::string quoted_name(std::string_view text) { return debug_quoted(text); }

}  // namespace

bool optional_u64_arg(const BoundArgs& args, std::size_t slot, std::optional<std::uint64_t>& out) {
  if (args.get_unless_none(slot) == nullptr) return true;
  std::uint64_t v = 0;
  if (!args.to_u64(slot, v)) return false;
  out = v;
  return true;
}

namespace {

// The str in `slot` as its own UTF-8, without a copy.
bool text_in_place(const BoundArgs& args, std::size_t slot, std::string_view& out) {
  PyObject* o = args.get(slot);
  if (!PyUnicode_Check(o)) {
    raise_not_instance(o, "str");
    return args.fail_with_note(slot);
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(o, &size);
  if (utf8 == nullptr) return args.fail_with_note(slot);
  out = std::string_view(utf8, static_cast<std::size_t>(size));
  return true;
}

}  // namespace

bool read_statement_args(const BoundArgs& args, const StatementSlots& slots, StatementArgs& out) {
  using Step = bool (*)(const BoundArgs&, std::size_t, StatementArgs&);
  std::array<std::pair<std::size_t, Step>, 6> steps{{
      {slots.query, [](const BoundArgs& a, std::size_t i, StatementArgs& o) { return text_in_place(a, i, o.query); }},
      {slots.to_df,
       [](const BoundArgs& a, std::size_t i, StatementArgs& o) { return !a.given(i) || a.to_bool(i, o.to_df); }},
      {slots.params,
       [](const BoundArgs& a, std::size_t i, StatementArgs&) {
         PyObject* params = a.get_unless_none(i);
         if (params == nullptr || PyDict_Check(params)) return true;
         raise_not_instance(params, "dict");
         a.fail_with_note(i);
         return false;
       }},
      {slots.timeout,
       [](const BoundArgs& a, std::size_t i, StatementArgs& o) { return optional_u64_arg(a, i, o.given.timeout_ms); }},
      {slots.work, [](const BoundArgs& a, std::size_t i,
                      StatementArgs& o) { return optional_u64_arg(a, i, o.given.max_work_units); }},
      {slots.row_limit,
       [](const BoundArgs& a, std::size_t i, StatementArgs& o) { return optional_u64_arg(a, i, o.given.row_limit); }},
  }};
  // In slot order, so that the first bad argument is the one reported.
  const auto by_slot = [](const auto& x, const auto& y) { return x.first < y.first; };
  if (!std::is_sorted(steps.begin(), steps.end(), by_slot)) std::sort(steps.begin(), steps.end(), by_slot);
  for (const auto& [slot, step] : steps)
    if (!step(args, slot, out)) return false;
  return true;
}

bool params_arg(const BoundArgs& args, std::size_t slot, cypher::ParamMap& out, std::string_view statement) {
  PyObject* params = args.get_unless_none(slot);
  if (params == nullptr) return true;
  if (!PyDict_Check(params)) {
    raise_not_instance(params, "dict");
    return args.fail_with_note(slot);
  }
  return convert_query_params(params, out, statement);
}

namespace {

// The limits a call runs under: its own where given, else the handle's
// defaults, else the fallback time-out, with the deadline counted from now.
struct CallLimits {
  std::optional<std::uint64_t> timeout;  // none: no time-out
  std::optional<std::uint64_t> max_work_units;
  std::optional<std::uint64_t> row_limit;
  std::optional<Clock::time_point> start;
  std::optional<Clock::time_point> deadline;
};

CallLimits call_limits(const QueryLimits& given, const QueryLimits& defaults) {
  CallLimits out;
  out.timeout = given.timeout_ms ? given.timeout_ms : defaults.timeout_ms ? defaults.timeout_ms : kFallbackTimeoutMs;
  out.max_work_units = given.max_work_units ? given.max_work_units : defaults.max_work_units;
  out.row_limit = given.row_limit ? given.row_limit : defaults.row_limit;
  if (*out.timeout == 0) out.timeout.reset();
  if (out.timeout) {
    const auto now = Clock::now();
    out.start = now;
    out.deadline = cypher::exec::deadline_after(now, *out.timeout);
    // A time-out past the largest deadline the clock holds means no deadline.
    if (!out.deadline) out.timeout.reset();
  }
  return out;
}

}  // namespace

std::optional<std::uint64_t> apply_limits(QueryOptions& options, const QueryLimits& given,
                                          const QueryLimits& defaults) {
  CallLimits limits = call_limits(given, defaults);
  options.max_work_units = limits.max_work_units;
  options.row_limit = limits.row_limit;
  if (limits.start) options.start = limits.start;
  if (limits.deadline) options.deadline = limits.deadline;
  return limits.timeout;
}

std::optional<ValidAtChoice> read_valid_at(PyObject* valid_at) {
  auto refuse = [](const Value& v) {
    PyErr_SetString(PyExc_ValueError, ("valid_at: " + temporal::not_an_instant_text(v)).c_str());
    return std::nullopt;
  };
  if (PyUnicode_Check(valid_at)) {
    Py_ssize_t n = 0;
    const char* t = PyUnicode_AsUTF8AndSize(valid_at, &n);
    if (t == nullptr) return std::nullopt;
    const std::string text(t, static_cast<std::size_t>(n));
    if (iequals_ascii(trim_white_space(text), "all")) return ValidAtChoice{};
    // A text that spells an instant is kept as written in the literal.
    const auto at = temporal::parse_instant_text(text);
    if (!at || text.find('\'') != std::string::npos) return refuse(Value(text));
    ValidAtChoice choice;
    choice.text = text;
    choice.literal = std::string(at->nanos_of_day ? "datetime" : "date") + "('" + text + "')";
    choice.instant = Value(text);
    return choice;
  }
  auto value = convert_query_param("valid_at", valid_at);
  if (!value) return std::nullopt;
  const char* constructor = value->tag() == ValueTag::Date        ? "date"
                            : value->tag() == ValueTag::Timestamp ? "datetime"
                                                                  : nullptr;
  if (constructor == nullptr) return refuse(*value);
  ValidAtChoice choice;
  // A timestamp keeps its fraction of a second: the literal names the
  // instant the caller gave.
  choice.text = format_value(*value, "%Y-%m-%dT%H:%M:%S%.f");
  // The display form quotes dates and timestamps.
  if (choice.text.size() >= 2 && choice.text.front() == '"' && choice.text.back() == '"')
    choice.text = choice.text.substr(1, choice.text.size() - 2);
  if (!choice.text.empty() && choice.text.front() == '-') {
    // A literal cannot spell a year before 0.
    const std::string year = choice.text.substr(0, choice.text.find('-', 1));
    PyErr_SetString(
        PyExc_ValueError,
        ("valid_at: year " + year + " is before year 0, which a FOR VALID_TIME AS OF literal cannot spell").c_str());
    return std::nullopt;
  }
  choice.literal = std::string(constructor) + "('" + choice.text + "')";
  choice.instant = std::move(*value);
  return choice;
}

std::string valid_at_prefix(const ValidAtChoice& choice) {
  return choice.instant ? "FOR VALID_TIME AS OF " + choice.literal + " " : std::string("FOR VALID_TIME ALL ");
}

std::optional<std::string> apply_valid_at(std::string_view query, PyObject* valid_at) {
  if (valid_at == nullptr) return std::string(query);
  auto choice = read_valid_at(valid_at);
  if (!choice) return std::nullopt;
  const std::string prefix = valid_at_prefix(*choice);
  if (cypher::query_has_for_context(query)) {
    // The context as valid_at would add it, without the separating blank.
    const std::string shown = prefix.substr(0, prefix.size() - 1);
    PyErr_SetString(PyExc_ValueError, ("the query already has a FOR \u2026 context and valid_at= adds another (" +
                                       shown + "); a statement takes one context, so drop one of them")
                                          .c_str());
    return std::nullopt;
  }
  return prefix + std::string(query);
}

std::string view_refusal(const std::string& instant_text) {
  return "this view is already as of " + instant_text +
         ", and the query asks for another instant (its own FOR \u2026 AS OF context, or valid_at=); drop that, or "
         "take a fresh view (freeze(valid_at=\u2026)) at the other instant";
}

namespace {

// ---- Results ----

// The cell text of query results written as CSV, as the command line and
// the MCP server write it: floats in full, points longitude first.
std::string csv_field_text(const Value& v) { return value_to_csv_cell(v); }

Ref render_result_csv(const std::vector<std::string>& columns, const std::vector<std::vector<Value>>& rows) {
  std::string out;
  auto add_line = [&](const auto& fields, auto text_of) {
    std::string line;
    bool first = true;
    for (const auto& f : fields) {
      if (!first) line += ',';
      first = false;
      cypher::exec::write_csv_field(line, text_of(f));
    }
    out += line;
    out += '\n';
  };
  add_line(columns, [](const std::string& s) { return std::string_view(s); });
  for (const auto& row : rows) {
    std::vector<std::string> texts;
    for (const Value& v : row) texts.push_back(csv_field_text(v));
    add_line(texts, [](const std::string& s) { return std::string_view(s); });
  }
  return new_str(out);
}

// Announces the result's warnings under the "pywarn" policy; -1 when a
// warnings filter turned one into an exception.
int emit_query_warnings(const QueryResult& result) {
  if (cypher::query_warning_policy() != cypher::QueryWarningPolicy::PyWarn || !result.diagnostics) return 0;
  return emit_user_warnings(result.diagnostics->warnings);
}

// All rows of a view in engine form, lazy ones evaluated; nullopt with the
// error raised.
std::optional<std::vector<std::vector<Value>>> eager_rows(ViewContents& view) {
  if (!view.lazy) return std::move(view.rows);
  std::optional<Result<std::vector<std::vector<Value>>>> evaluated;
  {
    ReleasedLock unlocked;
    cypher::exec::DirGraphQuery views(*view.lazy->graph);
    evaluated.emplace(cypher::exec::lazy_range_values(view.lazy->result, views.reader,
                                                      {view.lazy->graph->instance, view.lazy->graph->version}, 0,
                                                      view.lazy->row_count));
  }
  auto& all = *evaluated;
  if (!all.ok()) {
    raise_error(std::move(all).error());
    return std::nullopt;
  }
  return std::move(*all);
}

// The result as the call asked for it: CSV text, a DataFrame or a view.
Ref finish_result(ViewContents&& view, bool csv, bool to_df) {
  if (!csv && !to_df) return wrap_result_view(std::move(view));
  settle_pending_cell(view);
  if (!csv) return view_data_frame(view);
  auto rows = eager_rows(view);
  if (!rows) return {};
  return render_result_csv(view.columns, *rows);
}

// Write road: the handle is held exclusively for the whole statement, which
// runs in place on the handle's graph (copied first when it is shared) and
// either applies completely or leaves the graph as it was.
PyObject* run_write(KgInstance* inst, std::string_view text, const QueryOptions& options, bool to_df) {
  {
    Borrow reading(inst->borrow, Borrow::Mode::Shared);
    if (!reading.ok()) return raise_single_owner();
    if (auto writable = mutation::check_graph_writable(*inst->value.graph); !writable.ok())
      return raise_error(std::move(writable).error());
  }
  Borrow use(inst->borrow, Borrow::Mode::Exclusive);
  if (!use.ok()) return raise_single_owner();
  // The statement takes a disk-mode graph's mutation lease itself.
  if (!check_write_allowed(inst->value)) return nullptr;
  // A result view may still share the graph: write on a private copy then.
  // The handle is held exclusively, so the lock can go while the statement
  // runs; no Python object is touched until it is back.
  std::optional<Result<QueryResult>> outcome;
  {
    ReleasedLock unlocked;
    // On a durable graph the statement's changes reach the log before the
    // statement stands; a failed append takes the statement back.
    KgHandle& h = inst->value;
    cypher::exec::StatementPublisher publish;
    if (h.durable) publish = [&h](DirGraph& g) { return log_captured_changes(h, g); };
    outcome.emplace(cypher::exec::execute_mut(dir_graph_make_mut(h.graph), text, options, publish));
  }
  if (!outcome->ok()) return raise_error(std::move(*outcome).error());
  QueryResult result = std::move(**outcome);
  // Anything the statement left unlogged reaches the log (on a durable
  // graph) before anything is returned.
  if (!publish_cypher_write(inst->value, result.stats)) return nullptr;
  if (disk_workspace::has_memory_limit(*inst->value.graph))
    apply_memory_limit(inst->value, dir_graph_make_mut(inst->value.graph));
  // A DELETE that left many vacant slots compacts them, once its changes are
  // in the log. Rows that still name slots keep the graph as it is.
  if (result.stats && result.stats->nodes_deleted + result.stats->relationships_deleted > 0 && result.rows.empty() &&
      !result.lazy_rows) {
    auto vacuumed = auto_vacuum_check(dir_graph_make_mut(inst->value.graph));
    if (!vacuumed.ok()) return raise_error(std::move(vacuumed).error());
  }
  if (emit_query_warnings(result) < 0) return nullptr;
  if (result.explain) return wrap_result_view(build_result_view(std::move(result), inst->value.graph)).release();
  const bool csv = result.output_format == cypher::OutputFormat::Csv;
  return finish_result(build_result_view(std::move(result), inst->value.graph), csv, to_df).release();
}

}  // namespace

PyObject* run_read(SharedDirGraph graph, std::string_view text, QueryOptions&& options,
                   std::optional<std::uint64_t> timeout, bool to_df, std::string_view temporal_source,
                   cypher::exec::SharedWarmLookup* lookup) {
  const auto started = options.start ? *options.start : Clock::now();
  // The records a short road or the answer reads live until it returns.
  const GraphReadGuard reading = begin_graph_read(*graph);
  cypher::exec::DirGraphQuery views(*graph);
  // A warm read on a short road takes microseconds: it runs with the
  // interpreter lock held and no interrupt guard (a Ctrl-C meanwhile reaches
  // the program once it returns). Every other read gives the lock up.
  // A one-cell answer for a view may stay in its column until it is read.
  cypher::exec::ShortReadAttempt attempt =
      cypher::exec::execute_read_short(views.query(), text, options, !to_df, lookup != nullptr && !to_df);
  // The short road measured its elapsed time from the same start already.
  const bool measured = attempt.result.has_value();
  if (!attempt.result)
    attempt.result.emplace([&] {
      options.cancel_flag = interrupt_flag();
      InterruptGuard guard;
      ReleasedLock unlocked;
      return cypher::exec::execute_read_owned(views.query(), text, std::move(options), &attempt.warm,
                                              std::move(attempt.notices));
    }());
  // The result is read in place from here on, moved once into the view.
  Result<QueryResult>& outcome = *attempt.result;
  if (!outcome.ok()) return raise_error(std::move(outcome).error());
  QueryResult& result = *outcome;
  if (emit_query_warnings(result) < 0) return nullptr;
  if (result.explain) return wrap_result_view(build_result_view(std::move(result), std::move(graph))).release();

  auto& diagnostics = cypher::exec::diagnostics_of(result);
  if (!measured)
    diagnostics.elapsed_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
  diagnostics.timeout_ms = timeout;
  if (!temporal_source.empty() && diagnostics.temporal) diagnostics.temporal->source = std::string(temporal_source);
  const bool csv = result.output_format == cypher::OutputFormat::Csv;
  if (attempt.cell) {
    if (lookup != nullptr && attempt.lookup && temporal_source.empty()) *lookup = std::move(attempt.lookup);
    const cypher::exec::DeferredCell& cell = *attempt.cell;
    ViewContents view = build_result_view(std::move(result), {});
    view.cell.emplace(PendingCell{std::move(graph), cell.node, cell.key, std::string(cell.property)});
    return finish_result(std::move(view), csv, to_df).release();
  }
  // An anchored count's lookup answers with its row as it stands.
  if (lookup != nullptr && attempt.lookup && temporal_source.empty()) *lookup = std::move(attempt.lookup);
  return finish_result(build_result_view(std::move(result), std::move(graph)), csv, to_df).release();
}

PyObject* convert_statement_result(QueryResult result, SharedDirGraph graph, bool to_df) {
  if (emit_query_warnings(result) < 0) return nullptr;
  if (result.explain) return wrap_result_view(build_result_view(std::move(result), std::move(graph))).release();
  const bool csv = result.output_format == cypher::OutputFormat::Csv;
  return finish_result(build_result_view(std::move(result), std::move(graph)), csv, to_df).release();
}

namespace {

// ---- Statement texts met before ----
//
// The engine's statement table (statement_table.h) knows the texts met
// before: whether each writes, and the warm lookup a reading text's last
// call made. A str is found there by the hash the interpreter keeps in the
// object and by its bytes, so a repeat neither hashes the text for the parse
// cache nor walks the parsed tree.

// The interpreter's hash of a str met as the query (kept in the object once
// computed); none for anything else.
std::optional<std::size_t> statement_hash(PyObject* object) {
  if (object == nullptr || !PyUnicode_CheckExact(object)) return std::nullopt;
  const Py_hash_t hash = PyObject_Hash(object);
  if (hash == -1) {
    PyErr_Clear();
    return std::nullopt;
  }
  return static_cast<std::size_t>(hash);
}

// Whether `text` writes, parsed, and kept in the table under `hash` when one
// is given; nullopt with the error raised.
std::optional<bool> statement_writes(std::string_view text, std::optional<std::size_t> hash) {
  auto writes = cypher::exec::statement_table().writes(text, hash);
  if (!writes.ok()) {
    raise_error(std::move(writes).error());
    return std::nullopt;
  }
  return *writes;
}

// The text of a str met as the query, read in place; none for anything else.
std::optional<std::string_view> statement_text(PyObject* object) {
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(object, &size);
  if (utf8 == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string_view(utf8, static_cast<std::size_t>(size));
}

// What the table knows of the call's query, looked up once per call: its
// hash (none for a query that is not a str) and the table's entry.
struct KnownQuery {
  std::optional<std::size_t> hash;
  cypher::exec::StatementTable::Entry entry;
};

KnownQuery known_query(PyObject* query) {
  KnownQuery known;
  known.hash = statement_hash(query);
  if (!known.hash) return known;
  const std::optional<std::string_view> text = statement_text(query);
  if (!text) {
    known.hash.reset();
    return known;
  }
  known.entry = cypher::exec::statement_table().known(*text, *known.hash);
  return known;
}

// ---- The warm lookup's road ----
//
// A repeat of a statement whose last call was a warm lookup, with nothing
// but the limits, the flags and the id's parameter given, answers from the
// lookup: the same checks, the same view, none of the general reading of
// the call. Any argument it does not take as it stands (a value of another
// kind, a flag that is not a bool) sends the call down the general road,
// which reads and reports it.

// A flag given as True or False (or not given: `absent`); none otherwise.
std::optional<bool> plain_flag(const BoundArgs& args, std::size_t slot, bool absent, bool none_is_absent = false) {
  PyObject* o = none_is_absent ? args.get_unless_none(slot) : args.get(slot);
  if (o == nullptr) return absent;
  if (o == Py_True) return true;
  if (o == Py_False) return false;
  return std::nullopt;
}

// A limit given as a non-negative int (or None or not given: none); false
// for anything else.
bool plain_limit(const BoundArgs& args, std::size_t slot, std::optional<std::uint64_t>& out) {
  PyObject* o = args.get_unless_none(slot);
  if (o == nullptr) return true;
  if (!PyLong_CheckExact(o)) return false;
  const unsigned long long v = PyLong_AsUnsignedLongLong(o);
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  out = v;
  return true;
}

// The id the call gives the lookup: its one parameter, named as the
// lookup's, as an int (null for an id written in the text, when no parameter
// is given); false when the parameters are not just that.
bool lookup_id(const cypher::exec::WarmLookup& lookup, PyObject* params, std::optional<Value>& out) {
  if (!lookup.param) return params == nullptr || (PyDict_CheckExact(params) && PyDict_Size(params) == 0);
  if (params == nullptr || !PyDict_CheckExact(params) || PyDict_Size(params) != 1) return false;
  Py_ssize_t at = 0;
  PyObject* name = nullptr;
  PyObject* item = nullptr;
  if (!PyDict_Next(params, &at, &name, &item) || !PyUnicode_CheckExact(name)) return false;
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(name, &size);
  if (utf8 == nullptr) {
    PyErr_Clear();
    return false;
  }
  if (std::string_view(utf8, static_cast<std::size_t>(size)) != *lookup.param) return false;
  if (!PyLong_CheckExact(item)) return false;
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(item, &overflow);
  if (overflow != 0 || (v == -1 && PyErr_Occurred())) {
    PyErr_Clear();
    return false;
  }
  out.emplace(static_cast<std::int64_t>(v));
  return true;
}

// The view of a warm lookup's call, or none when the call is not one (nothing
// raised); a null view with the error raised when it failed.
std::optional<PyObject*> warm_lookup_call(PyObject* self, const BoundArgs& args, const KnownQuery& known) {
  const cypher::exec::SharedWarmLookup& lookup = known.entry.lookup;  // held by `known` while the call runs
  if (!lookup) return std::nullopt;
  std::optional<Value> id;
  if (!lookup_id(*lookup, args.get_unless_none(kParams), id)) return std::nullopt;
  // What the probe will read is asked for now, while the checks below run.
  if (id) cypher::exec::prefetch_warm_lookup(*lookup, *id->as_int());
  for (std::size_t other : {kToDf, kRowLimit, kDisabledPasses, kWriteScope, kGitSha, kModifiedBy, kValidAt})
    if (args.given(other)) return std::nullopt;
  const std::optional<bool> streaming = plain_flag(args, kStreaming, true);
  const std::optional<bool> parallel = plain_flag(args, kParallel, false, /*none_is_absent=*/true);
  const std::optional<bool> unoptimised = plain_flag(args, kDisableOptimizer, false, /*none_is_absent=*/true);
  if (!streaming || !parallel || !unoptimised || *unoptimised) return std::nullopt;
  QueryLimits given;
  if (!plain_limit(args, kTimeout, given.timeout_ms) || !plain_limit(args, kWork, given.max_work_units))
    return std::nullopt;

  auto* inst = instance_of<KgHandle, true>(self);
  QueryLimits defaults;
  SharedDirGraph graph;
  {
    Borrow use(inst->borrow, Borrow::Mode::Shared);
    if (!use.ok()) return std::nullopt;  // the general road reports it
    const KgHandle& h = inst->value;
    defaults = {h.default_timeout_ms, h.default_max_work_units, h.default_row_limit};
    graph = h.graph;
  }
  if (!cypher::exec::warm_lookup_fits(*lookup, *graph, *streaming)) return std::nullopt;
  const CallLimits limits = call_limits(given, defaults);
  if (limits.row_limit) return std::nullopt;
  // The records the probe reads live until it returns.
  const GraphReadGuard reading = begin_graph_read(*graph);
  auto answer = cypher::exec::run_warm_lookup(*lookup, *graph, id ? &*id : nullptr,
                                              {limits.start, limits.deadline, limits.max_work_units});
  if (!answer) return std::nullopt;
  if (!answer->ok()) return raise_error(std::move(*answer).error());
  const cypher::exec::WarmLookupAnswer& found = **answer;
  // The view is filled where it lives: nothing to move or drop afterwards.
  Ref made = new_result_view();
  if (!made) return nullptr;
  ViewContents& view = instance_of<ViewContents, false>(made.get())->value;
  // The lookup's own column names, shared with the lookup (it never changes once made).
  view.columns = ColumnNames(std::shared_ptr<const std::vector<std::string>>(lookup, &lookup->columns));
  view.diagnostics.present = true;
  view.diagnostics.elapsed_ms = found.elapsed_ms;
  view.diagnostics.timeout_ms = limits.timeout;
  if (found.count)
    view.rows = count_rows(static_cast<std::int64_t>(*found.count));
  else if (found.node)
    view.cell.emplace(PendingCell{std::move(graph), *found.node, lookup->item_key, lookup->property, found.cell.cell,
                                  found.cell.local});
  return made.release();
}

// A thread's spare parameter map: a call with parameters fills it and gives
// it back once the statement is done, so a small map costs no allocation per
// call. A nested call on the thread (Python code run during the conversion)
// finds it taken and starts from an empty map.
constexpr std::size_t kSpareParamCapacity = 64;

cypher::ParamMap& spare_params() {
  thread_local cypher::ParamMap spare;
  return spare;
}

void give_back_params(cypher::ParamMap& used) {
  cypher::ParamMap& spare = spare_params();
  if (spare.capacity() != 0 || used.capacity() == 0 || used.capacity() > kSpareParamCapacity) return;
  used.clear();
  spare.swap(used);
}

PyObject* kg_cypher_statement(PyObject* self, const BoundArgs& args, QueryOptions& options, const KnownQuery& known);

PyObject* kg_cypher(PyObject* self, const BoundArgs& args) {
  const KnownQuery known = known_query(args.get(kQuery));
  if (const std::optional<PyObject*> warm = warm_lookup_call(self, args, known)) return *warm;
  QueryOptions options;
  PyObject* params = args.get_unless_none(kParams);
  const bool spare = params != nullptr && PyDict_Check(params) && PyDict_Size(params) > 0;
  if (spare) options.params.swap(spare_params());
  PyObject* out = kg_cypher_statement(self, args, options, known);
  if (spare) give_back_params(options.params);
  return out;
}

PyObject* kg_cypher_statement(PyObject* self, const BoundArgs& args, QueryOptions& options, const KnownQuery& known) {
  auto* inst = instance_of<KgHandle, true>(self);
  StatementArgs read;
  bool streaming = true, parallel = false, disable_optimizer = false;
  std::optional<std::vector<std::string>> disabled_passes, write_scope;
  std::optional<std::string> git_sha, modified_by;
  if (!read_statement_args(args, {kQuery, kToDf, kParams, kTimeout, kWork, kRowLimit}, read)) return nullptr;
  const std::string_view query = read.query;
  const bool to_df = read.to_df;
  const QueryLimits& given = read.given;
  if (args.given(kStreaming) && !args.to_bool(kStreaming, streaming)) return nullptr;
  // parallel and disable_optimizer: None is the default (off).
  if (args.get_unless_none(kParallel) != nullptr && !args.to_bool(kParallel, parallel)) return nullptr;
  if (args.get_unless_none(kDisableOptimizer) != nullptr && !args.to_bool(kDisableOptimizer, disable_optimizer))
    return nullptr;
  if (!optional_names_arg(args, kDisabledPasses, disabled_passes) ||
      !optional_names_arg(args, kWriteScope, write_scope) || !optional_text_arg(args, kGitSha, git_sha) ||
      !optional_text_arg(args, kModifiedBy, modified_by)) {
    return nullptr;
  }
  // The text as given unless valid_at puts a context in front of it.
  PyObject* valid_at = args.get_unless_none(kValidAt);
  std::optional<std::string> with_context;
  if (valid_at != nullptr) {
    with_context = apply_valid_at(query, valid_at);
    if (!with_context) return nullptr;
  }
  const std::string_view text = with_context ? std::string_view(*with_context) : query;

  QueryLimits defaults;
  {
    Borrow use(inst->borrow, Borrow::Mode::Shared);
    if (!use.ok()) return raise_single_owner();
    const KgHandle& h = inst->value;
    defaults = {h.default_timeout_ms, h.default_max_work_units, h.default_row_limit};
    options.embedder = engine_embedder(h.embedder);
    options.text_embedder = text_embedder_source(h.embedder);
  }
  const std::optional<std::uint64_t> timeout = apply_limits(options, given, defaults);
  if (!params_arg(args, kParams, options.params, text)) return nullptr;

  if (disable_optimizer || disabled_passes) {
    std::set<std::string> names;
    const auto known = cypher::optimizer_pass_names();
    if (disable_optimizer) names.insert(known.begin(), known.end());
    for (const auto& name : disabled_passes.value_or(std::vector<std::string>{})) {
      if (std::find(known.begin(), known.end(), name) == known.end()) {
        PyErr_SetString(PyExc_ValueError, ("Unknown optimizer pass: " + quoted_name(name) +
                                           ". See `tessel.cypher_pass_names()` for valid names.")
                                              .c_str());
        return nullptr;
      }
      names.insert(name);
    }
    options.disabled_passes = std::move(names);
    options.disable_optimizer = disable_optimizer;
  }
  // A text met before is known to read or write; any other is parsed (and
  // kept, unless valid_at made it here).
  const std::optional<std::size_t> hash = with_context ? std::nullopt : known.hash;
  std::optional<bool> writes;
  if (hash && known.entry.found)
    writes = known.entry.writes;
  else if (!(writes = statement_writes(text, hash)))
    return nullptr;
  options.streaming = streaming;
  options.parallel = parallel;

  if (*writes) {
    options.write_scope = std::move(write_scope);
    options.git_sha = std::move(git_sha);
    options.modified_by = std::move(modified_by);
    return run_write(inst, text, options, to_df);
  }

  // Read road: the handle is not held while the statement runs.
  SharedDirGraph graph;
  {
    Borrow use(inst->borrow, Borrow::Mode::Shared);
    if (!use.ok()) return raise_single_owner();
    graph = inst->value.graph;
  }
  // A text the table knows may keep the call's warm lookup for its repeats.
  std::optional<std::size_t> keep = to_df || disabled_passes ? std::nullopt : hash;
  // The one it keeps still fits: this call did not take it for another reason.
  if (keep && known.entry.lookup && cypher::exec::warm_lookup_fits(*known.entry.lookup, *graph, streaming))
    keep.reset();
  cypher::exec::SharedWarmLookup made;
  PyObject* out = run_read(std::move(graph), text, std::move(options), timeout, to_df, {}, keep ? &made : nullptr);
  // The table keeps it only while it still knows the text: a warning shown on
  // the way may have run Python code that met other texts.
  if (out != nullptr && made) cypher::exec::statement_table().keep_lookup(text, *keep, std::move(made));
  return out;
}

PyMethodDef kCypherMethods[] = {
    {"cypher", as_pycfunction(&vector_entry<kCypherSpec, &kg_cypher>), METH_FASTCALL | METH_KEYWORDS,
     "cypher($self, query, *, to_df=False, params=None, timeout_ms=None, max_work_units=None, row_limit=None, "
     "streaming=True, parallel=None, disable_optimizer=None, disabled_passes=None, write_scope=None, "
     "git_sha=None, modified_by=None, valid_at=None)\n--\n\n"
     "Run Cypher reads and writes; write_scope limits mutations such as DETACH DELETE by stored type; return a "
     "ResultView or a DataFrame when to_df=True.\n\n`timeout_ms` bounds the statement (0: no deadline; a value "
     "past the largest deadline the clock holds, about 292 years, also means no deadline); `max_work_units` "
     "bounds the rows and the work of each step. A statement whose memory allocation fails raises MemoryError "
     "and leaves the graph as it was."},
};

MethodBlock kCypherBlock{kKnowledgeGraphClass, kCypherMethods, {}, {}};
const BlockRegistrar kCypherRegistrar(kCypherBlock);

}  // namespace
}  // namespace tessel::py
