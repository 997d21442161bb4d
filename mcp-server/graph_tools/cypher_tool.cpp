/*
 * Builds the definition and the handler of the `cypher_query` tool. A call runs through fixed
 * stages: arguments are decoded, typed parameters are read, `valid_at` is turned into a statement
 * prefix, the served graph is refreshed, and the statement is parsed to tell reads from writes. A
 * read-only server refuses writes, while a writable one narrows the write scope and takes the
 * lease of a file-bound graph before it executes. Execution, row evaluation and the footer happen
 * under the served graph's mutex, and the answer is put together after its release. Failures come
 * back as tool results, not as RPC errors.
 */
#include "mcp-server/graph_tools/cypher_tool.h"

#include "mcp-server/embedder/lazy_embedder.h"

#include <cctype>
#include <utility>

#include "datatypes/date.h"
#include "datatypes/typed_json.h"
#include "graph/languages/cypher/executor/pipeline/dir_graph_view.h"
#include "graph/languages/cypher/executor/pipeline/mutable_entry.h"
#include "graph/languages/cypher/executor/pipeline/query_entry.h"
#include "graph/languages/cypher/executor/pipeline/result_rows.h"
#include "graph/languages/cypher/planner/parse_cache.h"
#include "graph/languages/cypher/planner/query_inspection.h"
#include "mcp-server/csv_side_server/csv_side_server.h"
#include "mcp-server/graph_tools/arg_reading.h"
#include "mcp-server/graph_tools/cypher_result.h"
#include "mcp-server/graph_tools/result_texts.h"
#include "rivet/server/arg_schema.h"

