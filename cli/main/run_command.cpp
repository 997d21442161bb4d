/*
 * Routes a parsed command line to its handler and holds the handlers for queries, writes, exports,
 * diffs and descriptions. A handler opens the graph in the mode it needs, works on it while a
 * local HeldGraph keeps it, and prints the outcome. Reads pass through open_for_read, which turns
 * away statements that write; writes take a lease only when they are to be saved. Table and JSON
 * results are collected before printing, while a CSV read is streamed. The agent format differs in
 * that failures, too, are printed as a response.
 */
#include "cli/main/run_command.h"

#include <unistd.h>

#include <set>

#include <fmt/format.h>

#include "cli/main/agent_output.h"
#include "cli/main/mdv_command.h"
#include "cli/main/output.h"
#include "cli/main/schema_version.h"
#include "cli/main/skill_ready_set.h"
#include "cli/render/csv_stream.h"
#include "cli/render/render_result.h"
#include "cli/render/write_counts.h"
#include "cli/session/session.h"
#include "datatypes/text_util.h"
#include "datatypes/value_text.h"
#include "graph/describe/describe.h"
#include "graph/io/export/csv_tree.h"
#include "graph/io/export/export_file.h"
#include "graph/io/export/rdf_export.h"
#include "graph/io/export/sql_export.h"
#include "graph/io/export/text_listing.h"
#include "graph/languages/cypher/planner/parse_cache.h"
#include "graph/languages/cypher/planner/query_inspection.h"
#include "graph/languages/cypher/planner/query_warnings.h"

