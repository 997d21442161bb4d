/*
 * Turns a finished Cypher run into the tool's answer: text to read, plus a JSON envelope for
 * structured use. The text is a tab-separated preview, a summary for a write without rows, or CSV,
 * which goes to a file with a fetch URL when the CSV server runs and otherwise stays inline up to
 * a row limit. cypher_tool_result joins the two: it renders the text first, then moves the rows
 * into the envelope and records how many of them the text shows. The last function gives the
 * schema of that envelope.
 */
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
#include "mcp-server/graph_tools/result_texts.h"
#include "rivet/response_budget/response_budget.h"

namespace tessel::mcp {

using rivet::Json;

namespace {

// The text of one cell in the preview table: scalars in their plain forms,
// nested values as compact JSON.
std::string cell_text(const Value& v) {
  std::string out;
  switch (v.tag()) {
    case ValueTag::UniqueId: return std::to_string(std::get<UniqueId>(v.data()).value);
    case ValueTag::Int64: return std::to_string(*v.as_int());
    case ValueTag::Float64: append_float_shortest(out, *v.as_float()); return out;
    case ValueTag::String: return *v.as_string();
    case ValueTag::Boolean: return *v.as_bool() ? "true" : "false";
    case ValueTag::Date: return value_to_text(v);
    case ValueTag::Point: {
      const Point& p = std::get<Point>(v.data());
      // Longitude is written before latitude, so a longitude of 10.5 and a latitude of 59.9 give
      // POINT(10.5 59.9).
      out = "POINT(";
      append_float_shortest(out, p.lon);
      out += ' ';
      append_float_shortest(out, p.lat);
      return out + ")";
    }
    case ValueTag::Null: return "null";
    case ValueTag::NodeRef: return "node[" + std::to_string(std::get<NodeRef>(v.data()).index) + "]";
    case ValueTag::Duration: {
      const Duration& d = std::get<Duration>(v.data());
      return "duration(M=" + std::to_string(d.months) + ", D=" + std::to_string(d.days) +
             ", S=" + std::to_string(d.seconds) + ")";
    }
    case ValueTag::Timestamp:
      append_timestamp_pattern(out, std::get<Timestamp>(v.data()), kFractionTimestampPattern);
      return out;
    case ValueTag::Node:
    case ValueTag::Relationship:
    case ValueTag::Path:
    case ValueTag::List:
    // The replace handler substitutes a replacement character for invalid UTF-8; the default
    // handler would throw, and one bad string would cost the whole answer.
    case ValueTag::Map: return value_to_json(v).dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  // Reached only for a tag that matches no case above, which gives an empty cell.
  return out;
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
  // The header is written even when there are no rows, so the text holds a header record that the
  // row counts below take off again.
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
  // Stays npos when fewer than stop_after records end in a line break; substr(0, npos) would then
  // keep the whole text.
  std::size_t cut = std::string::npos;
};

// One pass flips the quoted state at each quote. A doubled quote inside a field flips it twice and
// so changes nothing, and a line break inside quotes ends no record. For the lines a, 1 and 2,
// with no break after the 2 and a stop_after of 2, records is 3 and cut is 4, the position of the
// 2.
CsvRecordScan scan_csv_records(std::string_view csv, std::size_t stop_after) {
  CsvRecordScan scan;
  bool quoted = false;
  bool open_record = false;
  for (std::size_t i = 0; i < csv.size(); ++i) {
    const char c = csv[i];
    if (c == '"') quoted = !quoted;
    if (!quoted && (c == '\n' || c == '\r')) {
      // Steps onto the LF of a CR LF pair, so the pair counts once and the cut falls after both
      // bytes.
      if (c == '\r' && i + 1 < csv.size() && csv[i + 1] == '\n') ++i;
      ++scan.records;
      open_record = false;
      if (scan.records == stop_after) scan.cut = i + 1;
      continue;
    }
    open_record = true;
  }
  // A last line without a line break still counts as a record, while a text that ends in a break
  // adds none.
  if (open_record) ++scan.records;
  return scan;
}

// Used when the caller passes no status. It lives at namespace scope because render_result_body
// binds a reference to it.
const CsvHttpStatus kNotConfigured{};

}  // namespace

std::size_t count_csv_data_rows(std::string_view csv) {
  // A stop of 0 asks for no cut, since the count is already at least 1 when it is compared.
  const std::size_t records = scan_csv_records(csv, 0).records;
  // An empty text has no header to subtract, and the check keeps the unsigned difference from
  // wrapping.
  return records > 0 ? records - 1 : 0;
}

std::string render_inline_csv(const std::string& csv, const CsvHttpStatus& status) {
  // The header is a record too, so the cut for n data rows falls after record n + 1.
  const CsvRecordScan scan = scan_csv_records(csv, kInlineCsvRows + 1);
  const std::size_t rows = scan.records > 0 ? scan.records - 1 : 0;
  // Tells the reader why no fetch URL was given. A Running status means here that writing the file
  // failed, because render_result_body returns early when it succeeds. Any other status leaves the
  // note empty, and a truncated text then suggests enabling the server.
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
  // More rows than the limit means that at least the header and kInlineCsvRows records ended in a
  // line break. So the cut has been set, and the text kept is not empty when back() is called.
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

std::string render_query_result_text(const CypherRun& run, const CsvHttpStatus* csv_http) {
  return render_result_body(run, csv_http) + render_result_notes(run.result.diagnostics);
}

std::string render_result_body(const CypherRun& run, const CsvHttpStatus* csv_http) {
  const CsvHttpStatus& status = csv_http ? *csv_http : kNotConfigured;
  if (is_csv(run)) {
    const std::string csv = full_csv(run);
    if (status.kind == CsvHttpStatus::Kind::Running) {
      // A Running status must carry a server, as it is dereferenced here.
      MessageOr<std::string> url = write_csv_file(*status.server, csv);
      if (url.ok()) {
        return "FORMAT CSV: " + std::to_string(count_csv_data_rows(csv)) + " row(s) written to " + *url +
               "\nFetch with: curl " + *url;
      }
      // A failed write is logged and not returned as an error: the same CSV text goes out inline
      // below, with a note about the file.
      spdlog::warn("csv_http write_csv failed; falling back to inline (error={})", url.message());
    }
    return render_inline_csv(csv, status);
  }
  if (run.rows.empty()) return "No results.";
  // The 15 is spelled out in the text, so a change to kPreviewRows has to change it as well.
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
  return out;
}

// A write in CSV format skips the summary even without rows, so a CSV reader still gets a header
// line.
std::string cypher_presentation(const CypherRun& run, const CsvHttpStatus* csv_http) {
  // A write that returns no rows answers with what it changed.
  if (run.written && !is_csv(run) && run.rows.empty()) {
    return mutation_summary_line(run.result) + render_result_notes(run.result.diagnostics);
  }
  return render_query_result_text(run, csv_http);
}

namespace {

// The command line's navigation directory in this tool's form: the sections
// listed among what is available, the rows target continuing after the rows
// the text shows, and the composition the framework's expansion takes.
Json tool_navigation(const Json& rows, const std::vector<std::string>& columns, std::size_t row_count,
                     std::size_t text_rows) {
  // Starts from the shared navigation and rearranges its keys. Each old key is erased after its
  // value is moved, since it would otherwise stay behind as null.
  Json nav = cli::build_navigation(columns, rows, row_count);
  nav["available"]["sections"] = std::move(nav["sections"]);
  nav.erase("sections");
  nav["omissions"] = std::move(nav["omission"]);
  nav.erase("omission");
  nav["composition"] =
      "Copy one target's json_pointer, offset and response into the framework's advertised selected_value "
      "arguments. Keep its session-specific name and result_id unchanged.";
  for (Json& target : nav["targets"]) {
    // Continues where the text stops: with 40 rows of which the text shows 15, the offset becomes
    // 15. Other targets keep the offset they came with.
    if (target["json_pointer"] == "/rows") target["offset"] = text_rows;
  }
  return nav;
}

}  // namespace

Json cypher_tool_result(CypherRun run, const std::string& statement, const std::optional<std::string>& notice,
                        const std::string& footer, const CsvHttpStatus* csv_http, bool code_source_tip) {
  std::string text = cypher_presentation(run, csv_http) + footer;
  const bool csv = is_csv(run);
  // Counted before the rows are moved out, because the navigation needs the total afterwards.
  const std::size_t rows = run.rows.size();
  std::size_t text_rows = 0;
  bool text_complete = false;
  if (csv) {
    // A file answer is recognised by its opening words, so this prefix must stay in step with the
    // text in render_result_body. The rows are then in the file and the text carries none, which
    // makes text_rows 0 and the text incomplete.
    const bool to_file = text.starts_with("FORMAT CSV:");
    text_rows = to_file ? 0 : std::min(rows, kInlineCsvRows);
    text_complete = !(rows > kInlineCsvRows || to_file) && text.find("FORMAT CSV truncated:") == std::string::npos;
  } else {
    // The preview is complete when all rows fit: 3 rows give a text_rows of 3, and a run without
    // rows gives 0 and still counts as complete.
    text_rows = std::min(rows, kPreviewRows);
    text_complete = rows <= kPreviewRows;
  }

  // The envelope shared with the command line, over the evaluated rows; the
  // parts that describe this tool's text presentation are the server's.
  // The rows move into it: the text above is all that reads them.
  cypher::exec::QueryResult evaluated;
  // Copied and not moved, because the navigation reads the columns of the run again further down.
  evaluated.columns = run.result.columns;
  evaluated.rows = std::move(run.rows);
  evaluated.diagnostics = run.result.diagnostics;
  evaluated.stats = run.result.stats;
  evaluated.mutation = run.result.mutation;
  evaluated.output_format = run.result.output_format;
  Json envelope = cli::build_result_envelope(std::move(evaluated), statement, "");
  // The footer may open with line breaks that set it apart in the text; the identity field gets it
  // without them.
  std::string footer_line = footer;
  while (!footer_line.empty() && footer_line.front() == '\n') footer_line.erase(0, 1);
  Json steering = Json::array();
  // The served graph's warning, then the tip for results naming symbols.
  if (notice) text += "\n\n" + *notice;
  // The search covers the whole text, so the name counts whether it is a column heading, a cell or
  // part of the footer or notice. The tip goes into both the text and the steering list.
  if (code_source_tip && text.find("qualified_name") != std::string::npos) {
    constexpr std::string_view kTip = "Tip: `read_code_source(qualified_name=…)` pulls a matched symbol's source body.";
    text += "\n\n" + std::string(kTip);
    steering.push_back(kTip);
  }
  // Without a notice, rebuild_warning is present as null, a form the output schema allows.
  envelope["identity"] = {
      {"footer", footer_line}, {"rebuild_warning", notice ? Json(*notice) : Json()}, {"steering", std::move(steering)}};
  envelope["representation"] = {{"text_complete", text_complete},
                                {"text_kind", csv ? "csv" : "row_preview"},
                                {"text_rows", text_rows},
                                {"text_row_limit", csv ? kInlineCsvRows : kPreviewRows}};
  // Uses the rows inside the envelope, since those of the run were moved away above.
  envelope["navigation"] = tool_navigation(envelope["rows"], run.result.columns, rows, text_rows);
  Json result = rivet::text_tool_result(text, false);
  result["structuredContent"] = std::move(envelope);
  return result;
}

// Describes the envelope that cypher_tool_result returns as structuredContent, so a key added,
// renamed or made optional there has to be changed here too.
Json cypher_output_schema() {
  const Json uint = {{"format", "uint"}, {"minimum", 0}, {"type", "integer"}};
  const Json optional_uint = {{"format", "uint"}, {"minimum", 0}, {"type", Json::array({"integer", "null"})}};
  const Json text = {{"type", "string"}};
  const Json texts = {{"items", text}, {"type", "array"}};
  // Properties not named in the required list are optional, as engine_row_limit is in the coverage
  // record.
  auto record = [](Json properties, Json required) {
    return Json{{"properties", std::move(properties)}, {"required", std::move(required)}, {"type", "object"}};
  };
  // The name must have an entry in defs, or the reference points at nothing: CypherIdentity
  // becomes #/$defs/CypherIdentity.
  auto ref = [](const char* name) { return Json{{"$ref", std::string("#/$defs/") + name}}; };
  Json defs = Json::object();
  defs["CypherCoverage"] =
      record({{"database_population", text},
              {"engine_row_limit", optional_uint},
              {"executed_rows", uint},
              {"literal_limit_status", text},
              {"query_literal_limits", {{"items", {{"format", "int64"}, {"type", "integer"}}}, {"type", "array"}}},
              {"rows_before_engine_limit",
               {{"format", "uint64"}, {"minimum", 0}, {"type", Json::array({"integer", "null"})}}}},
             {"executed_rows", "query_literal_limits", "literal_limit_status", "database_population"});
  defs["CypherIdentity"] =
      record({{"footer", text}, {"rebuild_warning", {{"type", Json::array({"string", "null"})}}}, {"steering", texts}},
             {"footer", "steering"});
  defs["CypherOperation"] =
      record({{"mutation", {{"type", "boolean"}}}, {"output_format", text}}, {"mutation", "output_format"});
  defs["CypherRepresentation"] = record({{"text_complete", {{"type", "boolean"}}},
                                         {"text_kind", text},
                                         {"text_row_limit", optional_uint},
                                         {"text_rows", uint}},
                                        {"text_complete", "text_kind", "text_rows"});
  Json props = Json::object();
  props["schema_version"] = {{"format", "uint8"}, {"minimum", 0}, {"type", "integer"}};
  props["kind"] = text;
  props["columns"] = texts;
  props["rows"] = {{"items", {{"items", true}, {"type", "array"}}}, {"type", "array"}};
  // In JSON Schema, true accepts any value, so the shape of the diagnostics is left open, as is
  // that of row cells and navigation.
  props["diagnostics"] = true;
  props["coverage"] = ref("CypherCoverage");
  props["identity"] = ref("CypherIdentity");
  props["operation"] = ref("CypherOperation");
  props["representation"] = ref("CypherRepresentation");
  props["navigation"] = true;
  Json schema = Json::object();
  schema["$defs"] = std::move(defs);
  schema["$schema"] = "https://json-schema.org/draft/2020-12/schema";
  schema["type"] = "object";
  schema["properties"] = std::move(props);
  // Lists every property except diagnostics, which an envelope may leave out.
  schema["required"] = {"schema_version", "kind",      "columns",        "rows",      "coverage",
                        "identity",       "operation", "representation", "navigation"};
  return schema;
}

}  // namespace tessel::mcp