namespace tessel::mcp {

using rivet::Json;
using rivet::RpcAnswer;

namespace {

// Shown by a read-only server without a running CSV side server. The 15 and 200 in the text repeat
// kPreviewRows and kInlineCsvRows, so a change to either constant has to be carried over here and
// into the other descriptions.
constexpr std::string_view kReadOnlyDescription =
    "Query, explore, and understand the active knowledge graph with Cypher — the primary tool for structural "
    "questions: how things relate, where an entity/function/type is defined, what references or calls what, "
    "counts, and multi-hop paths (for code graphs: call graphs, definitions, imports — navigate the codebase "
    "structure). Pass params={...} to bind $placeholders — both `{prop: $p}` inside a pattern and `WHERE x.prop = "
    "$p` read from it, and a $name with no value is an error rather than an empty result. Returns up to 15 rows "
    "inline; append FORMAT CSV for a CSV body capped at 200 rows, with a notice naming the true total — narrow the "
    "query to fit, or ask the operator to enable extensions.csv_http_server for a fetch URL carrying the complete "
    "result.";

// Replaces the text above when the CSV side server is running: it promises a fetch URL for the
// whole result instead of a body capped at 200 rows.
constexpr std::string_view kReadOnlyCsvServerDescription =
    "Query, explore, and understand the active knowledge graph with Cypher — the primary tool for structural "
    "questions: how things relate, where an entity/function/type is defined, what references or calls what, "
    "counts, and multi-hop paths (for code graphs: call graphs, definitions, imports — navigate the codebase "
    "structure). Pass params={...} to bind $placeholders — both `{prop: $p}` inside a pattern and `WHERE x.prop = "
    "$p` read from it, and a $name with no value is an error rather than an empty result. Returns up to 15 rows "
    "inline; append FORMAT CSV for a CSV body — this server has csv_http_server enabled, so the full result is "
    "written to its directory and returned as a fetch URL.";

// Shown by a write-enabled server whatever the state of the CSV side server, because the route
// tests `writable` first.
constexpr std::string_view kWritableDescription =
    "Query, explore, and understand the active knowledge graph with Cypher, and modify it — reads AND mutations "
    "are accepted; this is a write-enabled graph. The primary tool for structural questions: how things relate, "
    "where an entity/function/type is defined, what references or calls what, counts, and multi-hop paths (for "
    "code graphs: call graphs, definitions, imports — navigate the codebase structure). Pass write_scope=[...] to "
    "restrict mutations to those node types: every node write (CREATE, INSERT, MERGE, SET, REMOVE, DELETE, "
    "NODETACH DELETE, DETACH DELETE, and node-type DDL) is judged by the node's stored type, and a relationship "
    "write (edge CREATE/INSERT, DELETE r, SET r.p, REMOVE r.p) needs at least one endpoint's type in the list. Pass "
    "params={...} to bind $placeholders — both `{prop: $p}` inside a pattern and `WHERE x.prop = $p` read from it, "
    "and a $name with no value is an error rather than an empty result. Mutations are in-memory; call save_graph "
    "to persist. Returns up to 15 rows inline; append FORMAT CSV for a CSV body capped at 200 rows with a notice "
    "naming the true total — narrow the query to fit.";

// Becomes the failure text when a statement that parses as a write reaches a read-only server. It
// does not begin with "Cypher ", so normalise_cypher_error puts a prefix on it and the client
// reads "Cypher error: mutation Cypher (CREATE/SET/...".
constexpr std::string_view kMutationRefusal =
    "mutation Cypher (CREATE/SET/DELETE/REMOVE/MERGE, and schema DDL such as CREATE INDEX / DROP INDEX / CREATE "
    "CONSTRAINT / DROP CONSTRAINT) is not allowed through the MCP cypher_query tool. This server is read-only: an "
    "operator enables writes with the --writable flag or extensions.writable: true in the manifest "
    "(builtins.save_graph alone does not), and until then graph edits go through the tessel CLI. SHOW INDEXES and "
    "SHOW CONSTRAINTS are reads and are accepted.";

constexpr std::string_view kQueryDescription = "Cypher query string. Append `FORMAT CSV` for CSV-encoded output.";
constexpr std::string_view kParamsDescription =
    "Values for the `$name` placeholders in `query`, as a JSON object —\n`{\"flag\": \"NO\", \"min\": 3}`. Both "
    "spellings bind from here: the inline\nproperty map (`MATCH (v:Vessel {flag: $flag})`) and the `WHERE` "
    "clause\n(`WHERE v.flag = $flag`). A parameter named in the query but absent\nhere is an error, never an empty "
    "result. Accepts strings, numbers,\nbooleans, null, and arrays/objects of those; a value is bound as data,\nso "
    "it can never be read as Cypher syntax.";
// The default named here is applied by query_options from kDefaultQueryTimeoutMs; the text and the
// constant have to change together.
constexpr std::string_view kTimeoutDescription =
    "Deadline for this query, in milliseconds. Omit for the server default\nof 180000 (three minutes); pass `0` to "
    "run without a deadline. The\ndefault exists because a tool call has no cancel channel and one\nrunaway read "
    "blocks every later call on this server, so a query that\nneeds longer must say so explicitly.";
// The two prefixes quoted here are the ones apply_valid_at writes, so the wording has to follow
// that function.
constexpr std::string_view kValidAtDescription =
    "Run the query as of this date — an ISO date (`\"2020-06-30\"`) or\ndatetime (`\"2020-06-30T12:00:00\"`) — or "
    "pass `\"all\"` to read every\nversion. Same as writing the prefix `FOR VALID_TIME AS OF\ndate('2020-06-30')` or "
    "`FOR VALID_TIME ALL` before the query. Without\nit a graph with validity declarations answers as of the "
    "server's\ndefault (today unless `--valid-time-default` says otherwise); a date\nneeds a validity declaration "
    "(`db.temporal.declarations()`), `\"all\"`\ndoes not.";
// Offered only in the writable schema. The intersection it describes is computed by
// effective_write_scope, which also words the refusal when nothing is left.
constexpr std::string_view kWriteScopeDescription =
    "Role-scoped write whitelist (write-enabled servers only) — so an agent\ncan plan in its own types "
    "(`[\"Plan\",\"Task\"]`) without touching\nresearch-owned ones. When set, every **node** write (`CREATE`, "
    "`MERGE`,\n`SET`, `REMOVE`, `DELETE`, `DETACH DELETE`, node-type index/constraint\nDDL) is judged by the node's "
    "*stored* type — a pattern label cannot\nwiden the scope — and a **relationship** write (edge `CREATE`,\n"
    "`DELETE r`, `SET r.p`, `REMOVE r.p`) is allowed only when at least one\nendpoint's stored type is in the list. "
    "Deleting a node in scope removes\nits relationships whatever they point at. An empty list denies every\n"
    "mutation. Ignored on read-only servers. When the server's operator has\npinned a write scope (`--write-scope` "
    "/ `extensions.write_scope`), this\nlist is **intersected** with it: it can narrow the pinned scope, never\n"
    "widen it, and omitting it leaves the pinned scope in force.";
constexpr std::string_view kGitShaDescription =
    "Freshness provenance for this write (write-enabled servers only): the git\ncommit SHA the agent is working "
    "against, stamped as `updated_at`'s\ncompanion on writes to `auto_timestamp` node/edge types — so a node "
    "can\nrecord \"describes the code as of sha X\". Optional; ignored on reads.";
constexpr std::string_view kModifiedByDescription =
    "Optional actor id stamped alongside `git_sha` (e.g. the agent/session\nname). Same gating as `git_sha`.";

// The decoded call. An optional without a value means the argument was missing or JSON null, and
// the later steps rely on telling that apart from a given value.
struct CypherArgs {
  std::string query;
  Json params;  // object or null
  // No value selects the server default, while an explicit 0 is kept as 0 and asks for no
  // deadline.
  std::optional<std::uint64_t> timeout_ms;
  std::optional<std::string> valid_at;
  // No value means the caller asked for no restriction; an empty list is a real request that
  // permits no write. Collapsing the two would turn a denial into full access.
  std::optional<std::vector<std::string>> write_scope;
  std::optional<std::string> git_sha;
  std::optional<std::string> modified_by;
};

// Decodes the arguments; the decoder's message on failure.
std::variant<CypherArgs, std::string> decode_cypher_args(const Json& arguments, bool writable) {
  CypherArgs args;
  // Null arguments are treated like an empty object, so such a call fails below with "missing
  // field `query`" and not with a type error.
  if (!arguments.is_null() && !arguments.is_object())
    return "invalid type: " + json_value_kind(arguments) + ", expected a map";
  // The conditional yields a temporary in both cases, and binding it to a const reference keeps it
  // alive until the function returns. The iterators taken from it below stay valid for that
  // reason.
  const Json& a = arguments.is_object() ? arguments : Json::object();
  // Returns an error message, or nothing when the field is acceptable. A missing or null field
  // counts as acceptable and leaves `out` untouched.
  auto text_field = [&](const char* name, std::optional<std::string>& out) -> std::optional<std::string> {
    auto it = a.find(name);
    if (it == a.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) return "invalid type: " + json_value_kind(*it) + ", expected a string";
    out = it->get<std::string>();
    return std::nullopt;
  };
  auto q = a.find("query");
  if (q == a.end() || q->is_null()) return std::string("missing field `query`");
  if (!q->is_string()) return "invalid type: " + json_value_kind(*q) + ", expected a string";
  args.query = q->get<std::string>();
  if (auto p = a.find("params"); p != a.end() && !p->is_null()) {
    if (!p->is_object()) return "invalid type: " + json_value_kind(*p) + ", expected a map";
    args.params = *p;
  }
  if (auto t = a.find("timeout_ms"); t != a.end() && !t->is_null()) {
    // Accepts whole numbers from zero up, whether the JSON value is held as signed or unsigned.
    // For example 0 and 5000 pass, while -5, 1.5 and "5000" are answered with the "expected u64"
    // message.
    if (t->is_number_unsigned() || (t->is_number_integer() && t->get<std::int64_t>() >= 0)) {
      args.timeout_ms = t->get<std::uint64_t>();
    } else {
      return "invalid value: " + json_value_kind(*t) + ", expected u64";
    }
  }
  if (auto err = text_field("valid_at", args.valid_at)) return *err;
  // A read-only server does not look at the write arguments, so even a wrongly typed `write_scope`
  // is ignored there instead of failing the call.
  if (writable) {
    if (auto w = a.find("write_scope"); w != a.end() && !w->is_null()) {
      if (!w->is_array()) return "invalid type: " + json_value_kind(*w) + ", expected a sequence";
      std::vector<std::string> scope;
      for (const Json& e : *w) {
        if (!e.is_string()) return "invalid type: " + json_value_kind(e) + ", expected a string";
        scope.push_back(e.get<std::string>());
      }
      // Assigned even when the list is empty, which keeps an empty request distinct from an
      // omitted one.
      args.write_scope = std::move(scope);
    }
    if (auto err = text_field("git_sha", args.git_sha)) return *err;
    if (auto err = text_field("modified_by", args.modified_by)) return *err;
  }
  return args;
}

// Declares the arguments that decode_cypher_args reads, with the write arguments present under the
// same `writable` condition. A new argument has to be added in both places, or clients will be
// offered something the decoder ignores.
Json cypher_input_schema(bool writable) {
  rivet::ArgSchema schema(writable ? "CypherArgs" : "ReadCypherArgs");
  schema.field("query", rivet::FieldType::Text, kQueryDescription, true)
      .field("params", rivet::FieldType::OptionalObject, kParamsDescription)
      .field("timeout_ms", rivet::FieldType::OptionalUint64, kTimeoutDescription)
      .field("valid_at", rivet::FieldType::OptionalText, kValidAtDescription);
  if (writable) {
    schema.field("write_scope", rivet::FieldType::OptionalTextList, kWriteScopeDescription)
        .field("git_sha", rivet::FieldType::OptionalText, kGitShaDescription)
        .field("modified_by", rivet::FieldType::OptionalText, kModifiedByDescription);
  }
  Json out = schema.build();
  out.erase("title");  // the cached input form carries no title
  return out;
}

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) out += (out.empty() ? "" : ", ") + s;
  return out;
}

