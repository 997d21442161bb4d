/*
 * Runs one shell session, from opening the graph to the warning about unsaved changes. run_repl
 * fills a ShellState, installs the Ctrl-C handler and picks a loop by whether standard input is a
 * terminal; each loop gathers lines into one input, and dispatch_shell_line decides whether the
 * session goes on. The loops return std::nullopt for a normal end and an error otherwise. Failures
 * and unsaved changes add up in the ShellState and are judged only after the loop. The cancel flag
 * is shared between the signal handler and the running statement.
 */
#include "cli/shell/repl.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "cli/main/output.h"
#include "cli/render/render_result.h"
#include "cli/render/write_counts.h"
#include "cli/shell/dot_commands.h"
#include "cli/shell/input_helper.h"
#include "cli/shell/line_editor.h"
#include "cli/shell/shell_files.h"
#include "graph/io/file/graph_open.h"
#include "graph/languages/cypher/executor/pipeline/dir_graph_view.h"
#include "graph/languages/cypher/executor/pipeline/query_entry.h"

namespace tessel::cli {
namespace {

constexpr std::string_view kPrompt = "tessel> ";
// Counted in UTF-8 characters, not bytes.
constexpr std::size_t kPreviewChars = 120;

// A plain pointer, so that the signal handler need not touch the shared_ptr or the guarded static
// behind shell_cancel_flag. Null until the handler is installed.
std::atomic<bool>* cancel_target = nullptr;

// Does one atomic store and nothing more, because printing, locking or allocating is not allowed
// in a signal handler.
extern "C" void on_sigint(int /*signal*/) {
  if (cancel_target != nullptr) cancel_target->store(true, std::memory_order_relaxed);
}

// Installed once per process; afterwards SIGINT only sets the flag.
void install_sigint_handler() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Set before sigaction, so the handler finds its target from the first signal on.
    cancel_target = shell_cancel_flag().get();
    struct sigaction action {};
    action.sa_handler = &on_sigint;
    sigemptyset(&action.sa_mask);
    // A read that is waiting for input resumes after Ctrl-C instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    (void)::sigaction(SIGINT, &action, nullptr);
  });
}

// The first `limit` characters, and "…" when there were more.
std::string preview(std::string_view text) {
  std::size_t chars = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    // Bytes of the form 10xxxxxx continue a character and are not counted. The cut falls on the
    // first byte of the 121st character, so no character is split, and a text of exactly 120 comes
    // back whole.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (chars == kPreviewChars) return std::string(text.substr(0, i)) + "\u2026";
      ++chars;
    }
    ++i;
  }
  return std::string(text);
}

// The graph's labels, then its relationship types, for completion.
std::vector<std::string> completion_vocabulary(const ShellState& state) {
  std::vector<std::string> words;
  cypher::exec::DirGraphQuery views(*state.held.graph);
  for (const char* query : {"CALL db.labels() YIELD label RETURN label",
                            "CALL db.relationshipTypes() YIELD relationshipType RETURN relationshipType"}) {
    auto result = cypher::exec::execute_read(views.query(), query, {});
    if (!result.ok()) continue;  // a failed listing offers nothing
    for (const auto& row : result->rows) {
      if (row.empty()) continue;
      // Values that are not strings are left out.
      if (const std::string* word = row.front().as_string()) words.push_back(*word);
    }
  }
  return words;
}