namespace tessel::cli {
namespace {

// Inclusive lower bound: 4096 is accepted, 4095 is refused by validate_response_controls.
constexpr std::uint64_t kMinResponseBytes = 4096;
constexpr const char* kQueryIsReadOnly = "query is read-only; use `tessel write` for mutations";

// Anything but CSV and JSON becomes a table, Agent included, so callers have to branch off the
// agent format before they ask.
RenderFormat render_of(OutputFormat f) {
  switch (f) {
    case OutputFormat::Csv: return RenderFormat::Csv;
    case OutputFormat::Json: return RenderFormat::Json;
    default: return RenderFormat::Table;
  }
}

// Takes a complete result. CSV goes through the same writer as streamed reads, and its finish()
// has to follow the last rows.
CliStatus print_result(RenderFormat format, const cypher::exec::QueryResult& result) {
  if (format == RenderFormat::Csv) {
    CsvStream writer(result.columns);
    if (auto failed = writer.add_rows(result.rows)) return failed;
    return writer.finish();
  }
  return print_stdout_line(render_result(format, result.columns, result.rows, max_cell_width()));
}

// The agent format answers every failure, the open and the save included, as
// one printed failure envelope.
CliStatus finish_agent(const std::string& graph, const std::string& text, CliStatus failure,
                       const cypher::exec::QueryResult& result, const rivet::ResponseOptions& options) {
  // Exactly one of the two pointers is set, which is how the printer tells success from failure.
  // On failure `result` is left out, even though the caller always passes one. Both pointers refer
  // to objects that live until this function returns.
  const AgentRun run = failure ? AgentRun{nullptr, &*failure} : AgentRun{&result, nullptr};
  return print_agent_result(graph, text, run, options);
}

CliStatus run_query(const QueryCommand& q) {
  QueryDefaults defaults;
  defaults.timeout_ms = q.timeout_ms;
  defaults.valid_time_default = q.valid_time_default;
  defaults.parallel = q.parallel;
  // The other formats leave here, so the CSV import access below is set for agent runs alone and
  // the rest keep the QueryDefaults value.
  if (q.format != OutputFormat::Agent) return run_read_query(q.graph, q.query, render_of(q.format), defaults);
  defaults.load_csv_access = agent_csv_access(q.csv_import_dir);
  // Declared ahead of the read and destroyed on return, so the setting covers both the execution
  // and the printing of the envelope.
  const cypher::ScopedWarningPrinting quiet(false);
  cypher::exec::QueryResult result;
  CliStatus failure = execute_read(q.graph, q.query, defaults, result);
  return finish_agent(q.graph, q.query, std::move(failure), result,
                      command_response_options(q.response_max_bytes, q.response_full));
}

// Fills `out` only on full success. If the statement or the save fails, `out` stays as the caller
// made it, so the result of an unsaved change is not shown as though it had been kept.
CliStatus execute_write(const WriteCommand& w, cypher::exec::QueryResult& out) {
  QueryDefaults defaults;
  defaults.timeout_ms = w.timeout_ms;
  defaults.git_sha = w.git_sha;
  defaults.modified_by = w.modified_by;
  defaults.valid_time_default = w.valid_time_default;
  defaults.write_scope = parse_write_scope(w.write_scope);
  if (w.format == OutputFormat::Agent) defaults.load_csv_access = agent_csv_access(w.csv_import_dir);

  HeldGraph held;
  // A run with --save takes the lease before the statement executes and holds it through
  // save_leased. Without --save the graph is opened plainly, and the changes live only in memory.
  if (auto failed = w.save ? open_leased(w.graph, graph_file::StorageMode::Memory, held) : open_plain(w.graph, held)) {
    return failed;
  }
  auto outcome = run_write_with_defaults(held, w.query, {}, defaults);
  if (!outcome.ok()) return CliError::from(outcome.error()).context("Cypher execution failed");
  // The file changes only after the statement succeeded, and before any output.
  if (w.save) {
    if (auto failed = save_leased(held)) return failed;
  }
  out = std::move(outcome).value();
  return std::nullopt;
}

CliStatus run_write(const WriteCommand& w) {
  cypher::exec::QueryResult result;
  if (w.format != OutputFormat::Agent) {
    if (auto failed = execute_write(w, result)) return failed;
    if (auto failed = print_result(render_of(w.format), result)) return failed;
    // A result without statistics has no counts to print and nothing to warn about, so the command
    // ends here.
    if (!result.stats) return std::nullopt;
    if (auto failed = print_write_counts(render_of(w.format), *result.stats)) return failed;
    // Without --save the changes end with the command: say so, not silently.
    if (const std::uint64_t changes = change_count(*result.stats); !w.save && changes > 0) {
      // Puts the rows and counts out before the note, which goes to the other stream and could
      // otherwise appear ahead of them.
      flush_stdout();
      print_stderr_line("note: " + changes_text(changes) + " not saved to " + w.graph + "; pass --save to keep " +
                        (changes == 1 ? "it" : "them"));
    }
    return std::nullopt;
  }
  const cypher::ScopedWarningPrinting quiet(false);
  CliStatus failure = execute_write(w, result);
  return finish_agent(w.graph, w.query, std::move(failure), result,
                      command_response_options(w.response_max_bytes, w.response_full));
}

CliStatus run_schema_version(const SchemaVersionCommand& s) { return schema_version_command(s); }

// The text listing of a graph file, loaded read-only and released after.
CliStatus text_projection_of(const std::string& path, std::string& out) {
  HeldGraph held;
  if (auto failed = open_read_only(path, held)) return failed;
  // The listing is a string of its own, so the graph can be released on return. run_diff relies on
  // this to hold one graph at a time.
  out = exports::export_text(*held.graph);
  return std::nullopt;
}

CliStatus run_export_text(const ExportTextCommand& e) {
  std::string text;
  if (auto failed = text_projection_of(e.file, text)) return failed;
  // Uses print_stdout and not the line variant, so the listing goes out without an extra line
  // break.
  return print_stdout(text);
}

// The non-blank lines of a listing (one "\r" before a line end dropped), as
// a set: order and repeats do not count.
std::set<std::string> listing_line_set(std::string_view text) {
  std::set<std::string> lines;
  // The bound is inclusive so that the text after the last "\n" is also looked at; when that is
  // empty, the blank test drops it. "a\r\nb\n\nb" has 7 bytes: the starts are 0, 3, 5 and 6, then
  // 8 ends the loop, and the set is {"a", "b"}.
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.find_first_not_of(" \t\n\r\f\v") != std::string_view::npos) lines.emplace(line);
    start = end + 1;
  }
  return lines;
}

// Lines only A has ("-"), then lines only B has ("+"), each in byte order.
CliStatus run_diff(const DiffCommand& d) {
  std::string a, b;
  if (auto failed = text_projection_of(d.a, a)) return failed;
  if (auto failed = text_projection_of(d.b, b)) return failed;
  // Comparing sets means that a moved or repeated line is no difference, and a changed line shows
  // up twice, once with "-" and once with "+". Finding differences is not a failure: the status is
  // empty either way.
  const std::set<std::string> left = listing_line_set(a);
  const std::set<std::string> right = listing_line_set(b);
  for (const auto& line : left)
    if (!right.contains(line))
      if (auto failed = print_stdout_line("-" + line)) return failed;
  for (const auto& line : right)
    if (!left.contains(line))
      if (auto failed = print_stdout_line("+" + line)) return failed;
  return std::nullopt;
}

CliStatus run_export_sqlite(const ExportSqliteCommand& e) {
  HeldGraph held;
  if (auto failed = open_read_only(e.graph, held)) return failed;
  const std::string text = exports::export_sql(*held.graph, nullptr);
  // Without an output path the SQL itself is the result on standard output. With one, only a note
  // is printed, and it goes to standard error.
  if (!e.output) return print_stdout_line(text);
  if (auto written = exports::write_export_text(*e.output, text); !written.ok())
    return CliError::message(written.message()).context(fmt::format("failed to write {}", *e.output));
  print_stderr_line(fmt::format("wrote {} ({} bytes)", *e.output, text.size()));
  return std::nullopt;
}

