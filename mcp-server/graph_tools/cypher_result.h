// What a successful `cypher_query` answers: the text presentation (a row
// preview of at most 15 rows, or the CSV body) and the structured result
// envelope behind it, with the output schema that describes the envelope.
#pragma once

#include <string>
#include <vector>

#include "datatypes/value.h"
#include "graph/languages/cypher/executor/pipeline/query_result.h"
#include "mcp-server/csv_side_server/csv_side_server.h"
#include "rivet/server/json_rpc.h"

namespace tessel::mcp {

inline constexpr std::size_t kPreviewRows = 15;
inline constexpr std::size_t kInlineCsvRows = 200;

struct CypherRun {
  cypher::exec::QueryResult result;
  std::vector<std::vector<Value>> rows;  // evaluated
  // The statement ran as a write on a write-enabled server.
  bool written = false;
};

// The preview table of a run, or for `FORMAT CSV` the fetch URL of the whole
// CSV written by a running side server, else the CSV inline (at most 200
// rows, with a note on why no URL came); then the result notes.
std::string render_query_result_text(const CypherRun& run, const CsvHttpStatus* csv_http = nullptr);
// The same without the notes.
std::string render_result_body(const CypherRun& run, const CsvHttpStatus* csv_http = nullptr);

// What the text of a run says before the served graph's footer: the result
// text, or for a write without rows and without `FORMAT CSV` the summary of
// what it changed; the notes follow either.
std::string cypher_presentation(const CypherRun& run, const CsvHttpStatus* csv_http = nullptr);

// The CSV capped at 200 data rows, with the note the side server's status
// calls for.
std::string render_inline_csv(const std::string& csv, const CsvHttpStatus& status);

// Records of a CSV text less the header; line breaks inside quotes belong
// to their field.
std::size_t count_csv_data_rows(std::string_view csv);

// The tool result: one text item and the envelope as structured content;
// the run's rows move into the envelope.
// `footer`: the served graph's footer, ending the presentation; `notice`:
// the served graph's warning, after it and in the envelope.
rivet::Json cypher_tool_result(CypherRun run, const std::string& statement, const std::optional<std::string>& notice,
                               const std::string& footer, const CsvHttpStatus* csv_http = nullptr,
                               bool code_source_tip = true);

rivet::Json cypher_output_schema();

}  // namespace tessel::mcp