// Reads, cleans and dispatches until the input ends, a read fails or a command ends the session. A
// failed read is reported on standard error, but the loop still returns std::nullopt.
CliStatus interactive_loop(ShellState& state) {
  // The completion callback holds a reference to this vector, so it is declared before the editor
  // and outlives it.
  std::vector<std::string> vocabulary;
  LineEditor editor(
      STDIN_FILENO, STDOUT_FILENO, [](std::string_view buffer) { return input_is_complete(buffer); },
      [&vocabulary](std::string_view line, std::size_t cursor) {
        return complete_shell_word(vocabulary, line, cursor);
      });
  while (true) {
    // Listed anew before each prompt, so labels and types created by the last statement are
    // offered at once.
    vocabulary = completion_vocabulary(state);
    EditorRead read = editor.read(kPrompt);
    switch (read.kind) {
      // Drops what was typed and prompts again; continue applies to the while loop, whereas the
      // break below leaves only the switch.
      case EditorRead::Kind::Interrupted: continue;
      case EditorRead::Kind::EndOfInput: return std::nullopt;
      case EditorRead::Kind::Failed: print_stderr_line("input error: " + read.text); return std::nullopt;
      case EditorRead::Kind::Input: break;
    }
    std::string_view cleaned = trim_unicode(read.text);
    while (!cleaned.empty() && cleaned.back() == ';') cleaned.remove_suffix(1);
    // The second trim removes space that stood before the semicolons: "RETURN 1 ;;" becomes
    // "RETURN 1 " and then "RETURN 1".
    cleaned = trim_unicode(cleaned);
    if (cleaned.empty()) continue;
    // Stored before the dispatch, so a statement that fails can still be recalled.
    editor.add_history(std::string(cleaned));
    if (!dispatch_shell_line(state, cleaned)) return std::nullopt;
  }
}

// Collects lines in pending until they form an input that can run. An error on the stream ends the
// loop without running what is still pending.
CliStatus piped_loop(ShellState& state) {
  BoundedLineReader source(STDIN_FILENO);
  std::string pending, line, error;
  while (source.next(line, error)) {
    if (!valid_utf8_text(line)) return CliError::message("stream did not contain valid UTF-8");
    const std::string_view stripped = trim_unicode(line);
    // With "RETURN 1" pending, a line ".quit" first submits the statement. If pending has an open
    // quote or bracket, the dot line is taken as part of it instead.
    if (!stripped.empty() && stripped.front() == '.' && !trim_unicode(pending).empty() && input_is_balanced(pending)) {
      // A complete statement that lacks its ";" runs before the dot command.
      if (!submit_shell_input(state, pending)) return std::nullopt;
      pending.clear();
    }
    if (!pending.empty()) pending += '\n';
    pending += line;
    const std::string_view t = trim_unicode(pending);
    // Three cases empty pending: only blank lines so far, which submit as nothing; a dot command,
    // which takes one line; and a balanced text ending in ";". A ";" inside an open quote does not
    // end the statement.
    if (t.empty() || t.front() == '.' || (t.back() == ';' && input_is_balanced(pending))) {
      const bool go_on = submit_shell_input(state, pending);
      pending.clear();
      if (!go_on) return std::nullopt;
    }
  }
  // next also returns false at a normal end of input; only the error text tells the two apart.
  if (!error.empty()) return CliError::message(error);
  const std::string_view t = trim_unicode(pending);
  if (t.empty()) return std::nullopt;
  // The last statement may lack its ";" as long as its quotes and brackets are closed.
  if (input_is_balanced(pending)) {
    (void)submit_shell_input(state, pending);
    return std::nullopt;
  }
  return CliError::message("unterminated input at end of stdin (unclosed quote or bracket) — nothing was run for: " +
                           preview(t));
}

}  // namespace

// Made on first use and the same object from then on; the handler's raw pointer relies on that.
const std::shared_ptr<std::atomic<bool>>& shell_cancel_flag() {
  static const auto flag = std::make_shared<std::atomic<bool>>(false);
  return flag;
}

std::optional<std::string> associated_path_text(const ShellState& state) {
  if (state.held.lease.path.empty()) return std::nullopt;
  return state.held.lease.path;
}

void report_shell_failure(ShellState& state, std::string_view message) {
  ++state.failures;
  print_stderr_line("error: " + std::string(message));
}

bool submit_shell_input(ShellState& state, std::string_view input) {
  std::string_view cleaned = trim_unicode(input);
  while (!cleaned.empty() && cleaned.back() == ';') cleaned.remove_suffix(1);
  cleaned = trim_unicode(cleaned);
  // A lone ";" or blank input is no failure and keeps the session going.
  if (cleaned.empty()) return true;
  return dispatch_shell_line(state, cleaned);
}

