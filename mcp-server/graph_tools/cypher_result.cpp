#include "mcp-server/graph_tools/cypher_result.h"

#include <utility>

#include <spdlog/spdlog.h>

#include "cli/agent_response/envelope.h"
#include "datatypes/typed_json.h"
#include "datatypes/value_text.h"
#include "graph/languages/cypher/executor/pipeline/result_rows.h"
#include "graph/languages/cypher/parser/parser.h"
#include "graph/languages/cypher/planner/parse_cache.h"
#include "graph/languages/cypher/planner/query_inspection.h"
#include "rivet/response_budget/response_budget.h"

namespace tessel::mcp {

using rivet::Json;

namespace {

// The text of one cell in the preview table.
std::string cell_text(const Value& v) {
  if (v.is_null()) return "null";
  if (const std::string* s = v.as_string()) return *s;
  return format_value(v, kFractionTimestampPattern);
}

bool is_csv(const CypherRun& run) { return run.result.output_format == cypher::OutputFormat::Csv; }

// The whole CSV text of a run: a header line, one line per row.
std::string full_csv(const CypherRun& run) {
  std::string out;
  auto add_line = [&](const std::vector<std::string>& fields) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i) out += ',';
      cypher::exec::write_csv_field(out, fields[i]);
    }
    out += '\n';
  };
  add_line(run.result.columns);
  std::vector<std::string> fields;
  for (const auto& row : run.rows) {
    fields.clear();
    for (const Value& v : row) fields.push_back(value_to_csv_cell(v));
    add_line(fields);
  }
  return out;
}

// Record ends of a CSV text outside quotes (CR LF counting once), and the
// position just after the first `stop_after` of them.
struct CsvRecordScan {
  std::size_t records = 0;
  std::size_t cut = std::string::npos;
};

CsvRecordScan scan_csv_records(std::string_view csv, std::size_t stop_after) {
  CsvRecordScan scan;
  bool quoted = false;
  bool open_record = false;
  for (std::size_t i = 0; i < csv.size(); ++i) {
    const char c = csv[i];
    if (c == '"') quoted = !quoted;
    if (!quoted && (c == '\n' || c == '\r')) {
      if (c == '\r' && i + 1 < csv.size() && csv[i + 1] == '\n') ++i;
      ++scan.records;
      open_record = false;
      if (scan.records == stop_after) scan.cut = i + 1;
      continue;
    }
    open_record = true;
  }
  if (open_record) ++scan.records;
  return scan;
}

const CsvHttpStatus kNotConfigured{};

}  // namespace

std::size_t count_csv_data_rows(std::string_view csv) {
  const std::size_t records = scan_csv_records(csv, 0).records;
  return records > 0 ? records - 1 : 0;
}

std::string render_inline_csv(const std::string& csv, const CsvHttpStatus& status) {
  const CsvRecordScan scan = scan_csv_records(csv, kInlineCsvRows + 1);
  const std::size_t rows = scan.records > 0 ? scan.records - 1 : 0;
  std::optional<std::string> note;
  if (status.kind == CsvHttpStatus::Kind::Failed) {
    note =
        "extensions.csv_http_server is configured on this server but its listener did not start, so the fetch "
        "URL it would have returned is unavailable (" +
        status.reason +
        "). Ask the operator to free that port, or to drop the pinned `port:` from the manifest so the OS "
        "assigns a free one.";
  } else if (status.kind == CsvHttpStatus::Kind::Running) {
    note =
        "extensions.csv_http_server is running on this server but the CSV file could not be written, so this "
        "result is inline.";
  }
  if (rows <= kInlineCsvRows) return note ? csv + "\nFORMAT CSV: " + *note + "\n" : csv;
  std::string out = csv.substr(0, scan.cut);
  if (out.back() != '\n' && out.back() != '\r') out += '\n';
  out += "\nFORMAT CSV truncated: showing the first " + std::to_string(kInlineCsvRows) + " of " + std::to_string(rows) +
         " row(s) (" + std::to_string(csv.size()) +
         " bytes in full). Narrow the query (WHERE / LIMIT / SKIP / aggregate) to fit" +
         (note ? ". " + *note
               : std::string(", or ask the operator to enable extensions.csv_http_server in the server manifest, "
                             "which returns the complete CSV as a fetch URL instead of inline text.")) +
         "\n";
  return out;
}

namespace {

Json nullable(Json schema) { return Json{{"anyOf", Json::array({std::move(schema), {{"type", "null"}}})}}; }

}  // namespace

