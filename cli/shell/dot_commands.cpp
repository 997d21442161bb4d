/*
 * Turns one line of shell input into an action on the shared ShellState. Text that starts with a
 * dot is split into a command word and its arguments and handed to a handler; other text runs as a
 * Cypher statement. The catalogue listings are fixed Cypher queries that take the same route
 * through run_shell_statement, as does each statement of a script. Handlers print their results
 * and failures themselves, so the caller learns only whether the shell should go on.
 */
#include "cli/shell/dot_commands.h"

#include <fmt/format.h>

#include "cli/main/output.h"
#include "cli/render/render_result.h"
#include "cli/shell/input_helper.h"
#include "cli/shell/shell_files.h"
#include "graph/io/disk_workspace/path_fingerprint.h"
#include "graph/io/export/csv_tree.h"

namespace tessel::cli {
namespace {

// Printed as it stands by shell_help_text. A new command needs a line here, a branch in
// dispatch_shell_line and an entry in the Tab completion list of input_helper.cpp, as nothing ties
// the three together. The short forms h, ?, q and relationshiptypes are accepted but not listed.
constexpr const char* kHelpLines[] = {
    "Commands:",
    "  .help                  show this help",
    "  .quit / .exit          leave the shell",
    "  .labels                list node types          (CALL db.labels)",
    "  .rels                  list relationship types  (CALL db.relationshipTypes)",
    "  .schema                per-type property schema (CALL db.schema)",
    "  .indexes               list indexes             (CALL db.indexes)",
    "  .mode table|csv|json   set output format",
    "  .dump <dir>            export a portable CSV + blueprint copy",
    "  .read <file>           run the Cypher statements in a file",
    "  .import <csv> <Type>   load a CSV as nodes  [--id <col>] [--title <col>]",
    "  .save [path]           save the graph to a .tqz file",
    "  .timing on|off         show query wall-time after each statement",
    "Anything else is run as Cypher, e.g.",
    "  MATCH (n) RETURN labels(n), count(*)",
    "Statements can span lines — a statement runs when a trailing ; terminates it",
    "(with brackets and quotes closed). Piped (non-interactive) input also runs a",
    "final, balanced statement at EOF. Tab completes dot-commands + labels.",
    "Ctrl-C cancels a running query; Ctrl-D (or .quit) exits.",
};

// The result of the print is dropped on purpose: a command carries on even when its message cannot
// be written.
void say(std::string_view line) { (void)print_stdout_line(line); }

void mode_command(ShellState& state, std::string_view argument) {
  if (argument == "table" || argument == "csv" || argument == "json") {
    state.mode = argument == "table" ? RenderFormat::Table : argument == "csv" ? RenderFormat::Csv : RenderFormat::Json;
    say("output mode: " + std::string(argument));
    return;
  }
  // Reached for an empty argument as well as an unknown one, so a bare .mode shows the current
  // format and changes nothing.
  say("Usage: .mode table|csv|json (current: " + std::string(render_format_name(state.mode)) + ")");
}

void timing_command(ShellState& state, std::string_view argument) {
  if (argument == "on" || argument == "off") {
    state.timing = argument == "on";
    say(state.timing ? "timing on" : "timing off");
    return;
  }
  // As with .mode, a bare .timing only reports the current setting.
  say(std::string("Usage: .timing on|off (current: ") + (state.timing ? "on" : "off") + ")");
}

void dump_command(ShellState& state, std::string_view argument) {
  if (argument.empty()) {
    say("Usage: .dump <directory>");
    return;
  }
  const std::string directory(argument);
  const DirGraph& g = *state.held.graph;
  auto done = exports::export_csv_tree(g, directory, nullptr, exports::graph_parent_types(g));
  // On failure nothing is listed and no reload hint is printed.
  if (!done.ok()) {
    report_shell_failure(state, done.message());
    return;
  }
  for (const std::string& line : done->lines) say(line);
  say(fmt::format("exported to {0}/ — reload with tessel.from_blueprint_native('{0}/blueprint.json')", directory));
}

// ASCII white space only, enough to find where the command word ends; the arguments are trimmed
// with the wider Unicode rule.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::string shell_help_text() {
  std::string out;
  for (const char* line : kHelpLines) {
    out += line;
    out += '\n';
  }
  return out;
}

// Works in two steps: the first loop records where each ";" outside quotes stands, and the second
// part cuts there. Only when none was found is the text taken line by line, so one such ";"
// anywhere makes line breaks plain white space inside statements.
std::vector<std::string> split_script_statements(std::string_view text) {
  std::vector<std::size_t> separators;
  char quote = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quote != 0) {
      if (c == '\\') {
        ++i;  // the escaped character neither closes nor separates
      } else if (c == quote) {
        quote = 0;
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == ';') {
      separators.push_back(i);
    }
  }
  std::vector<std::string> out;
  if (!separators.empty()) {
    std::size_t start = 0;
    // The end of the text acts as a last separator, so a final statement without ";" is kept. For
    // "RETURN 1; RETURN 2" the cuts are 8 and 18, which give the pieces 0 to 8 and 9 to 18, the
    // second one trimmed.
    separators.push_back(text.size());
    for (std::size_t cut : separators) {
      const std::string_view piece = trim_unicode(text.substr(start, cut - start));
      // Drops the empty pieces left by ";;" or by white space after the last ";".
      if (!piece.empty()) out.emplace_back(piece);
      start = cut + 1;
    }
    return out;
  }
  std::size_t start = 0;
  // With start equal to the size, substr still gives a valid empty line; the next start is then
  // past the end and the loop stops.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_unicode(line);
    if (!line.empty() && line.substr(0, 2) != "//") out.emplace_back(line);
    start = end + 1;
  }
  return out;
}