// Appends the operator's pinned scope to the tool description, so a client learns the limit before
// it tries a write. Without a pin the base text is returned unchanged; an empty pin is spelled out
// as permitting no writes, since "[]" could be read as no limit. A pin of Plan and Task appears as
// "[Plan, Task]".
std::string describe_pinned(const GraphToolSettings& settings, std::string_view base) {
  std::string description(base);
  if (!settings.pinned_write_scope) return description;
  const auto& pin = *settings.pinned_write_scope;
  const std::string scope =
      pin.empty() ? std::string("an empty list — this server permits NO writes at all") : "[" + join(pin) + "]";
  return description + " This server's operator has pinned write_scope to " + scope +
         ": a write_scope you pass is intersected with it and can only narrow it, omitting write_scope leaves the "
         "pinned scope in force, and a write with nothing left in scope is refused.";
}

// The refusal of a write whose writer lease could not be had.
std::string lease_refusal_text(const LeaseRefusal& refusal) {
  switch (refusal.kind) {
    case LeaseRefusal::Kind::ChangedOnDisk:
      return "cypher_query refused: " + refusal.message +
             " changed on disk after this server loaded it, so the write would have been applied to a stale graph. "
             "Nothing was changed here. Call reload_graph to serve the current file, then retry the write.";
    case LeaseRefusal::Kind::HeldElsewhere:
      return "cypher_query refused: " + refusal.message +
             " Nothing was changed here, and this graph is still readable — keep querying it. Retry the write once "
             "that server saves and releases the file; this server refreshes automatically on its next call, so you "
             "will be reading what it wrote.";
    case LeaseRefusal::Kind::Io: return "cypher_query error: " + refusal.message;
  }
  // Reached only if `kind` holds a value that none of the cases names; it then reads like an Io
  // refusal.
  return "cypher_query error: " + refusal.message;
}