// The format an output path names by its extension (compared without ASCII
// case): "nq" or "trig". A last component whose only "." leads has none.
std::optional<ExportFormat> export_format_of(const std::string& output) {
  // Only the last path component counts, so the dot in `a.b/graph` is ignored. `out/graph.TRIG`
  // gives TriG; `.nq`, `graph.` and `graph.csv` give nothing.
  const auto slash = output.find_last_of('/');
  const std::string last = slash == std::string::npos ? output : output.substr(slash + 1);
  const auto dot = last.find_last_of('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string ext = last.substr(dot + 1);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (ext == "nq") return ExportFormat::Nq;
  if (ext == "trig") return ExportFormat::Trig;
  return std::nullopt;
}

CliStatus run_export(const ExportCommand& e) {
  // An explicit --format wins over the extension. CSV is never inferred, because it writes a
  // directory of files and export_format_of knows just the two RDF extensions.
  std::optional<ExportFormat> format = e.format ? e.format : export_format_of(e.output);
  if (!format)
    return CliError::message(
        fmt::format("cannot infer the export format from {}; pass --format csv|nq|trig", e.output));
  // Refused before the graph is opened, so a contradictory command line costs no load and leaves
  // no output behind.
  if (*format == ExportFormat::Csv && (e.base || e.schema_org))
    return CliError::message("--base and --schema-org apply to the RDF formats only");
  HeldGraph held;
  if (auto failed = open_read_only(e.graph, held)) return failed;
  const DirGraph& g = *held.graph;
  if (*format == ExportFormat::Csv) {
    auto done = exports::export_csv_tree(g, e.output, nullptr, exports::graph_parent_types(g));
    if (!done.ok()) return CliError::message("CSV export failed: " + done.message());
    print_stderr_line(fmt::format("wrote {} files to {} ({} node types, {} relationship types)", done->files_written,
                                  done->output_dir, done->nodes.size(), done->connections.size()));
    return std::nullopt;
  }
  exports::RdfExportOptions options;
  // CSV has already returned, so false here can only mean N-Quads.
  options.trig = *format == ExportFormat::Trig;
  if (e.base) options.base = *e.base;
  options.schema_org = e.schema_org;
  auto done = exports::export_rdf(g, e.output, nullptr, options);
  if (!done.ok()) return CliError::message("RDF export failed: " + done.message());
  print_stderr_line(fmt::format("wrote {} ({} statements)", done->output_path, done->statements));
  return std::nullopt;
}

// A named list wins over the overview flag; neither leaves the track off.
describe::SectionRequest section_of(bool all, const std::optional<std::string>& names) {
  // The list is tried first, so `all` matters only when split_list_option finds no list to return.
  if (auto list = split_list_option(names)) return describe::SectionRequest::named(std::move(*list));
  return all ? describe::SectionRequest::all() : describe::SectionRequest::off();
}

CliStatus run_describe(const DescribeCommand& d) {
  HeldGraph held;
  if (auto failed = open_read_only(d.graph, held)) return failed;
  describe::DescribeOptions options;
  // An absent option stays absent here, unlike the three sections below, where section_of turns
  // absence into an explicit "off" or "all".
  options.types = split_list_option(d.types);
  options.type_search = d.type_search;
  options.connections = section_of(d.connections, d.connection_types);
  options.cypher = section_of(d.cypher, d.cypher_topics);
  options.fluent = section_of(d.fluent, d.fluent_topics);
  options.max_pairs = d.max_pairs;
  options.sample_truncate = d.sample_truncate;
  options.surface = describe::DescribeSurface::CommandLine;
  MessageOr<std::string> text = describe::describe(*held.graph, options);
  if (!text.ok()) return CliError::message("describe failed: " + text.message());
  return print_stdout_line(*text);
}

}  // namespace

// Opens the graph of a read and refuses a statement that writes.
CliStatus open_for_read(const std::string& graph_path, const std::string& text, const QueryDefaults& defaults,
                        HeldGraph& held) {
  // The order decides which error is seen: a graph that cannot be opened is reported before a
  // syntax error, and a syntax error before the refusal of a write.
  if (auto failed = open_read_only(graph_path, held)) return failed;
  // Applied to the held graph before the caller runs the statement, so the execution that follows
  // works with this default.
  if (defaults.valid_time_default) apply_valid_time_default(held.graph, *defaults.valid_time_default);
  // Parsed here just to learn whether the statement writes. The tree is not handed on; callers
  // pass the same text to the executor afterwards.
  auto parsed = cypher::parse_query_cached(text);
  if (!parsed.ok()) return CliError::from(parsed.error()).context("Cypher parse error");
  if (cypher::query_writes(*parsed)) return CliError::message(kQueryIsReadOnly);
  return std::nullopt;
}