std::string render_query_result_text(const CypherRun& run, const CsvHttpStatus* csv_http) {
  const CsvHttpStatus& status = csv_http ? *csv_http : kNotConfigured;
  if (is_csv(run)) {
    const std::string csv = full_csv(run);
    if (status.kind == CsvHttpStatus::Kind::Running) {
      MessageOr<std::string> url = write_csv_file(*status.server, csv);
      if (url.ok()) {
        return "FORMAT CSV: " + std::to_string(count_csv_data_rows(csv)) + " row(s) written to " + *url +
               "\nFetch with: curl " + *url;
      }
      spdlog::warn("csv_http write_csv failed; falling back to inline (error={})", url.message());
    }
    return render_inline_csv(csv, status);
  }
  if (run.rows.empty()) return "No results.";
  std::string out = std::to_string(run.rows.size()) + " row(s)" +
                    (run.rows.size() > kPreviewRows ? " (showing first 15)" : "") + ":\n";
  for (std::size_t i = 0; i < run.result.columns.size(); ++i) {
    if (i) out += '\t';
    out += run.result.columns[i];
  }
  out += '\n';
  for (std::size_t r = 0; r < run.rows.size() && r < kPreviewRows; ++r) {
    for (std::size_t i = 0; i < run.rows[r].size(); ++i) {
      if (i) out += '\t';
      out += cell_text(run.rows[r][i]);
    }
    out += '\n';
  }
  if (run.result.diagnostics) {
    for (const auto& w : run.result.diagnostics->warnings) out += "\nWarning: " + w;
  }
  if (run.result.stats && run.rows.empty()) {
    const auto& s = *run.result.stats;
    out = "Created " + std::to_string(s.nodes_created) + " node(s), " + std::to_string(s.relationships_created) +
          " relationship(s); set " + std::to_string(s.properties_set) + " propert(ies); deleted " +
          std::to_string(s.nodes_deleted) + " node(s), " + std::to_string(s.relationships_deleted) +
          " relationship(s).";
  }
  return out;
}

Json cypher_tool_result(const CypherRun& run, const std::string& statement, const std::optional<std::string>& notice,
                        const std::string& graph_path, const CsvHttpStatus* csv_http) {
  std::string text = render_query_result_text(run, csv_http);
  if (notice) text += "\n\n" + *notice;
  const bool csv = is_csv(run);
  const std::size_t text_limit = csv ? kInlineCsvRows : kPreviewRows;

  // The envelope shared with the command line, over the evaluated rows; the
  // parts that describe this tool's text presentation are the server's.
  cypher::exec::QueryResult evaluated;
  evaluated.columns = run.result.columns;
  evaluated.rows = run.rows;
  evaluated.diagnostics = run.result.diagnostics;
  evaluated.stats = run.result.stats;
  evaluated.mutation = run.result.mutation;
  evaluated.output_format = run.result.output_format;
  Json envelope = cli::build_result_envelope(evaluated, statement, graph_path);
  envelope["identity"] = {{"footer", "Graph: " + graph_path},
                          {"rebuild_warning", notice ? Json(*notice) : Json()},
                          {"steering", Json::array()}};
  envelope["representation"] = {{"text_complete", run.rows.size() <= text_limit},
                                {"text_kind", csv ? "csv" : "row_preview"},
                                {"text_rows", std::min(run.rows.size(), text_limit)},
                                {"text_row_limit", text_limit}};
  Json result = rivet::text_tool_result(text, false);
  result["structuredContent"] = std::move(envelope);
  return result;
}

Json cypher_output_schema() {
  const Json uint = {{"type", "integer"}, {"minimum", 0}};
  Json props = Json::object();
  props["schema_version"] = {{"type", "integer"}, {"minimum", 0}};
  props["kind"] = {{"type", "string"}};
  props["columns"] = {{"type", "array"}, {"items", {{"type", "string"}}}};
  props["rows"] = {{"type", "array"}, {"items", {{"type", "array"}}}};
  props["diagnostics"] = nullable({{"type", "object"}});
  props["coverage"] = {{"type", "object"},
                       {"properties",
                        {{"executed_rows", uint},
                         {"engine_row_limit", {{"type", Json::array({"integer", "null"})}}},
                         {"rows_before_engine_limit", {{"type", Json::array({"integer", "null"})}}},
                         {"query_literal_limits", {{"type", "array"}, {"items", {{"type", "integer"}}}}},
                         {"literal_limit_status", {{"type", "string"}}},
                         {"database_population", {{"type", "string"}}}}}};
  props["identity"] = {{"type", "object"}};
  props["operation"] = {{"type", "object"}};
  props["representation"] = {{"type", "object"}};
  props["navigation"] = {{"type", "object"}};
  Json schema = Json::object();
  schema["$schema"] = "https://json-schema.org/draft/2020-12/schema";
  schema["type"] = "object";
  schema["properties"] = std::move(props);
  schema["required"] = {"schema_version", "kind",     "columns",   "rows",           "diagnostics",
                        "coverage",       "identity", "operation", "representation", "navigation"};
  return schema;
}

}  // namespace tessel::mcp