// Exactly one side is filled once a statement has been handled: `run` on success, otherwise
// `failure`. The handler tests `run` alone to choose the answer, so a new failing path must set
// `failure` and leave `run` empty.
struct RunOutcome {
  std::optional<CypherRun> run;
  std::string failure;
  std::string footer;  // the served graph's footer, taken after the run
};

// Adds the per-call parts to the shared tool options. value_or replaces only a missing timeout, so
// an explicit 0 reaches the deadline computation as 0.
cypher::exec::QueryOptions query_options(const CypherArgs& args, TypedParams params, const rivet::RequestContext& ctx,
                                         const GraphToolSettings& settings) {
  cypher::exec::QueryOptions options =
      tool_query_options(std::move(params), args.timeout_ms.value_or(kDefaultQueryTimeoutMs), settings.load_csv_access);
  // Ties the query to the request's own cancellation state, next to the deadline.
  options.cancel_flag = ctx.cancelled;
  return options;
}

}  // namespace

// Turns a result into plain rows and consumes it in doing so: rows that are already evaluated are
// moved out, leaving `result.rows` no longer usable. Lazy rows are computed over their whole
// range, from 0 to their count, by reading the graph. The caller must therefore pass the graph the
// statement ran on and keep it locked until this returns.
Result<std::vector<std::vector<Value>>> eager_rows(cypher::exec::QueryResult& result, const DirGraph& graph) {
  if (!result.lazy_rows) return std::move(result.rows);
  cypher::exec::DirGraphQuery views(graph);
  return cypher::exec::lazy_range_values(result, views.reader, {graph.instance, graph.version}, 0,
                                         result.lazy_rows->size());
}