// Checks the response options as a pair with the format, before any graph is touched. run_query
// and run_write do not repeat these tests, so this has to run ahead of run_command. A command line
// without a command, or with one other than query or write, passes.
CliStatus validate_response_controls(const Cli& cli) {
  if (!cli.command) return std::nullopt;
  auto check = [](OutputFormat format, std::optional<std::uint64_t> max_bytes, bool full) -> CliStatus {
    if (format != OutputFormat::Agent) {
      // Refusing is deliberate: outside the agent format these options would have no effect, and
      // the user would not notice.
      if (max_bytes || full)
        return CliError::message("--response-max-bytes and --response-full require --format agent");
      return std::nullopt;
    }
    if (max_bytes && *max_bytes < kMinResponseBytes) {
      return CliError::message(fmt::format("max_bytes must be at least {}", kMinResponseBytes));
    }
    return std::nullopt;
  };
  if (const auto* q = std::get_if<QueryCommand>(&*cli.command)) {
    return check(q->format, q->response_max_bytes, q->response_full);
  }
  if (const auto* w = std::get_if<WriteCommand>(&*cli.command)) {
    return check(w->format, w->response_max_bytes, w->response_full);
  }
  return std::nullopt;
}

// Reads the whole result into `out`, which is assigned on success only. The graph is held for the
// length of this call.
CliStatus execute_read(const std::string& graph_path, const std::string& text, const QueryDefaults& defaults,
                       cypher::exec::QueryResult& out) {
  HeldGraph held;
  if (auto failed = open_for_read(graph_path, text, defaults, held)) return failed;
  auto outcome = run_read_with_defaults(held.graph, text, {}, defaults);
  if (!outcome.ok()) return CliError::from(outcome.error()).context("Cypher execution failed");
  out = std::move(outcome).value();
  return std::nullopt;
}

CliStatus run_read_query(const std::string& graph_path, const std::string& text, RenderFormat format,
                         const QueryDefaults& defaults) {
  cypher::exec::QueryResult result;
  if (format != RenderFormat::Csv) {
    if (auto failed = execute_read(graph_path, text, defaults, result)) return failed;
    return print_result(format, result);
  }
  // CSV goes out as the rows are read: a large result is never held whole.
  HeldGraph held;
  if (auto failed = open_for_read(graph_path, text, defaults, held)) return failed;
  // Empty until the columns are known, since CsvStream needs them when it is constructed.
  std::optional<CsvStream> writer;
  // The column callback has to run before the other two, and also for a result without rows,
  // because they and finish() dereference the writer. Rows sent before a later failure stay sent,
  // unlike the table and JSON paths, which print nothing unless the read succeeded.
  if (auto failed = stream_read_rows(
          held.graph, text, defaults,
          [&](const std::vector<std::string>& columns) -> CliStatus {
            writer.emplace(columns);
            return std::nullopt;
          },
          [&](const std::vector<std::vector<Value>>& rows) { return writer->add_rows(rows); },
          [&](const cypher::exec::CellPiece& piece) { return writer->add_cells(piece); }))
    return failed;
  return writer->finish();
}

// Needs a command to be present, because the optional is dereferenced unchecked;
// validate_response_controls accepts an empty one, so the caller has to rule that out. The lambdas
// name their types, so a new command does not compile until it is routed here.
CliStatus run_command(const Cli& cli) {
  return std::visit(Overloaded{
                        [](const QueryCommand& q) { return run_query(q); },
                        [](const WriteCommand& w) { return run_write(w); },
                        [](const ReadySetCommand& r) { return ready_set_command(r); },
                        [](const SkillCommand& s) { return skill_command(s); },
                        [](const DescribeCommand& d) { return run_describe(d); },
                        [](const SessionCommand& s) { return run_session(s); },
                        [](const ExportTextCommand& e) { return run_export_text(e); },
                        [](const DiffCommand& d) { return run_diff(d); },
                        [](const ExportSqliteCommand& e) { return run_export_sqlite(e); },
                        [](const ExportCommand& e) { return run_export(e); },
                        [](const MigrateCommand& m) { return migrate_command(m); },
                        [](const SchemaVersionCommand& s) { return run_schema_version(s); },
                        [](const ResponseGroup& r) { return run_response_command(r.command); },
                        [](const MdvGroup& m) { return run_mdv_command(m); },
                    },
                    *cli.command);
}

}  // namespace tessel::cli
