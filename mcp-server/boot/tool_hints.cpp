/*
 * Produces two kinds of guidance about tool results: a tip that steers a definition-like `grep`
 * towards the served code graph, and a compact JSON summary of a Cypher result envelope. Both are
 * computed from their arguments alone and keep no state between calls. Each gives up early, with
 * nullopt or JSON null, when the input is not of the shape it handles. The summary copies short
 * parts of the envelope and names JSON pointers for the rest, so its size does not grow with the
 * number of rows.
 */
#include "mcp-server/boot/tool_hints.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "mcp-server/graph_tools/code_source_tool.h"
#include "rivet/list_orders/list_orders.h"

namespace tessel::mcp {

using rivet::Json;

namespace {

// Applied separately to the warnings and to the identity's steering entries; only the surplus of
// warnings is counted under "omissions".
constexpr std::size_t kSummaryListLimit = 8;

// The first `kSummaryListLimit` entries of `list`, or an empty list when it
// is not one.
Json first_entries(const Json* list) {
  Json kept = Json::array();
  if (!list || !list->is_array()) return kept;
  for (std::size_t i = 0; i < list->size() && i < kSummaryListLimit; ++i) kept.push_back((*list)[i]);
  return kept;
}

// A missing key and a non-object parent both give JSON null, so the summary keeps the same keys
// whatever the envelope lacks.
Json member_or_null(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? Json() : *it;
}

}  // namespace

std::optional<std::string> grep_code_graph_hint(const ServedGraph& served, const std::string& tool,
                                                const Json& arguments, const std::string& text) {
  if (tool != "grep") return std::nullopt;
  if (!serves_code_graph(served)) return std::nullopt;
  // Tested before the pattern is looked at, so an empty result earns this tip even when the search
  // does not resemble a definition.
  if (text.starts_with("No matches for pattern")) {
    return "No grep matches — but the active code graph indexes the layout, so a wrong glob won't hide results "
           "there. Try `graph_overview()` then `cypher_query`.";
  }
  std::string_view pattern;
  if (arguments.is_object()) {
    auto it = arguments.find("pattern");
    if (it != arguments.end() && it->is_string()) pattern = it->get_ref<const std::string&>();
  }
  // Skips leading regex punctuation so that an anchored or grouped search still shows its first
  // word: "^(class Foo" becomes "class Foo". A pattern made only of these characters becomes
  // empty.
  const std::size_t lead = pattern.find_first_not_of("\\^(");
  pattern = lead == std::string_view::npos ? std::string_view() : pattern.substr(lead);
  // Leading white space only: the trailing space of "fn " still counts.
  const std::string_view trimmed = rivet::trim_unicode_space(pattern);
  // The pointer difference is the number of leading bytes trimmed, which requires `trimmed` to
  // view the same buffer as `pattern`. For " fn " it is 1, leaving "fn " with its trailing space.
  if (!trimmed.empty())
    pattern = pattern.substr(static_cast<std::size_t>(trimmed.data() - pattern.data()));
  else
    pattern = {};
  if (pattern.size() < 3) return std::nullopt;
  // The trailing space in each entry demands a whole word, so "classify" does not count as "class
  // ".
  static constexpr std::array<std::string_view, 6> kDefinitionWords = {"fn ",   "def ",  "class ",
                                                                       "impl ", "func ", "function "};
  const bool definition = std::any_of(kDefinitionWords.begin(), kDefinitionWords.end(),
                                      [&](std::string_view word) { return pattern.starts_with(word); });
  if (!definition) return std::nullopt;
  return "Tip: that looks like a definition search. The active code graph resolves definitions and callers exactly "
         "— e.g. `cypher_query(\"MATCH (f:Function {title:'NAME'}) RETURN f.file_path, f.line_number\")`, and CALLS "
         "edges give callers. Reserve grep for literal text (log strings, comments, config keys).";
}

Json summarize_tool_result(const std::string& tool, const Json& result) {
  if (!result.is_object()) return nullptr;
  auto structured = result.find("structuredContent");
  if (structured == result.end()) {
    // Reached only when "structuredContent" is absent; a key that is present but null goes on to
    // the envelope checks and ends as null.
    auto is_error = result.find("isError");
    if (is_error != result.end() && is_error->is_boolean() && is_error->get<bool>()) {
      return Json{{"summary", "The tool failed; inspect the retained error text before retrying."},
                  {"errors", Json::array({Json{{"kind", "error"}, {"json_pointer", "/content/0/text"}}})}};
    }
    return nullptr;
  }
  const Json& envelope = *structured;
  if (!envelope.is_object()) return nullptr;
  auto kind = envelope.find("kind");
  if (kind == envelope.end() || !kind->is_string() || kind->get_ref<const std::string&>() != "cypher_result") {
    return nullptr;
  }
  auto rows = envelope.find("rows");
  // Rows that are missing or not a list count as 0 instead of rejecting the envelope.
  const std::size_t row_count = rows != envelope.end() && rows->is_array() ? rows->size() : 0;
  const Json* warnings = nullptr;
  if (auto diagnostics = envelope.find("diagnostics"); diagnostics != envelope.end() && diagnostics->is_object()) {
    if (auto it = diagnostics->find("warnings"); it != diagnostics->end()) warnings = &*it;
  }
  const std::size_t warning_count = warnings && warnings->is_array() ? warnings->size() : 0;

  // Stays null when the envelope has no identity. An identity that is not an object still yields
  // the three keys, with nulls and an empty steering list.
  Json identity = nullptr;
  if (auto it = envelope.find("identity"); it != envelope.end()) {
    const Json* steering = nullptr;
    if (it->is_object()) {
      if (auto s = it->find("steering"); s != it->end()) steering = &*s;
    }
    identity = Json{{"footer", member_or_null(*it, "footer")},
                    {"rebuild_warning", member_or_null(*it, "rebuild_warning")},
                    {"steering", first_entries(steering)}};
  }
  // The omitted count is guarded because the sizes are unsigned: 20 warnings give 8 kept and 12
  // omitted, while 3 warnings give 0 rather than a wrapped number.
  return Json{
      {"schema", {{"kind", "cypher_result"}, {"version", member_or_null(envelope, "schema_version")}}},
      {"summary", tool + " retained " + std::to_string(row_count) + " executed row(s) in original order."},
      {"coverage",
       {{"query_and_executor", member_or_null(envelope, "coverage")}, {"navigation_json_pointer", "/navigation"}}},
      {"warnings", first_entries(warnings)},
      {"identity", std::move(identity)},
      {"navigation", member_or_null(envelope, "navigation")},
      {"omissions",
       {{"warnings", warning_count > kSummaryListLimit ? warning_count - kSummaryListLimit : 0},
        {"guidance_is_bounded", true},
        {"complete_navigation_at", "/navigation"},
        {"complete_values_remain_at", Json::array({"/columns", "/rows", "/diagnostics"})}}}};
}

}  // namespace tessel::mcp