// The clock is read once, so the start time and the deadline are measured from the same instant.
// In the handler this happens before the graph lock is taken, so time spent waiting for the lock
// counts against the timeout.
cypher::exec::QueryOptions tool_query_options(TypedParams params, std::uint64_t timeout_ms,
                                              const cypher::exec::CsvImportAccess& load_csv_access) {
  cypher::exec::QueryOptions options;
  options.load_csv_access = load_csv_access;
  options.params = cypher::ParamMap(params.begin(), params.end());
  const auto now = cypher::exec::Clock::now();
  options.start = now;
  options.deadline = cypher::exec::deadline_after(now, timeout_ms);
  return options;
}

// Gives error texts a common opening without doubling it. "Cypher syntax error" stays as it is,
// while "unknown function" becomes "Cypher error: unknown function". The match is case-sensitive
// and includes the space after the word.
std::string normalise_cypher_error(const std::string& text) {
  if (text.size() >= 7 && text.starts_with("Cypher ")) return text;
  return "Cypher error: " + text;
}

// Writes the `valid_at` argument into the statement as a time prefix. With "2020-06-30", the query
// `MATCH (n) RETURN n` becomes `FOR VALID_TIME AS OF date('2020-06-30') MATCH (n) RETURN n`.
// Without the argument the query passes through unchanged. On failure the text is empty and
// `error` is set, so callers must test `error` before using the text.
ScopedQuery apply_valid_at(const std::string& query, const std::optional<std::string>& valid_at) {
  if (!valid_at) return {query, std::nullopt};
  std::string trimmed = *valid_at;
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front()))) trimmed.erase(0, 1);
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) trimmed.pop_back();
  // The lowered copy serves only the comparison with "all", so " ALL " also selects every version.
  std::string lowered = trimmed;
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string prefix;
  if (lowered == "all") {
    prefix = "FOR VALID_TIME ALL";
  } else {
    const std::string& v = *valid_at;
    std::string literal;
    if (parse_date_text(v)) {
      literal = "date('" + v + "')";
    } else if (v.size() > 10 && (v[10] == 'T' || v[10] == ' ') && parse_date_text(v.substr(0, 10))) {
      literal = "datetime('" + v + "')";
    } else {
      return {"", "valid_at: '" + v + "' is not an ISO date (YYYY-MM-DD) or datetime (YYYY-MM-DDTHH:MM:SS)"};
    }
    prefix = "FOR VALID_TIME AS OF " + literal;
  }
  // A statement takes a single time context, so a query that brings its own is refused instead of
  // one silently winning. The check follows the date parsing, which means a malformed date is
  // reported first and this message can quote the finished prefix.
  if (cypher::query_has_for_context(query)) {
    return {"", "the query already has a FOR … context and valid_at= adds another (" + prefix +
                    "); a statement takes one context, so drop one of them"};
  }
  return {prefix + " " + query, std::nullopt};
}

// Combines the operator's pin with the caller's list and returns either a scope or a refusal. With
// a pin of Plan and Task, a request for Task and Person gives Task, a request for Person alone is
// refused, and an omitted request gives the whole pin.
WriteScope effective_write_scope(const std::optional<std::vector<std::string>>& pinned,
                                 const std::optional<std::vector<std::string>>& requested) {
  // Without a pin the request is handed on as it is: no value stays no value, and an empty list
  // stays an empty list for the engine to judge.
  if (!pinned) return {requested, std::nullopt};
  std::vector<std::string> scope;
  if (requested) {
    for (const auto& name : *requested) {
      // Names are compared exactly, including case. The result can hold only pinned names, which
      // is what stops a request from widening the pin.
      if (std::find(pinned->begin(), pinned->end(), name) != pinned->end()) scope.push_back(name);
    }
  } else {
    scope = *pinned;
  }
  if (!scope.empty()) return {scope, std::nullopt};
  // Tested before the request is examined, because under an empty pin the outcome is the same
  // whatever the caller sent.
  if (pinned->empty()) {
    return {std::nullopt,
            "no writes permitted under this server's write scope (empty): the operator pinned an empty write scope, "
            "so every mutation is refused"};
  }
  // At this point the pin has names, and an omitted request would have taken them all over. So the
  // request was given, and it is either empty or has no name in common with the pin.
  const std::string reason = requested && !requested->empty()
                                 ? "the requested write_scope [" + join(*requested) + "] shares no node type with it"
                                 : std::string("the requested write_scope is empty, so it permits nothing");
  return {std::nullopt, "no writes permitted under this server's write scope [" + join(*pinned) + "]: " + reason};
}

