/*
 * Answers requests to list and run stored Cypher queries, and registers the tools that serve them.
 * A run request becomes a RunArgs value, either through strict reading of the general tool's
 * arguments or in the handler of a tool bound to one query; both paths meet in run_core. Variables
 * are checked there before the graph is touched, and the query runs under a reader lock. Failures
 * become an Envelope with a code. The schema builders describe these records by hand, so they must
 * change together with the code that fills them.
 */
#include "mcp-server/graph_tools/recipe_tools.h"
#include "mcp-server/embedder/lazy_embedder.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>

#include "cli/agent_response/envelope.h"
#include "datatypes/debug_quoted.h"
#include "datatypes/typed_json.h"
#include "datatypes/unicode_chars.h"
#include "graph/languages/cypher/executor/pipeline/dir_graph_view.h"
#include "graph/languages/cypher/executor/pipeline/query_entry.h"
#include "graph/languages/cypher/executor/pipeline/result_rows.h"
#include "graph/languages/cypher/planner/parse_cache.h"
#include "graph/languages/cypher/planner/query_inspection.h"
#include "graph/recipes/parameter_schema.h"
#include "graph/recipes/recipe_records.h"
#include "mcp-server/graph_tools/cypher_tool.h"
#include "mcp-server/graph_tools/raw_query_route.h"
#include "mcp-server/graph_tools/result_texts.h"
#include "rivet/response_budget/response_budget.h"

