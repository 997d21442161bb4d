/*
 * Turns the outcome of one Cypher statement into the JSON document of the agent format. Both
 * build_result_envelope overloads convert the cells into a JSON rows array and pass it to
 * envelope_around_rows, which compares the row count with the LIMIT literals of the query text,
 * lets build_navigation look at the rows, and then moves them into the document.
 * build_failure_envelope fills the same top-level members with empty, null or error values, so a
 * reader can handle both outcomes with one layout.
 */
#include "cli/agent_response/envelope.h"

#include <string>

#include <nlohmann/json.hpp>

#include "datatypes/typed_json.h"
#include "graph/languages/cypher/planner/parse_cache.h"

namespace tessel::cli {
namespace {

using nlohmann::json;

// These bounds keep the navigation object small however wide or nested the result is. The columns
// and rows members of the document are not cut by them.
constexpr std::size_t kListedColumns = 24;
constexpr std::size_t kColumnNameChars = 128;
constexpr std::size_t kObservedTargets = 16;
constexpr int kObservedDepth = 5;
constexpr std::uint64_t kTargetBytes = 4096;

json bounded_response() { return json{{"max_bytes", kTargetBytes}, {"mode", "bounded"}}; }

json navigation_target(std::string_view purpose, std::string_view pointer) {
  return json{{"json_pointer", pointer}, {"offset", 0}, {"purpose", purpose}, {"response", bounded_response()}};
}

// Counts UTF-8 characters, not bytes: a byte of the form 10xxxxxx continues a character and is not
// counted. The cut falls just before the first byte of the character after the last one kept, so
// no character is split. With chars = 2, "aéb" is cut at byte 3 and gives "aé".
std::string first_chars(std::string_view text, std::size_t chars) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (seen == chars) return std::string(text.substr(0, i));
      ++seen;
    }
  }
  return std::string(text);
}

// An absent value becomes an explicit null, so the member itself is present either way.
json optional_number(const std::optional<std::uint64_t>& value) { return value ? json(*value) : json(nullptr); }

json optional_text(const std::optional<std::string>& value) { return value ? json(*value) : json(nullptr); }

// The LIMIT literals of the text; empty when it does not parse.
std::vector<std::int64_t> literal_limits(std::string_view query_text) {
  if (query_text.empty()) return {};
  auto shape = cypher::query_mutates(query_text);
  // A text that fails to parse looks the same to the caller as one without LIMIT, so a successful
  // result then reports "no_literal_limit".
  if (!shape.ok()) return {};
  return shape->literal_limits;
}

json diagnostics_object(const cypher::exec::QueryDiagnostics& d) {
  json retrieval = json::array();
  for (const auto& route : d.retrieval) {
    retrieval.push_back(json{{"actual_mode", route.actual_mode},
                             {"fallback_reason", optional_text(route.fallback_reason)},
                             {"requested_policy", route.requested_policy},
                             {"store", optional_text(route.store)}});
  }
  json out{{"elapsed_ms", d.elapsed_ms},
           {"retrieval", std::move(retrieval)},
           {"row_limit", optional_number(d.row_limit)},
           {"timeout_ms", optional_number(d.timeout_ms)},
           {"total_rows", optional_number(d.total_rows)},
           {"warnings", d.warnings}};
  // The valid-time echo, only when the statement had a context to echo.
  if (d.temporal && d.temporal->built()) {
    const cypher::exec::ValidTimeEcho& t = *d.temporal;
    // Created as an object so that an echo with nothing hidden gives {} and not null.
    json hidden = json::object();
    for (const auto& entry : t.hidden) hidden[entry.first] = entry.second;
    out["temporal"] = json{{"axis", t.axis},
                           {"endpoint_invalid", optional_number(t.endpoint_invalid)},
                           {"hidden", std::move(hidden)},
                           {"instant", t.instant},
                           {"retrieval", optional_text(t.retrieval)},
                           {"route", t.route},
                           {"session_version", t.session_version},
                           {"slice", t.slice},
                           {"source", t.source},
                           {"targets", t.targets}};
  }
  return out;
}

// The pointers must name top-level members that envelope_around_rows and build_failure_envelope
// both write; renaming a member there means changing it here and in the targets of
// build_navigation.
json sections() {
  json out = json::array();
  for (const auto& [pointer, description] :
       {std::pair{"/columns", "ordered column names"}, std::pair{"/rows", "positional rows in original order"},
        std::pair{"/diagnostics", "engine diagnostics and warnings"},
        std::pair{"/coverage", "query and executor limit facts"},
        std::pair{"/identity", "active graph and response steering"},
        std::pair{"/operation", "read/write and output format"},
        std::pair{"/representation", "text presentation completeness"}}) {
    out.push_back(json{{"description", description}, {"json_pointer", pointer}});
  }
  return out;
}