// The definition is computed once, when the route is built, from the settings at that moment; the
// handler runs for each call and consults the same settings object.
rivet::ToolRoute cypher_query_route(std::shared_ptr<ServedGraph> served,
                                    std::shared_ptr<const GraphToolSettings> settings) {
  const bool writable = settings->writable;
  rivet::ToolRoute route;
  Json def = Json::object();
  def["name"] = "cypher_query";
  const bool csv_server_running = settings->csv_http && settings->csv_http->kind == CsvHttpStatus::Kind::Running;
  def["description"] = describe_pinned(*settings, writable             ? kWritableDescription
                                                  : csv_server_running ? kReadOnlyCsvServerDescription
                                                                       : kReadOnlyDescription);
  def["inputSchema"] = cypher_input_schema(writable);
  def["outputSchema"] = cypher_output_schema();
  def["annotations"] = {
      {"readOnlyHint", !writable}, {"destructiveHint", writable}, {"idempotentHint", false}, {"openWorldHint", false}};
  route.definition = std::move(def);
  // Both shared pointers are captured by value, so the served graph and the settings live at least
  // as long as the handler.
  route.handler = [served, settings](const std::string&, Json arguments,
                                     const rivet::RequestContext& ctx) -> RpcAnswer {
    // Arguments, parameters and `valid_at` are checked before the graph is refreshed or locked, so
    // a malformed call returns without touching it.
    auto decoded = decode_cypher_args(arguments, settings->writable);
    if (auto* err = std::get_if<std::string>(&decoded)) {
      return RpcAnswer::ok(rivet::text_tool_result("Invalid arguments: " + *err, true));
    }
    const CypherArgs& args = std::get<CypherArgs>(decoded);
    // Omitted parameters are stored as null, and the decoder is given an empty object in their
    // place.
    auto params = decode_typed_params(args.params.is_null() ? Json::object() : args.params);
    if (auto* err = std::get_if<TypedJsonError>(&params)) {
      return RpcAnswer::ok(rivet::text_tool_result(err->parameter_message(), true));
    }
    ScopedQuery scoped = apply_valid_at(args.query, args.valid_at);
    if (scoped.error) return RpcAnswer::ok(rivet::text_tool_result(*scoped.error, true));
    // Comes before the lock and the execution, so this very call answers from the refreshed graph
    // and not just the next one.
    refresh_served_graph(*served);
    cypher::exec::QueryOptions options = query_options(args, std::move(std::get<TypedParams>(params)), ctx, *settings);
    options.value_codecs = settings->value_codecs;
    options.embedder = query_embedder(settings->embedder);
    options.text_embedder = procedure_embedder(settings->embedder);
    options.parallel = settings->parallel;

    RunOutcome outcome;
    // Runs a read for both server modes and records either the run or the failure. It takes no
    // lock itself: the caller must already hold `served->mu`, because execution and row evaluation
    // both read the graph. `written` keeps its default of false.
    auto finish_read = [&](const SharedDirGraph& graph) {
      cypher::exec::DirGraphQuery views(*graph);
      auto result = cypher::exec::execute_read(views.query(), scoped.text, options);
      if (!result.ok()) {
        outcome.failure = result.error().to_string();
        return;
      }
      // Lazy rows are evaluated here, while the caller's lock still keeps the graph in place;
      // after the release they could meet a changed graph.
      auto rows = eager_rows(*result, *graph);
      if (!rows.ok()) {
        outcome.failure = rows.error().to_string();
        return;
      }
      outcome.run = CypherRun{std::move(*result), std::move(*rows)};
    };

    if (!settings->writable) {
      ReaderLock lock(served->mu);
      if (!served->graph) return RpcAnswer::ok(rivet::text_tool_result(std::string(kNoActiveGraph), true));
      // This parse serves to classify the statement; execution receives the text, not the parsed
      // form. A statement that does not parse fails here without being run.
      auto parsed = cypher::parse_query_cached(scoped.text);
      if (!parsed.ok()) {
        outcome.failure = parsed.error().to_string();
      } else if (cypher::query_writes(*parsed)) {
        outcome.failure = std::string(kMutationRefusal);
      } else {
        finish_read(*served->graph);
      }
      // Taken before the lock is released, so the footer describes the same graph state that the
      // rows came from.
      if (outcome.run) outcome.footer = active_graph_footer(*served);
    } else {
      // The lock follows the server's mode and not the kind of statement, which is known only
      // after parsing. Reads on a writable server therefore hold the writer lock too.
      WriterLock lock(served->mu);
      if (!served->graph) return RpcAnswer::ok(rivet::text_tool_result(std::string(kNoActiveGraph), true));
      auto parsed = cypher::parse_query_cached(scoped.text);
      if (!parsed.ok()) {
        outcome.failure = parsed.error().to_string();
      } else if (!cypher::query_writes(*parsed)) {
        finish_read(*served->graph);
      } else {
        // The scope is settled before the lease is requested, so a write that the pin rules out
        // never claims the graph's file.
        WriteScope scope = effective_write_scope(settings->pinned_write_scope, args.write_scope);
        if (scope.refusal) {
          outcome.failure = *scope.refusal;
        } else {
          options.write_scope = scope.scope;
          options.git_sha = args.git_sha;
          options.modified_by = args.modified_by;
          options.parallel = false;
          // A file-bound graph is written only under its path's lease.
          std::variant<bool, LeaseRefusal> leased = false;
          // A graph without a binding skips the lease: `leased` keeps its bool value of false, so
          // the write goes ahead and counts as not newly leased.
          if (served->binding) leased = acquire_write_lease(*served);
          if (auto* refused = std::get_if<LeaseRefusal>(&leased)) {
            outcome.failure = lease_refusal_text(*refused);
          } else {
            const bool newly_leased = std::get<bool>(leased);
            // A disk graph's directory is edited only under its own writer
            // lock, which the statement takes before it writes.
            auto result = cypher::exec::execute_mut(dir_graph_make_mut(*served->graph), scoped.text, options);
            if (!result.ok()) {
              // Only a call that obtained the lease itself goes back to the snapshot when its
              // write fails. For an unbound graph, or a lease held from before, `newly_leased` is
              // false and this step is skipped.
              if (newly_leased) revert_to_snapshot(*served);
              outcome.failure = result.error().to_string();
              // The engine's own lock on a disk graph names no holder.
              if (outcome.failure.find("already has an active writer") != std::string::npos ||
                  outcome.failure.find("Failed to acquire disk writer lock") != std::string::npos) {
                // Reuses the wording for a lease held elsewhere, so the client gets the same
                // advice for both kinds of lock: keep reading, and retry the write later.
                outcome.failure = lease_refusal_text(
                    {LeaseRefusal::Kind::HeldElsewhere,
                     "this disk graph's directory is held by another process (engine lock — the holder cannot be "
                     "named)."});
              }
            } else {
              // Looked up again through `served->graph` after the write, so lazy rows are
              // evaluated on the graph as the write left it.
              const DirGraph& g = **served->graph;
              auto rows = eager_rows(*result, g);
              if (!rows.ok()) {
                outcome.failure = rows.error().to_string();
              } else {
                // The final `true` marks the run as a write, which lets the presentation summarise
                // the changes when the statement returns no rows.
                outcome.run = CypherRun{std::move(*result), std::move(*rows), true};
              }
            }
          }
        }
      }
      if (outcome.run) outcome.footer = active_graph_footer(*served);
    }
    // Both locks ended with their branches. The answer can be built without them because the rows
    // are already evaluated and the footer is plain text.
    if (!outcome.run) {
      return RpcAnswer::ok(
          rivet::text_tool_result(append_served_notice(*served, normalise_cypher_error(outcome.failure)), true));
    }
    // The statement passed on is the scoped text, so with `valid_at` it includes the time prefix
    // that was actually run.
    return RpcAnswer::ok(cypher_tool_result(std::move(*outcome.run), scoped.text, served_graph_notice(*served),
                                            outcome.footer, settings->csv_http.get()));
  };
  return route;
}

}  // namespace tessel::mcp