namespace tessel::mcp {

namespace {

using rivet::Json;
using rivet::RpcAnswer;

constexpr std::string_view kDraft = "https://json-schema.org/draft/2020-12/schema";

// Filled by read_run_args or by the handler of a tool bound to one query. The variables start as
// an object because run_core writes defaults into them, and an unset valid_at means that the
// caller asked for no particular date.
struct RunArgs {
  std::string recipe;
  std::string query;
  Json variables = Json::object();
  bool include_cypher = false;
  std::optional<std::string> valid_at;
};

// One failure answer before it is turned into JSON. When cypher and parameters are unset their
// keys are left out entirely; the echo step in run_core fills them if the caller asked for them.
struct Envelope {
  std::string code;
  std::string message;
  Json details = Json::object();
  std::optional<std::string> cypher;
  std::optional<Json> parameters;
};

// A name between double quotes, escaped as a string literal.
std::string quoted_name(std::string_view name) { return debug_quoted(name); }

// The same object is sent twice, as text for clients that read only text and as structuredContent.
// The dump has to come before the move, because the move empties obj.
Json envelope_result(Envelope e) {
  Json obj = {{"code", e.code}, {"message", e.message}, {"details", std::move(e.details)}};
  if (e.cypher) obj["cypher"] = *e.cypher;
  if (e.parameters) obj["parameters"] = std::move(*e.parameters);
  Json result = rivet::text_tool_result(obj.dump(), true);
  result["structuredContent"] = std::move(obj);
  return result;
}

// Mirrors envelope_result with the error flag off, and needs the same order of dump before move.
Json success_result(Json obj) {
  Json result = rivet::text_tool_result(obj.dump(), false);
  result["structuredContent"] = std::move(obj);
  return result;
}

// The two empty braces at the end leave cypher and parameters unset: at this point no stored query
// has been chosen, so there is nothing to echo.
Envelope invalid_request(const std::string& reason) {
  return {"invalid_request", "Recipe tool request is invalid.", {{"reason", reason}}, {}, {}};
}

Envelope unknown_recipe(const std::string& recipe) {
  return {"unknown_recipe", "Unknown recipe " + quoted_name(recipe) + ".", {{"recipe", recipe}}, {}, {}};
}

// Words the "invalid type" messages. Scalars carry their value, so 3 gives "number 3" and "a"
// gives "string "a"" with its quotes, while arrays and objects are only named, which keeps a large
// argument out of the message. The default branch takes integers and floating-point numbers alike.
std::string type_word(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean `" + v.dump() + "`";
    case Json::value_t::string: return "string " + v.dump();
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "number " + v.dump();
  }
}

// There are three outcomes: an error text, an empty optional for "list everything", or a recipe
// name. Null arguments, an empty object and a null recipe all mean the empty optional.
MessageOr<std::optional<std::string>> read_list_args(const Json& arguments) {
  std::optional<std::string> recipe;
  if (arguments.is_null()) return recipe;
  if (!arguments.is_object()) return fail_text("invalid type: " + type_word(arguments) + ", expected a map");
  for (const auto& [key, value] : arguments.items()) {
    if (key != "recipe") return fail_text("unknown field `" + key + "`, expected `recipe`");
    if (value.is_null()) continue;
    if (!value.is_string()) return fail_text("invalid type: " + type_word(value) + ", expected a string");
    recipe = value.get<std::string>();
  }
  return recipe;
}

// Reads the arguments strictly: unknown keys and wrong types fail instead of being ignored. The
// loop stops at the first bad field, so one message is returned even if several fields are wrong.
MessageOr<RunArgs> read_run_args(const Json& arguments) {
  RunArgs args;
  if (!arguments.is_null() && !arguments.is_object()) {
    return fail_text("invalid type: " + type_word(arguments) + ", expected a map");
  }
  // Presence is tracked apart from the values, because an empty string or an empty object is a
  // value that was given. Sending {} as variables is accepted, while leaving the field out is an
  // error.
  bool seen_recipe = false, seen_query = false, seen_variables = false;
  if (arguments.is_object()) {
    for (const auto& [key, value] : arguments.items()) {
      if (key == "recipe" || key == "query") {
        if (!value.is_string()) return fail_text("invalid type: " + type_word(value) + ", expected a string");
        (key == "recipe" ? args.recipe : args.query) = value.get<std::string>();
        (key == "recipe" ? seen_recipe : seen_query) = true;
      } else if (key == "variables") {
        if (!value.is_object()) return fail_text("invalid type: " + type_word(value) + ", expected a map");
        args.variables = value;
        seen_variables = true;
      } else if (key == "include_cypher") {
        if (!value.is_boolean()) return fail_text("invalid type: " + type_word(value) + ", expected a boolean");
        args.include_cypher = value.get<bool>();
      } else if (key == "valid_at") {
        // Only valid_at may be null, which counts as not given. A null in one of the other fields
        // is a type error, in line with the types in run_args_schema.
        if (value.is_null()) continue;
        if (!value.is_string()) return fail_text("invalid type: " + type_word(value) + ", expected a string");
        args.valid_at = value.get<std::string>();
      } else {
        return fail_text("unknown field `" + key +
                         "`, expected one of `recipe`, `query`, `variables`, `include_cypher`, `valid_at`");
      }
    }
  }
  // Null arguments skip the loop and arrive here, so they are reported as a missing `recipe`, the
  // same as an empty object.
  if (!seen_recipe) return fail_text("missing field `recipe`");
  if (!seen_query) return fail_text("missing field `query`");
  if (!seen_variables) return fail_text("missing field `variables`");
  return args;
}

// run_core compares these words again: "missing" and "unknown" decide which paths go into the
// lists of the same names. Renaming either one here would leave its list empty.
std::string_view violation_category(recipes::ViolationKind kind) {
  switch (kind) {
    case recipes::ViolationKind::Required: return "missing";
    case recipes::ViolationKind::NotAllowed: return "unknown";
    case recipes::ViolationKind::Type: return "wrong_type";
    case recipes::ViolationKind::IntegerRange: return "integer_range";
    case recipes::ViolationKind::Enum: return "enum";
    case recipes::ViolationKind::BelowMinimum: return "minimum";
    case recipes::ViolationKind::AboveMaximum: return "maximum";
    case recipes::ViolationKind::TooFewItems: return "min_items";
    case recipes::ViolationKind::TooManyItems: return "max_items";
  }
  // Reached only by a value outside the cases above; it gives such a value a category instead of
  // running off the end of the function.
  return "wrong_type";
}

// The recipe-level category and taxonomy code of an engine failure.
std::pair<std::string, std::string> classify(const GraphError& error) {
  // The error kind is used directly as an index, so the rows must stay in the order of the kind
  // enumeration. Repeated rows stand for separate kinds that share a category; removing one would
  // shift each row after it to the wrong kind.
  static const std::pair<const char*, const char*> kTable[] = {
      {"cypher_syntax", "CypherSyntax"},
      {"cypher_timeout", "CypherTimeout"},
      {"cypher_execution", "CypherExecution"},
      {"cypher_type_mismatch", "CypherTypeMismatch"},
      {"cancelled", "Cancelled"},
      {"schema", "Schema"},
      {"validation", "Validation"},
      {"constraint_violation", "ConstraintViolation"},
      {"constraint_creation_failed", "ConstraintCreationFailed"},
      {"ontology_violation", "OntologyViolation"},
      {"transaction_conflict", "TransactionConflict"},
      {"durability_failed", "DurabilityFailed"},
      {"writer_lease_held", "WriterLeaseHeld"},
      {"read_only", "ReadOnly"},
      {"not_durable", "NotDurable"},
      {"expr", "Expr"},
      {"node_not_found", "NodeNotFound"},
      {"connection_not_found", "ConnectionNotFound"},
      {"property_not_found", "PropertyNotFound"},
      {"file_not_found", "FileNotFound"},
      {"file_format", "FileFormat"},
      {"file_io", "FileIo"},
      {"load_memory_limit", "LoadMemoryLimit"},
      {"invalid_argument", "InvalidArgument"},
      {"invalid_argument", "InvalidArgument"},
      {"missing_argument", "MissingArgument"},
      {"internal", "Internal"},
      {"internal", "Internal"},
      {"internal", "Internal"},  // out of memory: an internal fault for a read
  };
  // A kind beyond the end of the table is reported as internal, so the index never reads past the
  // array.
  const auto index = static_cast<std::size_t>(error.kind());
  std::pair<std::string, std::string> out =
      index < std::size(kTable) ? std::pair<std::string, std::string>(kTable[index].first, kTable[index].second)
                                : std::pair<std::string, std::string>("internal", "Internal");
  // Two execution failures get a narrower category, recognised by their message text, since the
  // kind alone does not tell them apart. The wording must match exactly, dash included. Only the
  // category changes; the code stays CypherExecution.
  if (const auto* execution = error.as<GraphError::CypherExecution>()) {
    const std::string& m = execution->message;
    if (m.starts_with("CALL rev_diff: this graph has no `revs` property — it is not a multi-rev graph.")) {
      out.first = "multi_revision_graph_required";
    } else if (m.starts_with("CALL rev_diff: revision ") &&
               m.find(" is not present in this graph.") != std::string::npos) {
      out.first = "unknown_revision";
    }
  }
  return out;
}

// The position key is present only when a position is known, which is why the output schema does
// not list it as required.
Json failure_cause(const std::string& category, const std::string& code, const std::string& message,
                   std::optional<std::pair<std::uint64_t, std::uint64_t>> position = std::nullopt) {
  Json cause = {{"category", category}, {"tessel_code", code}, {"message", message}};
  if (position) cause["position"] = {{"line", position->first}, {"column", position->second}};
  return cause;
}

// The run core: lookups, defaults, validation, binding, scoping, the read and
// the row limit, in that order; the first failure is the answer.
Json run_core(ServedGraph& served, const GraphToolSettings& settings, const RecipeCatalogue& catalog, RunArgs args) {
  // Both lookups are exact and case-sensitive. Their failures go out through envelope_result
  // directly, because no query has been found yet whose Cypher could be echoed.
  const auto recipe = catalog.find(args.recipe);
  if (recipe == catalog.end()) return envelope_result(unknown_recipe(args.recipe));
  const auto found = recipe->second.queries.find(args.query);
  if (found == recipe->second.queries.end()) {
    return envelope_result({"unknown_query",
                            "Unknown query " + quoted_name(args.query) + " in recipe " + quoted_name(args.recipe) + ".",
                            {{"recipe", args.recipe}, {"query", args.query}},
                            {},
                            {}});
  }
  const CatalogQuery& query = found->second;
  // Each details record from here on starts as a copy of this pair, so a caller can match a
  // failure to its request.
  const Json identity = {{"recipe", args.recipe}, {"query", args.query}};

  // The declared parameters; a query without them takes no variables.
  const Json declared = query.parameters.empty()
                            ? Json{{"type", "object"}, {"properties", Json::object()}, {"additionalProperties", false}}
                            : query.parameters;
  // The "$" is the root of the reported paths, which is how a missing region becomes $.region.
  auto schema = recipes::parse_parameter_schema(declared, "$");
  if (auto* parsed = std::get_if<recipes::ParameterSchema>(&schema)) {
    // Defaults are written into args.variables itself, before validation. Binding and the echoed
    // parameters therefore see them as well: with a default limit of 10, {"x":1} becomes
    // {"limit":10,"x":1}.
    recipes::apply_parameter_defaults(*parsed, args.variables);
  }
  // Scoping is done early because echo needs the resulting text, even for a variable error. A
  // scoping error is held back until the variables have passed.
  const ScopedQuery scoped = apply_valid_at(query.cypher, args.valid_at);
  // The way out for failures after the lookups. It adds the Cypher and the variables only when
  // include_cypher is set. If scoping failed there is no scoped text to show, so the stored query
  // is shown instead.
  auto echo = [&](Envelope e) {
    if (args.include_cypher) {
      e.cypher = scoped.error ? query.cypher : scoped.text;
      e.parameters = args.variables;
    }
    return envelope_result(std::move(e));
  };
  // Builds one answer from a list of issues. The full list goes into "issues", and the paths of
  // missing and undeclared variables are repeated in two short lists, so {"x":1} for a query that
  // requires region gives $.region in one and $.x in the other.
  auto invalid_variables = [&](const std::vector<Json>& issues) {
    Json missing = Json::array(), unknown = Json::array();
    for (const Json& issue : issues) {
      if (issue["category"] == "missing") missing.push_back(issue["path"]);
      if (issue["category"] == "unknown") unknown.push_back(issue["path"]);
    }
    Json details = identity;
    details["missing"] = std::move(missing);
    details["unknown"] = std::move(unknown);
    details["issues"] = issues;
    return echo({"invalid_variables", "Recipe query variables do not match the declared schema.", details, {}, {}});
  };
  if (auto* parsed = std::get_if<recipes::ParameterSchema>(&schema)) {
    // An empty optional means that the variables match. Otherwise all the violations are returned
    // together, so a caller can correct them in one go.
    if (auto violations = recipes::validate_recipe_arguments(*parsed, args.variables)) {
      std::vector<Json> issues;
      for (const auto& v : *violations) {
        issues.push_back({{"path", v.path}, {"category", violation_category(v.kind)}, {"message", v.message}});
      }
      return invalid_variables(issues);
    }
  }
  // A second check, since turning JSON into typed values can fail by itself, for example on an
  // integer out of range. It uses the same error code and issue shape as validation, so callers
  // need to handle only one form.
  auto params = decode_typed_params(args.variables);
  if (auto* error = std::get_if<TypedJsonError>(&params)) {
    const bool range = error->kind == TypedJsonErrorKind::IntegerOutOfRange;
    return invalid_variables({Json{{"path", error->path_text()},
                                   {"category", range ? "integer_range" : "wrong_type"},
                                   {"message", error->parameter_message()}}});
  }
  // With bad variables and a bad valid_at in one request, the variables are reported, because this
  // check comes after theirs.
  if (scoped.error) {
    Json details = identity;
    details["cause"] = failure_cause("invalid_argument", "InvalidArgument", *scoped.error);
    return echo({"query_failed", "Recipe query execution failed.", details, {}, {}});
  }
  // The refresh comes before the failure check, so the check sees the state that this request
  // leaves behind. Both happen before the reader lock below is taken.
  refresh_served_graph(served);
  // A workspace graph whose rebuild failed would answer from stale data:
  // the run says so instead of querying it.
  if (auto failed = workspace_rebuild_failure(served)) {
    Json details = identity;
    // Failures 1 and 2 give rebuild_failed, and the third in a row gives hot_fail. The literal 2
    // has to stay one below kRebuildAttempts, or the reason and the reported retry_limit would
    // disagree.
    details["reason"] = failed->failures > 2 ? "hot_fail" : "rebuild_failed";
    details["failure_message"] = failed->error;
    details["failed_at"] = format_utc_timestamp(failed->failed_at);
    details["consecutive_failures"] = failed->failures;
    details["retry_limit"] = kRebuildAttempts;
    details["recovery"] = "Fix the workspace build failure or trigger a new relevant filesystem event, then retry.";
    return echo({"stale_graph", "Workspace graph rebuild failed; no stale recipe data was returned.", details, {}, {}});
  }

  // The typed parameters can be taken without a check, since the error alternative has already
  // returned above.
  cypher::exec::QueryOptions options =
      tool_query_options(std::move(std::get<TypedParams>(params)), kDefaultQueryTimeoutMs, settings.load_csv_access);
  options.parallel = settings.parallel;
  options.value_codecs = settings.value_codecs;
  options.embedder = query_embedder(settings.embedder);
  options.text_embedder = procedure_embedder(settings.embedder);

  // The outcome is kept in these variables outside the lock's block, so that failures and rows can
  // be turned into JSON once readers have let go of the graph.
  std::optional<GraphError> failure;
  bool writes = false;
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> rows;
  std::optional<Json> diagnostics;
  {
    // Held from the graph check through row evaluation. eager_rows still needs the graph to turn a
    // lazy result into values, so the lock must not end right after execute_read.
    ReaderLock lock(served.mu);
    if (!served.graph) {
      return echo({"no_active_graph", "No active graph is available for the recipe query.", identity, {}, {}});
    }
    // The query is parsed here to learn whether it writes before anything runs. It is the scoped
    // text that is parsed, the same text that execute_read receives.
    auto parsed = cypher::parse_query_cached(scoped.text);
    if (!parsed.ok()) {
      failure = std::move(parsed).error();
    } else if (cypher::query_writes(*parsed)) {
      // A stored query that writes is only marked here and never executed; the answer is built
      // after the lock is released.
      writes = true;
    } else {
      const DirGraph& graph = **served.graph;
      cypher::exec::DirGraphQuery views(graph);
      auto result = cypher::exec::execute_read(views.query(), scoped.text, options);
      if (!result.ok()) {
        failure = std::move(result).error();
      } else {
        columns = result->columns;
        if (result->diagnostics) diagnostics = cli::diagnostics_to_json(*result->diagnostics);
        if (result->lazy_rows && result->lazy_rows->size() > kRecipeRowLimit) {
          // The empty rows serve only to carry the count to the limit check below, which returns
          // before they could be put into a result.
          rows.resize(result->lazy_rows->size());  // counted, never converted
        } else if (auto evaluated = eager_rows(*result, graph); !evaluated.ok()) {
          failure = std::move(evaluated).error();
        } else {
          rows = std::move(*evaluated);
        }
      }
    }
  }
  if (writes) {
    Json details = identity;
    // Reported as a query failure with a cause made here, since no engine error exists for a query
    // that was never run.
    details["cause"] = failure_cause("invalid_argument", "InvalidArgument", "stored recipe query is not read-only");
    return echo({"query_failed", "Recipe query execution failed.", details, {}, {}});
  }
  if (failure) {
    const auto [category, code] = classify(*failure);
    std::optional<std::pair<std::uint64_t, std::uint64_t>> position;
    // A syntax error gives a position only if both line and column are known; half a position is
    // dropped. An execution error passes on its own position, which may be unset.
    if (const auto* syntax = failure->as<GraphError::CypherSyntax>(); syntax && syntax->line && syntax->col) {
      position = {{*syntax->line, *syntax->col}};
    } else if (const auto* execution = failure->as<GraphError::CypherExecution>()) {
      position = execution->position;
    }
    Json details = identity;
    details["cause"] = failure_cause(category, code, failure->to_string(), position);
    return echo({"query_failed", "Recipe query execution failed.", details, {}, {}});
  }
  // Exactly kRecipeRowLimit rows are accepted, and one more refuses the whole result. Nothing is
  // cut off silently: the caller gets the limit and the observed count instead of a partial
  // answer.
  if (rows.size() > kRecipeRowLimit) {
    Json details = identity;
    details["limit"] = kRecipeRowLimit;
    details["observed_count"] = rows.size();
    return echo({"result_limit_exceeded",
                 fmt::format("Recipe query returned {} rows, exceeding the {}-row MCP payload limit.", rows.size(),
                             kRecipeRowLimit),
                 details,
                 {},
                 {}});
  }
  Json result = {{"columns", columns}, {"row_count", rows.size()}};
  Json out_rows = Json::array();
  // Each row becomes a plain array whose cells follow the order of "columns", so position is the
  // only link between a cell and its column name.
  for (const auto& row : rows) {
    Json cells = Json::array();
    for (const Value& v : row) cells.push_back(value_to_json(v));
    out_rows.push_back(std::move(cells));
  }
  result["rows"] = std::move(out_rows);
  if (diagnostics) result["diagnostics"] = std::move(*diagnostics);
  Json success = {{"recipe", args.recipe}, {"query", args.query}, {"result", std::move(result)}};
  if (args.include_cypher) {
    // This is the text that actually ran, including the effect of valid_at, and not the stored
    // one. The parameters next to it include the defaults that were filled in.
    success["cypher"] = scoped.text;
    success["parameters"] = args.variables;
  }
  return success_result(std::move(success));
}

// Describes the valid_at property that registration adds to tools bound to one query.
// run_args_schema words the same rules for the general tool, so a change of behaviour must be
// written in both places.
constexpr const char* kValidAtText =
    "Run the query as of this date — an ISO date (\"2020-06-30\") or datetime (\"2020-06-30T12:00:00\") — or pass "
    "\"all\" to read every version. Same as writing the prefix FOR VALID_TIME AS OF date('2020-06-30') or FOR "
    "VALID_TIME ALL before the stored query. Without it a graph with validity declarations answers as of the "
    "server's default (today unless --valid-time-default says otherwise); a date needs a validity declaration "
    "(db.temporal.declarations()), \"all\" does not.";

// Null is allowed for recipe because read_list_args treats it like a missing field.
Json list_args_schema() {
  return {{"$schema", kDraft},
          {"type", "object"},
          {"properties",
           {{"recipe",
             {{"type", {"string", "null"}},
              {"description", "Optional recipe name. Omit for compact catalog summaries."}}}}},
          {"additionalProperties", false}};
}

// The properties here are the fields that read_run_args accepts; a field added to one must be
// added to the other. Registration later puts the catalogue's names into this schema as enums and
// replaces the description of variables.
Json run_args_schema() {
  return {{"$schema", kDraft},
          {"type", "object"},
          {"properties",
           {{"recipe", {{"type", "string"}}},
            {"query", {{"type", "string"}}},
            {"variables",
             {{"type", "object"},
              {"additionalProperties", true},
              {"description",
               "Required even for parameter-free operations (pass `{}`). This keeps a\nmissing field "
               "distinguishable from an explicitly empty binding map."}}},
            {"include_cypher",
             {{"type", "boolean"},
              {"default", false},
              {"description",
               "Include the stored parameterized Cypher and separate parameters map for\naudit. Both fields are "
               "omitted when this is false."}}},
            {"valid_at",
             {{"type", {"string", "null"}},
              {"description",
               "Run the query as of this date — an ISO date (`\"2020-06-30\"`) or\ndatetime "
               "(`\"2020-06-30T12:00:00\"`) — or pass `\"all\"` to read every\nversion. Same as writing the prefix "
               "`FOR VALID_TIME AS OF\ndate('2020-06-30')` or `FOR VALID_TIME ALL` before the stored query.\nWithout "
               "it a graph with validity declarations answers as of the\nserver's default (today unless "
               "`--valid-time-default` says otherwise);\na date needs a validity declaration "
               "(`db.temporal.declarations()`),\n`\"all\"` does not."}}}}},
          {"required", {"recipe", "query", "variables"}},
          {"additionalProperties", false}};
}

// The schema forms of the result records: every record and enumeration once
// under "$defs", referred to by name; optional fields admit null.
Json text_schema() { return {{"type", "string"}}; }
Json texts_schema() { return {{"items", text_schema()}, {"type", "array"}}; }
Json count_schema() { return {{"format", "uint"}, {"minimum", 0}, {"type", "integer"}}; }
Json count32_schema() { return {{"format", "uint32"}, {"minimum", 0}, {"type", "integer"}}; }
Json ref_schema(const std::string& name) { return {{"$ref", "#/$defs/" + name}}; }
// The required argument must be a JSON array, and a braced list of strings such as {"reason"}
// becomes one. The records are left open, without additionalProperties false, so an extra field in
// an answer does not break the schema.
Json record_schema(Json properties, Json required) {
  return {{"properties", std::move(properties)}, {"required", std::move(required)}, {"type", "object"}};
}
// The optional forms admit null, although the code here leaves such a key out when it has no
// value.
Json optional_text_schema() { return {{"type", {"string", "null"}}}; }
Json optional_map_schema() { return {{"additionalProperties", true}, {"type", {"object", "null"}}}; }

// The error envelope and every record it reaches.
void add_envelope_definitions(Json& defs) {
  // The list matches the codes used by the envelope helpers and run_core. A new code has to be
  // added here, and its details record has to be added to the union below.
  defs["RecipeErrorCode"] = {{"enum",
                              {"invalid_request", "unknown_recipe", "unknown_query", "invalid_variables",
                               "no_active_graph", "stale_graph", "query_failed", "result_limit_exceeded"}},
                             {"type", "string"}};
  Json details = ref_schema("RecipeErrorDetails");
  details["description"] =
      "The details record of the code. It is held behind an owning pointer so\nthe envelope stays small; that "
      "changes neither the emitted JSON\nnor this schema.";
  defs["RecipeErrorEnvelope"] = record_schema({{"code", ref_schema("RecipeErrorCode")},
                                               {"message", text_schema()},
                                               {"details", std::move(details)},
                                               {"cypher", optional_text_schema()},
                                               {"parameters", optional_map_schema()}},
                                              {"code", "message", "details"});
  // The union carries no tag inside the details themselves; the envelope's code tells a reader
  // which record to expect. QueryIdentityDetails, with only recipe and query, is the shape sent
  // for no_active_graph.
  const char* const records[] = {"InvalidRequestDetails",   "UnknownRecipeDetails",      "UnknownQueryDetails",
                                 "InvalidVariablesDetails", "QueryIdentityDetails",      "StaleGraphDetails",
                                 "QueryFailedDetails",      "ResultLimitExceededDetails"};
  Json any_of = Json::array();
  for (const char* name : records) any_of.push_back(ref_schema(name));
  defs["RecipeErrorDetails"] = {{"anyOf", std::move(any_of)}};
  defs["InvalidRequestDetails"] = record_schema({{"reason", text_schema()}}, {"reason"});
  defs["UnknownRecipeDetails"] = record_schema({{"recipe", text_schema()}}, {"recipe"});
  // The counterpart of the identity object in run_core. Records that carry more fields copy it and
  // add to the copy.
  const Json identity = {{"recipe", text_schema()}, {"query", text_schema()}};
  defs["UnknownQueryDetails"] = record_schema(identity, {"recipe", "query"});
  defs["QueryIdentityDetails"] = record_schema(identity, {"recipe", "query"});
  Json variables = identity;
  variables["missing"] = texts_schema();
  variables["unknown"] = texts_schema();
  variables["issues"] = {{"items", ref_schema("VariableIssueDetail")}, {"type", "array"}};
  defs["InvalidVariablesDetails"] = record_schema(variables, {"recipe", "query", "missing", "unknown", "issues"});
  defs["VariableIssueDetail"] =
      record_schema({{"path", text_schema()}, {"category", text_schema()}, {"message", text_schema()}},
                    {"path", "category", "message"});
  // These fields follow the stale_graph answer in run_core one for one, and all of them are
  // required because that branch sets each of them.
  Json stale = identity;
  for (const char* name : {"reason", "failure_message", "failed_at", "recovery"}) stale[name] = text_schema();
  stale["consecutive_failures"] = count32_schema();
  stale["retry_limit"] = count32_schema();
  defs["StaleGraphDetails"] = record_schema(stale, {"recipe", "query", "reason", "failure_message", "failed_at",
                                                    "consecutive_failures", "retry_limit", "recovery"});
  Json failed = identity;
  failed["cause"] = ref_schema("QueryFailureCause");
  defs["QueryFailedDetails"] = record_schema(failed, {"recipe", "query", "cause"});
  Json category = text_schema(), code = text_schema();
  category["description"] = "Stable recipe-level category in snake_case.";
  code["description"] = "Closest stable Tessel taxonomy code.";
  // The position is optional, as failure_cause adds it only when it is known. Line and column,
  // however, are required together.
  defs["QueryFailureCause"] =
      record_schema({{"category", std::move(category)},
                     {"tessel_code", std::move(code)},
                     {"message", text_schema()},
                     {"position", {{"anyOf", {ref_schema("QueryFailurePosition"), {{"type", "null"}}}}}}},
                    {"category", "tessel_code", "message"});
  defs["QueryFailurePosition"] =
      record_schema({{"line", count_schema()}, {"column", count_schema()}}, {"line", "column"});
  Json limit = identity;
  limit["limit"] = count_schema();
  limit["observed_count"] = count_schema();
  defs["ResultLimitExceededDetails"] = record_schema(limit, {"recipe", "query", "limit", "observed_count"});
}

// An output union: the success record or the error envelope, untagged.
Json output_schema(const std::string& success_name, Json defs) {
  add_envelope_definitions(defs);
  return {{"$defs", std::move(defs)},
          {"$schema", kDraft},
          {"anyOf", {ref_schema(success_name), ref_schema("RecipeErrorEnvelope")}}};
}

Json run_output_schema() {
  Json defs = Json::object();
  // A schema of true accepts anything, which suits cells and diagnostics, whose shape depends on
  // the query.
  defs["RecipeQueryResult"] =
      record_schema({{"diagnostics", true},
                     {"columns", texts_schema()},
                     {"rows", {{"items", {{"items", true}, {"type", "array"}}}, {"type", "array"}}},
                     {"row_count", count_schema()}},
                    {"columns", "rows", "row_count"});
  defs["RunRecipeQuerySuccess"] = record_schema({{"recipe", text_schema()},
                                                 {"query", text_schema()},
                                                 {"result", ref_schema("RecipeQueryResult")},
                                                 {"cypher", optional_text_schema()},
                                                 {"parameters", optional_map_schema()}},
                                                {"recipe", "query", "result"});
  return output_schema("RunRecipeQuerySuccess", std::move(defs));
}

// "queries" is not required, since it is sent only when a single recipe was asked for.
Json list_output_schema() {
  Json defs = Json::object();
  defs["RecipeQuerySummary"] =
      record_schema({{"name", text_schema()}, {"description", text_schema()}, {"parameters", true}},
                    {"name", "description", "parameters"});
  defs["RecipeSummary"] =
      record_schema({{"name", text_schema()},
                     {"description", text_schema()},
                     {"query_count", count_schema()},
                     {"queries", {{"items", ref_schema("RecipeQuerySummary")}, {"type", {"array", "null"}}}}},
                    {"name", "description", "query_count"});
  defs["ListRecipeQueriesSuccess"] =
      record_schema({{"recipes", {{"items", ref_schema("RecipeSummary")}, {"type", "array"}}}}, {"recipes"});
  return output_schema("ListRecipeQueriesSuccess", std::move(defs));
}

// Shared by all tools registered here. The read-only hint holds because run_core refuses a stored
// query that writes before executing it.
Json read_only_annotations() {
  return {{"readOnlyHint", true}, {"destructiveHint", false}, {"idempotentHint", true}, {"openWorldHint", false}};
}

}  // namespace