json footer_of(std::string_view graph_path) { return "Graph: " + std::string(graph_path); }

}  // namespace

// Works in one pass over the input, so the "~" written for a "/" is not escaped again: "a/b~c"
// becomes "a~1b~0c". Without the escape, a "/" inside a member name would read as a further path
// step.
std::string json_pointer_token(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

// Walks depth first and records scalars. Containers at depths 0 to 5 are opened, and one at depth
// 6 is recorded as a target itself. An opened container that is empty adds nothing. For a cell at
// /rows/0/2 holding {"a": [1, 2]}, the targets are /rows/0/2/a/0 and /rows/0/2/a/1.
void collect_observed_value_targets(const json& value, const std::string& pointer, int depth, json& out) {
  // Checked on entry to every call, so once the list is full the remaining siblings return without
  // descending.
  if (out.size() >= kObservedTargets) return;
  if (value.is_array() && depth <= kObservedDepth) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      collect_observed_value_targets(value[i], pointer + "/" + std::to_string(i), depth + 1, out);
    }
    return;
  }
  if (value.is_object() && depth <= kObservedDepth) {
    for (const auto& [name, member] : value.items()) {
      collect_observed_value_targets(member, pointer + "/" + json_pointer_token(name), depth + 1, out);
    }
    return;
  }
  out.push_back(json{{"json_pointer", pointer}, {"offset", 0}, {"response", bounded_response()}});
}

json build_navigation(const std::vector<std::string>& columns, const json& rows, std::size_t row_count) {
  json listed = json::array();
  for (std::size_t i = 0; i < columns.size() && i < kListedColumns; ++i) {
    listed.push_back(first_chars(columns[i], kColumnNameChars));
  }
  json observed = json::array();
  // Only the first two rows are sampled, and they share one list of 16: a first row with 16 scalar
  // cells leaves no room for the second.
  for (std::size_t r = 0; r < 2 && r < rows.size(); ++r) {
    const json& row = rows[r];
    for (std::size_t c = 0; c < row.size(); ++c) {
      collect_observed_value_targets(row[c], "/rows/" + std::to_string(r) + "/" + std::to_string(c), 0, observed);
    }
  }
  json targets = json::array({navigation_target("continue rows after the text presentation", "/rows"),
                              navigation_target("inspect ordered column names", "/columns"),
                              navigation_target("inspect warnings and execution facts", "/diagnostics"),
                              navigation_target("inspect query and executor limits", "/coverage")});
  // The comparison before the subtraction keeps the unsigned count from wrapping: 30 columns give
  // 6 omitted names, 10 columns give 0.
  return json{
      {"available", json{{"column_count", columns.size()}, {"columns", std::move(listed)}, {"row_count", row_count}}},
      {"composition", "Use a target's json_pointer, offset and response in the generated response expand command."},
      {"observed_value_targets", std::move(observed)},
      {"omission", json{{"column_names", columns.size() > kListedColumns ? columns.size() - kListedColumns : 0},
                        {"complete_column_names_at", "/columns"}}},
      {"schema_version", 1},
      {"sections", sections()},
      {"targets", std::move(targets)},
  };
}

namespace {

// Declared ahead because both overloads below call it before its definition.
json envelope_around_rows(const cypher::exec::QueryResult& result, json rows, std::string_view query_text,
                          std::string_view graph_path);

}  // namespace

// Leaves the result untouched, so all cell data exists twice until the caller drops it.
json build_result_envelope(const cypher::exec::QueryResult& result, std::string_view query_text,
                           std::string_view graph_path) {
  json rows = json::array();
  for (const auto& row : result.rows) {
    json cells = json::array();
    for (const auto& cell : row) cells.push_back(value_to_json(cell));
    rows.push_back(std::move(cells));
  }
  return envelope_around_rows(result, std::move(rows), query_text, graph_path);
}