bool run_shell_statement(ShellState& state, std::string_view statement, cypher::ParamMap params) {
  const auto& cancel = shell_cancel_flag();
  // Clears a Ctrl-C left from before this statement, which would otherwise cancel it at once.
  cancel->store(false);
  const auto started = std::chrono::steady_clock::now();
  QueryDefaults defaults;
  defaults.cancel_flag = cancel;
  flush_stdout();
  auto outcome = run_write_with_defaults(state.held, statement, std::move(params), defaults);
  if (!outcome.ok()) {
    // The flag, not the kind of error, decides which message is shown. A cancelled statement
    // counts as a failure too.
    if (cancel->load()) {
      ++state.failures;
      (void)print_stdout_line("^C query cancelled");
    } else {
      report_shell_failure(state, outcome.error().to_string());
    }
    return false;
  }
  (void)print_stdout_line(render_result(state.mode, outcome->columns, outcome->rows, max_cell_width()));
  if (outcome->stats) {
    (void)print_write_counts(state.mode, *outcome->stats);
    // Adds to the total that run_repl checks on leaving.
    state.unsaved_changes += change_count(*outcome->stats);
  }
  if (state.timing) {
    // Taken after the rows are printed, so the time covers rendering and output as well as
    // execution.
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    (void)print_stdout_line(fmt::format("({:.3f} ms)", ms));
  }
  return true;
}

CliStatus run_repl(const std::optional<std::string>& graph_path) {
  ShellState state;
  if (!graph_path) {
    state.held.graph = SharedDirGraph::make(DirGraph::create());
  } else {
    auto opened = graph_file::open_graph_path(*graph_path,
                                              creation_mode_for(*graph_path, graph_file::StorageMode::Memory), false);
    if (!opened.ok()) return CliError::from(opened.error()).context("failed to open or create " + *graph_path);
    state.held.graph = std::move(opened->loaded.graph);
    state.held.scratch = std::move(opened->loaded.scratch);
    state.held.disk = std::move(opened->loaded.disk);
    // The lease path stays empty here, so the banner and associated_path_text treat the graph as
    // one without a file.
    if (opened->created) {
      print_stderr_line("note: " + *graph_path + " does not exist — starting an empty in-memory graph");
    } else {
      state.held.lease.path = *graph_path;
      state.held.lease.fingerprint = std::move(opened->fingerprint);
      // Both versions start at that of the graph just loaded, which is the state the file holds.
      state.held.lease.saved_version = state.held.graph->version;
      state.held.lease.highest_version = state.held.graph->version;
    }
  }
  // Comes after the open, so until then SIGINT keeps the action it had before.
  install_sigint_handler();
  const auto path = associated_path_text(state);
  (void)print_stdout_line(path ? "tessel shell — " + *path : std::string("tessel shell — in-memory graph (not saved)"));
  (void)print_stdout_line("Type .help for commands, .quit to exit.");
  const bool piped = !is_terminal(STDIN_FILENO);
  // An error from the loop itself takes precedence over the count of failed statements below. An
  // interactive session does not turn that count into an error.
  CliStatus ended = piped ? piped_loop(state) : interactive_loop(state);
  // A script whose statement failed has failed, though the shell went on.
  if (piped && !ended && state.failures > 0) {
    const std::string what = state.failures == 1 ? std::string("1 statement or command")
                                                 : fmt::format("{} statements or commands", state.failures);
    ended = CliError::message(what + " failed (reported above)");
  }
  // The shell never saves on its own; what it drops, it names.
  if (state.unsaved_changes > 0) {
    // Puts the session's own output ahead of the warning, which goes to the other stream.
    flush_stdout();
    print_stderr_line("warning: leaving drops " + changes_text(state.unsaved_changes, "unsaved change") +
                      "; run .save <path> first to keep " + (state.unsaved_changes == 1 ? "it" : "them"));
  }
  return ended;
}

}  // namespace tessel::cli