Json list_recipe_queries_result(const RecipeCatalogue& catalog, const Json& arguments) {
  auto wanted = read_list_args(arguments);
  if (!wanted.ok()) return envelope_result(invalid_request(wanted.message()));
  // Both forms give the number of queries; only the detailed form adds descriptions and parameter
  // schemas, which keeps the list of all recipes short.
  auto summary = [](const RecipeEntry& recipe, bool detailed) {
    Json s = {{"name", recipe.name}, {"description", recipe.description}, {"query_count", recipe.queries.size()}};
    if (detailed) {
      Json queries = Json::array();
      for (const auto& [name, query] : recipe.queries) {
        queries.push_back({{"name", name}, {"description", query.description}, {"parameters", query.parameters}});
      }
      s["queries"] = std::move(queries);
    }
    return s;
  };
  Json recipes = Json::array();
  // Without a name, each recipe gets a short summary. With one, the list holds that single recipe
  // in detail, so the result has the same outer shape in both cases.
  if (!*wanted) {
    for (const auto& entry : catalog) recipes.push_back(summary(entry.second, false));
  } else {
    const auto it = catalog.find(**wanted);
    if (it == catalog.end()) return envelope_result(unknown_recipe(**wanted));
    recipes.push_back(summary(it->second, true));
  }
  return success_result({{"recipes", std::move(recipes)}});
}