json build_result_envelope(cypher::exec::QueryResult&& result, std::string_view query_text,
                           std::string_view graph_path) {
  // One allocation per row and per string cell at most: the row arrays are
  // sized up front and string cells hand their text over.
  json rows = json::array();
  // get_ref reaches the vector inside the JSON value, which can reserve space. It requires the
  // value to be an array already, hence json::array() above.
  auto& row_array = rows.get_ref<json::array_t&>();
  row_array.reserve(result.rows.size());
  for (auto& row : result.rows) {
    json cells = json::array();
    auto& cell_array = cells.get_ref<json::array_t&>();
    cell_array.reserve(row.size());
    for (auto& cell : row) {
      // Strings skip value_to_json so their buffer can be moved. Both overloads give the same
      // document only while value_to_json renders a string as its plain text.
      if (auto* text = std::get_if<std::string>(&cell.data())) {
        cell_array.emplace_back(std::move(*text));
      } else {
        cell_array.push_back(value_to_json(cell));
      }
    }
    row_array.push_back(std::move(cells));
    // Freed as it goes, so the next rows reuse its memory.
    std::vector<Value>().swap(row);
  }
  // The converted rows are the only copy from here on; envelope_around_rows counts those and does
  // not read result.rows.
  result.rows.clear();
  return envelope_around_rows(result, std::move(rows), query_text, graph_path);
}

namespace {

json envelope_around_rows(const cypher::exec::QueryResult& result, json rows, std::string_view query_text,
                          std::string_view graph_path) {
  const std::size_t row_count = rows.size();
  const std::vector<std::int64_t> limits = literal_limits(query_text);
  std::string status = "no_literal_limit";
  if (!limits.empty()) {
    status = "executed_rows_do_not_match_a_literal_limit";
    // One matching literal is enough, wherever it stands in the query. With LIMIT 10, ten rows
    // match and seven do not. The sign test comes first because a negative limit would turn into a
    // huge unsigned number.
    for (std::int64_t limit : limits) {
      if (limit >= 0 && static_cast<std::uint64_t>(limit) == row_count) {
        status = "executed_rows_match_a_literal_limit";
      }
    }
  }
  const auto& d = result.diagnostics;
  json coverage{{"database_population", "unknown"},
                {"engine_row_limit", d ? optional_number(d->row_limit) : json(nullptr)},
                {"executed_rows", row_count},
                {"literal_limit_status", status},
                {"query_literal_limits", limits},
                {"rows_before_engine_limit", d ? optional_number(d->total_rows) : json(nullptr)}};
  // Must run before the return below, which moves the rows away.
  json navigation = build_navigation(result.columns, rows, row_count);
  return json{
      {"columns", result.columns},
      {"coverage", std::move(coverage)},
      {"diagnostics", d ? diagnostics_object(*d) : json(nullptr)},
      {"identity", json{{"footer", footer_of(graph_path)},
                        {"rebuild_warning", nullptr},
                        {"steering", json::array({"Expansion reads retained evidence and never reruns this query."})}}},
      {"kind", "cypher_result"},
      {"navigation", std::move(navigation)},
      {"operation", json{{"mutation", result.mutation},
                         {"output_format", result.output_format == cypher::OutputFormat::Csv ? "csv" : "rows"}}},
      {"representation",
       json{{"text_complete", false}, {"text_kind", "agent_json"}, {"text_row_limit", 0}, {"text_rows", 0}}},
      {"rows", std::move(rows)},
      {"schema_version", 1},
  };
}

}  // namespace

// The literal limits are still taken from the query text, since a statement can parse and fail
// later; they are an empty list when it does not parse. The mutation member is null because no
// result exists to tell it. Navigation keeps its fixed targets and sections, with no columns or
// observed values.
json build_failure_envelope(std::string_view error_text, std::string_view query_text, std::string_view graph_path) {
  json coverage{{"database_population", "unknown"},
                {"engine_row_limit", nullptr},
                {"executed_rows", 0},
                {"literal_limit_status", "operation_failed"},
                {"query_literal_limits", literal_limits(query_text)},
                {"rows_before_engine_limit", nullptr}};
  return json{
      {"columns", json::array()},
      {"coverage", std::move(coverage)},
      {"diagnostics", json{{"errors", json::array({json{{"message", error_text}}})}}},
      {"identity", json{{"footer", footer_of(graph_path)}, {"rebuild_warning", nullptr}, {"steering", json::array()}}},
      {"kind", "cypher_result"},
      {"navigation", build_navigation({}, json::array(), 0)},
      {"operation", json{{"mutation", nullptr}, {"output_format", "rows"}}},
      {"representation",
       json{{"text_complete", true}, {"text_kind", "error"}, {"text_row_limit", 0}, {"text_rows", 0}}},
      {"rows", json::array()},
      {"schema_version", 1},
  };
}

// Gives callers outside this file the same object that the envelope carries under "diagnostics".
json diagnostics_to_json(const cypher::exec::QueryDiagnostics& diagnostics) { return diagnostics_object(diagnostics); }

}  // namespace tessel::cli