void read_command(ShellState& state, std::string_view argument) {
  if (argument.empty()) {
    say("Usage: .read <file>");
    return;
  }
  const std::string path(argument);
  auto script = read_shell_file(path);
  // Invalid UTF-8 replaces the script with a failure, so both kinds of error reach the single
  // report below and no statement has run by then.
  if (script.ok() && !valid_utf8_text(*script)) script = fail_text("stream did not contain valid UTF-8");
  if (!script.ok()) {
    report_shell_failure(state, "cannot read " + path + ": " + script.message());
    return;
  }
  // Each statement is echoed behind a prompt and then run. Its result is ignored, so a statement
  // that reports failure does not keep the later ones from running.
  for (const std::string& statement : split_script_statements(*script)) {
    say("tessel> " + statement);
    (void)run_shell_statement(state, statement, {});
  }
}

// Picks the target, points the session's lease at it if it is a new one, then saves the held
// graph. Without an argument the associated path is used, and without either nothing is saved.
void save_command(ShellState& state, std::string_view argument) {
  namespace dw = disk_workspace;
  std::string target(argument);
  const auto associated = associated_path_text(state);
  if (target.empty()) {
    if (!associated) {
      say("Usage: .save <path>  (no path is associated with this session yet)");
      return;
    }
    target = *associated;
  }
  dw::ServedLease& lease = state.held.lease;
  // The paths are compared as text. Saving to the path already associated skips this block and
  // keeps the lease as it is.
  if (!associated || *associated != target) {
    auto fingerprint = dw::read_current_pointer(target);
    // The fingerprint is read before the lease is touched, so a failure here leaves the session
    // tied to its former path.
    if (!fingerprint.ok()) {
      report_shell_failure(state, fingerprint.error().to_string());
      return;
    }
    // A first save has no lease to carry over, so a fresh one is filled in, with both version
    // fields starting at the graph's current version. An existing lease is moved to the new path
    // instead.
    if (!associated) {
      lease = dw::ServedLease{};
      lease.path = target;
      lease.fingerprint = std::move(fingerprint).value();
      lease.saved_version = state.held.graph->version;
      lease.highest_version = state.held.graph->version;
    } else {
      dw::retarget_served_lease(lease, target, std::move(fingerprint).value());
    }
  }
  auto failure = save_held_graph(state.held);
  if (failure) {
    report_shell_failure(state, save_failure_error(*failure, target).text());
    return;
  }
  // Cleared only after the save succeeded; a failed one returns above and leaves the count of
  // unsaved changes standing.
  state.unsaved_changes = 0;
  say("saved to " + target);
}

bool dispatch_shell_line(ShellState& state, std::string_view text) {
  // The test for empty must come before front(). Empty text is passed on as a statement too.
  if (text.empty() || text.front() != '.') {
    (void)run_shell_statement(state, text, {});
    return true;
  }
  std::string_view rest = text.substr(1);
  // White space between the dot and the word is skipped, so ". mode csv" works like ".mode csv":
  // the word is "mode" and the arguments are "csv". A lone dot gives an empty word and ends in the
  // unknown-command message.
  std::size_t i = 0;
  while (i < rest.size() && is_space(rest[i])) ++i;
  std::size_t end = i;
  while (end < rest.size() && !is_space(rest[end])) ++end;
  const std::string_view word = rest.substr(i, end - i);
  const std::string_view args = trim_unicode(rest.substr(end));

  if (word == "help" || word == "h" || word == "?") {
    (void)print_stdout(shell_help_text());
  } else if (word == "quit" || word == "exit" || word == "q") {
    // The one path that returns false; even an unknown command or a failed handler keeps the shell
    // running.
    return false;
  } else if (word == "labels") {
    (void)run_shell_statement(state, "CALL db.labels() YIELD label RETURN label ORDER BY label", {});
  } else if (word == "rels" || word == "relationshiptypes") {
    (void)run_shell_statement(
        state, "CALL db.relationshipTypes() YIELD relationshipType RETURN relationshipType ORDER BY relationshipType",
        {});
  } else if (word == "schema") {
    (void)run_shell_statement(
        state, "CALL db.schema() YIELD nodeType, properties RETURN nodeType, properties ORDER BY nodeType", {});
  } else if (word == "indexes") {
    (void)run_shell_statement(
        state, "CALL db.indexes() YIELD name, type, properties RETURN name, type, properties ORDER BY name", {});
  } else if (word == "mode") {
    mode_command(state, args);
  } else if (word == "timing") {
    timing_command(state, args);
  } else if (word == "dump") {
    dump_command(state, args);
  } else if (word == "read") {
    read_command(state, args);
  } else if (word == "save") {
    save_command(state, args);
  } else if (word == "import") {
    import_csv_command(state, args);
  } else {
    say("Unknown command '." + std::string(word) + "'. Try .help.");
  }
  return true;
}

}  // namespace tessel::cli