// Malformed arguments are answered before any catalogue lookup, so such an answer never includes
// Cypher, even if include_cypher was set.
Json run_recipe_query_result(ServedGraph& served, const GraphToolSettings& settings, const RecipeCatalogue& catalog,
                             const Json& arguments) {
  auto args = read_run_args(arguments);
  if (!args.ok()) return envelope_result(invalid_request(args.message()));
  return run_core(served, settings, catalog, std::move(*args));
}

// Returns the number of tools added, or an error text. All the checks that can fail come before
// the first add_tool call, so a refused registration leaves none of these tools on the server.
// That order must be kept when a check is added.
MessageOr<std::size_t> register_recipe_query_tools(const rivet::RivetServer& server,
                                                   std::shared_ptr<ServedGraph> served,
                                                   std::shared_ptr<const GraphToolSettings> settings,
                                                   std::shared_ptr<const RecipeCatalogue> catalog,
                                                   const RecipeToolOptions& options) {
  // An empty catalogue registers nothing, not even the two fixed tools.
  if (catalog->empty()) return std::size_t{0};
  struct NamedTool {
    std::string tool, recipe, query, description;
    Json parameters;
  };
  std::vector<NamedTool> named;
  if (options.recipe_tools) {
    // Clashes between two queries are looked for first, because the router cannot show them:
    // neither tool has been added yet.
    if (auto conflict = check_tool_name_conflicts(*catalog)) return fail_text(*conflict);
    for (const auto& [recipe_name, recipe] : *catalog) {
      for (const auto& [query_name, query] : recipe.queries) {
        // Queries without a tool name are skipped here and stay reachable through
        // run_recipe_query.
        if (query.tool) named.push_back({*query.tool, recipe_name, query_name, query.description, query.parameters});
      }
    }
  }
  const auto router = server.tool_router();
  std::vector<std::string> taken;
  // Both names are collected before failing, so one message reports both when both are taken.
  for (const char* fixed : {"list_recipe_queries", "run_recipe_query"}) {
    if (router->find(fixed)) taken.push_back(fixed);
  }
  if (!taken.empty()) {
    std::string names;
    for (const auto& n : taken) names += (names.empty() ? "" : ", ") + n;
    return fail_text("Cypher recipe routes conflict with already-registered tool(s): " + names);
  }
  for (const NamedTool& entry : named) {
    std::optional<std::string> owner;
    // The fixed names need their own test, since these two routes are added further down and the
    // router does not know them yet.
    if (entry.tool == "run_recipe_query" || entry.tool == "list_recipe_queries") {
      owner = "the recipe catalogue's own fixed route";
    } else if (router->find(entry.tool)) {
      // Looked up only to word the message: the registration fails in either case, but the reader
      // learns where the name is in use.
      const bool manifest_tool = std::find(options.manifest_tool_names.begin(), options.manifest_tool_names.end(),
                                           entry.tool) != options.manifest_tool_names.end();
      owner = manifest_tool ? "a manifest `tools:` entry"
                            : "an already-registered tool — a built-in or a downstream domain tool";
    }
    if (owner) {
      return fail_text("recipe query " + entry.recipe + "." + entry.query + " asks to be served as tool " +
                       quoted_name(entry.tool) + ", a name already owned by " + *owner +
                       ": rename the query's `tool:`, or drop it and reach the query through run_recipe_query");
    }
  }

  for (const NamedTool& entry : named) {
    Json schema = entry.parameters.empty() ? Json{{"type", "object"}} : entry.parameters;
    // Records whether valid_at is an addition of ours or a variable that the query declares
    // itself. In the second case the handler must leave it among the variables, as it belongs to
    // the query.
    bool valid_at_added = false;
    if (!schema.contains("properties")) schema["properties"] = Json::object();
    if (schema["properties"].is_object() && !schema["properties"].contains("valid_at")) {
      schema["properties"]["valid_at"] = {{"type", "string"}, {"description", kValidAtText}};
      valid_at_added = true;
    } else if (!entry.parameters.contains("properties")) {
      schema = entry.parameters;
    }
    rivet::ToolRoute route;
    route.definition = {{"name", entry.tool},
                        {"description", entry.description},
                        {"inputSchema", schema},
                        {"outputSchema", run_output_schema()},
                        {"annotations", read_only_annotations()}};
    route.arguments_are_parameters = true;
    // The shared pointers and names are captured by value, because the handler is called long
    // after this function and its list of named tools are gone.
    route.handler = [served, settings, catalog, recipe = entry.recipe, query = entry.query, valid_at_added](
                        const std::string&, Json arguments, const rivet::RequestContext&) -> RpcAnswer {
      RunArgs args;
      args.recipe = recipe;
      args.query = query;
      // The arguments are themselves the variables, with no wrapper around them. Anything that is
      // not an object counts as no variables, and required ones are then reported as missing by
      // run_core.
      args.variables = arguments.is_object() ? arguments : Json::object();
      if (valid_at_added) {
        // An added valid_at must leave the variables before validation, or a closed schema would
        // reject it as unknown. For example, {"region":"EU","valid_at":"2020-06-30"} becomes the
        // variables {"region":"EU"} and a separate date. Null is removed as not given. A value of
        // another type stays where it is and is judged with the variables.
        if (auto it = args.variables.find("valid_at"); it != args.variables.end()) {
          if (it->is_string()) {
            args.valid_at = it->get<std::string>();
            args.variables.erase(it);
          } else if (it->is_null()) {
            args.variables.erase(it);
          }
        }
      }
      // Goes straight to run_core, as there are no outer fields to read. include_cypher keeps its
      // false default, so these tools do not echo the Cypher.
      return RpcAnswer::ok(run_core(*served, *settings, *catalog, std::move(args)));
    };
    server.add_tool(std::move(route));
    attach_raw_query_route(server, entry.tool, {"params", "arguments"});
  }

  // The catalogue block of run_recipe_query's description, within its budget.
  std::string block =
      render_recipe_catalogue(*catalog, "Catalogue — call with `recipe` and `query` from this list:", false, 0);
  // Tells users of list_recipe_queries how much the other tool's description already contains.
  // Each branch below that changes the block must change this sentence too, or the two
  // descriptions would contradict each other.
  std::string mode_sentence =
      "The routing is already in run_recipe_query's description; call this only for a recipe not listed there.";
  // The catalogue text has three forms, tried from the richest down: full, shortened descriptions,
  // names only. Sizes are counted in bytes, so a dash or an ellipsis weighs more than one.
  if (block.size() > options.block_budget) {
    const std::string header =
        "Catalogue — call with `recipe` and `query` from this list; descriptions are shortened, see "
        "list_recipe_queries for the full text:";
    // Rendered with no descriptions at all, the smallest text of the shortened form. If even this
    // is too large, no description length can fit, and only the names are listed.
    block = render_recipe_catalogue(*catalog, header, true, 0);
    if (block.size() > options.block_budget) {
      std::string names;
      for (const auto& n : recipe_query_names(*catalog)) names += (names.empty() ? "" : ", ") + n;
      block = "Catalogue — see list_recipe_queries for parameters:\n" + names;
      mode_sentence =
          "run_recipe_query's description lists the `recipe.query` names only; call this for their descriptions and "
          "parameter schemas.";
    } else {
      // Searches for the largest description length that still fits. The value lo always fits,
      // since 0 was tested above, and lengths above hi are ruled out. With hi 10 and 6 as the
      // largest fit, it tries 5, 8, 6 and 7 and ends at 6.
      std::uint64_t lo = 0, hi = options.description_budget;
      while (lo < hi) {
        // Rounds up so that the range shrinks at each step: with lo 4 and hi 5 this gives 5.
        // Rounding down would give 4 again, and the loop would not end when 4 fits.
        const std::uint64_t mid = lo + (hi - lo + 1) / 2;
        if (render_recipe_catalogue(*catalog, header, true, mid).size() <= options.block_budget) {
          lo = mid;
        } else {
          hi = mid - 1;
        }
      }
      // Rendered once more, because the search keeps only the length and its last attempt may have
      // been one that was too large.
      block = render_recipe_catalogue(*catalog, header, true, lo);
      mode_sentence =
          "run_recipe_query's description carries every query's name and parameters, with descriptions shortened to "
          "fit; call this for the full description of a query before using it.";
    }
  }

  rivet::ToolRoute list;
  list.definition = {{"name", "list_recipe_queries"},
                     {"description",
                      "List the boot-validated Cypher recipe catalog. Omit `recipe` for compact recipe summaries; "
                      "provide it to inspect that recipe's named queries and parameter schemas. " +
                          mode_sentence},
                     {"inputSchema", list_args_schema()},
                     {"outputSchema", list_output_schema()},
                     {"annotations", read_only_annotations()}};
  // Captures only the catalogue, so listing works even while no graph is loaded.
  list.handler = [catalog](const std::string&, Json arguments, const rivet::RequestContext&) -> RpcAnswer {
    return RpcAnswer::ok(list_recipe_queries_result(*catalog, arguments));
  };
  server.add_tool(std::move(list));

  Json run_schema = run_args_schema();
  Json recipe_names = Json::array(), query_names = Json::array();
  for (const auto& [recipe_name, recipe] : *catalog) {
    recipe_names.push_back(recipe_name);
    for (const auto& entry : recipe.queries) {
      // The enum is one flat list for all recipes, so a name used in several of them is added
      // once. The schema cannot say which query belongs to which recipe; a wrong pair passes it
      // and is answered by run_core with unknown_query.
      if (std::find(query_names.begin(), query_names.end(), entry.first) == query_names.end()) {
        query_names.push_back(entry.first);
      }
    }
  }
  run_schema["properties"]["recipe"]["enum"] = recipe_names;
  run_schema["properties"]["query"]["enum"] = query_names;
  // Replaces the general text, because the names of the variables can be found in the catalogue
  // block of this tool's own description.
  run_schema["properties"]["variables"]["description"] =
      "Variables for the chosen query, as named in the catalogue block in this tool's description. Required even "
      "for a parameter-free query (pass `{}`).";
  rivet::ToolRoute run;
  run.definition = {{"name", "run_recipe_query"},
                    {"description",
                     "Run one exact, boot-validated, read-only Cypher recipe query with strictly validated variables. "
                     "Returns all rows up to the MCP payload limit or a structured error; use cypher_query for "
                     "unmatched or broader questions.\n\n" +
                         block},
                    {"inputSchema", run_schema},
                    {"outputSchema", run_output_schema()},
                    {"annotations", read_only_annotations()}};
  run.handler = [served, settings, catalog](const std::string&, Json arguments,
                                            const rivet::RequestContext&) -> RpcAnswer {
    return RpcAnswer::ok(run_recipe_query_result(*served, *settings, *catalog, arguments));
  };
  server.add_tool(std::move(run));
  attach_raw_query_route(server, "run_recipe_query", {"params", "arguments", "variables"});
  // The 2 stands for the fixed tools, list_recipe_queries and run_recipe_query; the raw query
  // routes are not counted.
  return named.size() + 2;
}

}  // namespace tessel::mcp
