/*
 * Serves one graph to a client that speaks JSON lines: run_session opens it, then reads standard
 * input and prints what handle_session_line returns for each line that is not blank. That function
 * picks a handler by op and has two ways out. A plain answer travels as an Answer, whose rows
 * write_answer appends as text after the body; an agent answer is one complete JSON body passed
 * through finish_jsonl_response. Handlers share the graph and the settings in SessionState. A
 * refused request is answered and the loop goes on, while a failure of the input or output stream
 * ends the session.
 */
#include "cli/session/session.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "cli/agent_response/envelope.h"
#include "cli/agent_response/presentation.h"
#include "cli/agent_response/retained_cache.h"
#include "cli/agent_response/retention.h"
#include "cli/main/agent_output.h"
#include "cli/main/output.h"
#include "cli/session/session_request.h"
#include "datatypes/utf8_text.h"
#include "graph/describe/describe.h"
#include "graph/languages/cypher/planner/parse_cache.h"
#include "graph/languages/cypher/planner/query_inspection.h"
#include "graph/languages/cypher/planner/query_warnings.h"
#include "rivet/response_budget/json_measure.h"

namespace tessel::cli {
namespace {

using nlohmann::json;

// Keep this in step with the dispatch in handle_session_line and with help_body, as nothing ties
// the three lists together.
constexpr const char* kValidOps = "query, write, response_expand, describe, save, help, exit, quit";

// Has no op or id: handle_session_line adds both later, except for a line that fails to parse,
// where op becomes "parse" and there is no id to echo.
json error_body(std::string_view message) { return json{{"error", message}, {"ok", false}}; }

// A response body with, optionally, result rows to stream last.
struct Answer {
  json body;
  // Borrowed, not owned: columns and rows point into a result that must outlive the Answer. Set
  // both or neither, because write_answer tests rows alone and then dereferences columns too.
  const std::vector<std::string>* columns = nullptr;
  const std::vector<std::vector<Value>>* rows = nullptr;
};

json help_body() {
  const std::pair<const char*, const char*> ops[] = {
      {"query",
       "run a read-only Cypher query — {\"op\":\"query\",\"query\":\"MATCH …\",\"format\":\"json|table|csv|agent\"} "
       "(agent optional: \"response\":{\"max_bytes\":4096}|{\"mode\":\"full\"})"},
      {"write",
       "run a write Cypher statement — {\"op\":\"write\",\"query\":\"CREATE …\"} (optional: \"format\":\"agent\", "
       "\"response\", \"write_scope\":[\"Type\"], \"git_sha\", \"modified_by\")"},
      {"response_expand",
       "expand retained agent evidence without rerunning — {\"op\":\"response_expand\",\"handle\":\"…\"} (optional: "
       "\"path\", \"offset\", \"response\":{\"max_bytes\":4096}|{\"mode\":\"full\"})"},
      {"describe",
       "describe the graph for agents — {\"op\":\"describe\"} (optional: \"types\", \"type_search\", \"connections\", "
       "\"cypher\", \"fluent\", \"max_pairs\")"},
      {"save", "save the loaded graph back to its file — {\"op\":\"save\"}"},
      {"help", "list these ops — {\"op\":\"help\"}"},
      {"exit", "end the session (alias: \"quit\") — {\"op\":\"exit\"}"},
  };
  json list = json::array();
  for (const auto& [op, description] : ops) list.push_back(json{{"description", description}, {"op", op}});
  return json{{"ok", true},
              {"ops", std::move(list)},
              {"protocol",
               "one JSON request object per line on stdin, one JSON response per line on stdout; every response "
               "echoes \"op\" and, when the request carried one, its \"id\". A response is {\"ok\":true, …} or "
               "{\"ok\":false,\"error\":\"…\"}."}};
}

// Keeps the rows alive for the streamed writer.
struct PlainResult {
  cypher::exec::QueryResult result;
};

// For json the rows stay out of the body and the Answer points into `kept`, which avoids building
// a JSON tree of the result. Table and csv are rendered here into the string "output", so those
// answers no longer depend on `kept`.
Answer plain_answer(PlainResult& kept, RenderFormat format) {
  if (format == RenderFormat::Json) {
    return Answer{json{{"ok", true}}, &kept.result.columns, &kept.result.rows};
  }
  return Answer{json{{"ok", true}, {"output", render_result(format, kept.result.columns, kept.result.rows, {})}}};
}

// Runs the statement of a query or write request on the session's graph; the
// refusal or the engine's message on failure.
std::optional<std::string> execute_statement(SessionState& state, const json& request, const std::string& text,
                                             bool write, cypher::exec::QueryResult& out) {
  // A read is parsed first so that a mutating statement is refused before it runs. On either path
  // `out` is assigned on success alone, so callers must not use it after a failure.
  if (!write) {
    auto parsed = cypher::parse_query_cached(text);
    if (!parsed.ok()) return "Cypher parse error: " + parsed.error().to_string();
    if (cypher::query_writes(*parsed)) return std::string("query is read-only; use op=write for mutations");
    QueryDefaults read_defaults;
    read_defaults.load_csv_access = state.defaults.load_csv_access;
    auto outcome = run_read_with_defaults(state.held.graph, text, {}, read_defaults);
    if (!outcome.ok()) return outcome.error().to_string();
    out = std::move(outcome).value();
    return std::nullopt;
  }
  // A copy, so the overrides of this request end with its statement and the next write starts from
  // the session's values. A git_sha or modified_by that is not a string is ignored, not refused.
  QueryDefaults defaults = state.defaults;
  // The list replaces the session's scope and does not add to it. An empty array counts as a list
  // and sets an empty scope, while a string without names, such as " , ", gives none and leaves
  // the session's scope in place.
  if (auto scope = string_list_arg(member(request, "write_scope"))) {
    defaults.write_scope = std::set<std::string>(scope->begin(), scope->end());
  }
  if (const json* sha = member(request, "git_sha"); sha != nullptr && sha->is_string()) {
    defaults.git_sha = sha->get<std::string>();
  }
  if (const json* by = member(request, "modified_by"); by != nullptr && by->is_string()) {
    defaults.modified_by = by->get<std::string>();
  }
  auto outcome = run_write_with_defaults(state.held, text, {}, defaults);
  if (!outcome.ok()) return outcome.error().to_string();
  out = std::move(outcome).value();
  return std::nullopt;
}

// A query or write answered in a plain format.
Answer run_statement(SessionState& state, const json& request, bool write, PlainResult& kept) {
  const json* query = member(request, "query");
  if (query == nullptr || !query->is_string()) return Answer{error_body("missing string field query")};
  auto output = resolve_request_output(request, state.default_format);
  if (auto* message = std::get_if<std::string>(&output)) return Answer{error_body(*message)};
  // This std::get relies on handle_session_line coming here only when request_wants_agent is
  // false; resolve_request_output then has no path to AgentOutput. A new way to choose the agent
  // format must be added to both functions.
  const RenderFormat format = std::get<PlainOutput>(std::get<RequestOutput>(output)).format;
  if (auto failed = execute_statement(state, request, query->get<std::string>(), write, kept.result)) {
    return Answer{error_body(*failed)};
  }
  return plain_answer(kept, format);
}

rivet::ResponseOptions to_budget_options(const SessionResponseOptions& options) {
  return rivet::ResponseOptions{options.full ? rivet::ResponseMode::Full : rivet::ResponseMode::Bounded,
                                options.max_bytes};
}

// The request's response controls, invalid or absent ones read as the defaults.
rivet::ResponseOptions request_budget_options(const json& request) {
  // Lenient because it also bounds failure answers. With {"max_bytes":100} the controls themselves
  // are refused, and that refusal still needs a limit to be sent under, so the defaults apply.
  auto options = parse_response_options(member(request, "response"));
  if (const auto* read = std::get_if<SessionResponseOptions>(&options)) return to_budget_options(*read);
  return rivet::ResponseOptions{};
}

// A failed request in the agent format: the failure envelope, retained when
// the cache can be found, else returned whole.
json agent_failure_body(const SessionState& state, const json& request, const std::string& message) {
  const json* query = member(request, "query");
  const std::string text = query != nullptr && query->is_string() ? query->get<std::string>() : std::string();
  json envelope = build_failure_envelope(message, text, state.graph_path);
  std::filesystem::path dir;
  // A value from resolve_cache_dir means failure, so this is the case without a cache: the
  // envelope goes out whole, as there is nowhere to keep what a bounded answer would leave out.
  if (resolve_cache_dir(dir)) {
    return json{{"content", json::array({json{{"text", "Agent session operation failed"}, {"type", "text"}}})},
                {"isError", true},
                {"structuredContent", std::move(envelope)}};
  }
  return store_and_bound(dir, graph_namespace(state.graph_path), envelope, true, request_budget_options(request));
}

// The rows of a json answer as an array of objects, for an answer finished
// in the agent way.
json rows_array(const cypher::exec::QueryResult& result) {
  // Joins the same row text that write_answer uses and parses it back, so a row is built by the
  // same functions in both kinds of answer.
  std::string text = "[";
  const auto pairs = json_row_pairs(result.columns, result.rows);
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0) text += ',';
    text += compact_row_object(pairs[i]);
  }
  text += ']';
  json rows = json::parse(text, nullptr, /*allow_exceptions=*/false);
  return rows.is_discarded() ? json::array() : rows;
}

// A query or write whose answer is finished in the agent way: either the
// bounded envelope, or a plain rendering the request chose.
json agent_statement(SessionState& state, const json& request, bool write) {
  const json* query = member(request, "query");
  if (query == nullptr || !query->is_string()) return agent_failure_body(state, request, "missing string field query");
  const std::string text = query->get<std::string>();
  // Settled before the statement runs, so a write with bad response controls is refused before it
  // can change the graph.
  auto output = resolve_request_output(request, state.default_format);
  if (auto* message = std::get_if<std::string>(&output)) return agent_failure_body(state, request, *message);
  const RequestOutput& chosen = std::get<RequestOutput>(output);
  cypher::exec::QueryResult result;
  // Reached on an agent session when the request names table, csv or json. The rows go into the
  // body itself, because finish_jsonl_response takes one complete JSON value and no row pointers.
  if (const auto* plain = std::get_if<PlainOutput>(&chosen)) {
    if (auto failed = execute_statement(state, request, text, write, result)) {
      return agent_failure_body(state, request, *failed);
    }
    if (plain->format != RenderFormat::Json) {
      return json{{"ok", true}, {"output", render_result(plain->format, result.columns, result.rows, {})}};
    }
    return json{{"ok", true}, {"rows", rows_array(result)}};
  }
  std::optional<std::string> failed;
  {
    // The inner block ends this guard as soon as the statement has run, before the cache and
    // envelope work begins.
    const cypher::ScopedWarningPrinting quiet(false);
    failed = execute_statement(state, request, text, write, result);
  }
  std::filesystem::path dir;
  if (auto unresolved = resolve_cache_dir(dir)) return agent_failure_body(state, request, unresolved->text());
  // AgentRun holds plain pointers, so `error` and `result` must both live until agent_envelope
  // returns. On success `error` has an empty text and nothing points to it.
  const CliError error = CliError::message(failed.value_or(std::string()));
  const AgentRun run = failed ? AgentRun{nullptr, &error} : AgentRun{&result, nullptr};
  return store_and_bound(dir, graph_namespace(state.graph_path), agent_envelope(run, text, state.graph_path),
                         failed.has_value(), to_budget_options(std::get<AgentOutput>(chosen).options));
}

// `valid` tells a bad offset from an absent one: absent gives 0 and true, while -1, 2.5 and "5"
// give none and false.
std::optional<std::uint64_t> request_offset(const json* value, bool& valid) {
  valid = true;
  if (value == nullptr) return 0;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) return value->get<std::uint64_t>();
  valid = false;
  return std::nullopt;
}

// Reads retained evidence back; never reruns anything.
json expand_body(const SessionState& state, const json& request) {
  const json* handle = member(request, "handle");
  if (handle == nullptr || !handle->is_string())
    return agent_failure_body(state, request, "missing string field handle");
  const json* path = member(request, "path");
  bool offset_ok = true;
  const auto offset = request_offset(member(request, "offset"), offset_ok);
  if (!offset_ok) return agent_failure_body(state, request, "offset must be a non-negative integer");
  auto options = parse_response_options(member(request, "response"));
  // Bad controls are refused here, unlike in request_budget_options, which would quietly replace
  // them with the defaults.
  if (auto* message = std::get_if<std::string>(&options)) return agent_failure_body(state, request, *message);
  std::filesystem::path dir;
  if (auto unresolved = resolve_cache_dir(dir)) return agent_failure_body(state, request, unresolved->text());
  const auto& controls = std::get<SessionResponseOptions>(options);
  const ExpandRequest expansion{handle->get<std::string>(),
                                path != nullptr && path->is_string() ? path->get<std::string>() : std::string(),
                                offset.value_or(0), controls.max_bytes, controls.full};
  json answer;
  if (auto failed = expand_retained_result(dir, expansion, answer)) return expansion_failure_response(*failed);
  return answer;
}

// The return after the switch covers a level outside the three enumerators and treats it as off.
describe::SectionRequest section_of(const DescribeDetail& d) {
  switch (d.level) {
    case DescribeDetail::Level::Off: return describe::SectionRequest::off();
    case DescribeDetail::Level::Overview: return describe::SectionRequest::all();
    case DescribeDetail::Level::Topics: return describe::SectionRequest::named(d.topics);
  }
  return describe::SectionRequest::off();
}

// The parsed request and the engine's options are separate types with the same name, so a new
// option has to be added to both and copied here by hand.
Answer describe_answer(const SessionState& state, const json& request) {
  auto read = read_describe_request(request);
  if (auto* message = std::get_if<std::string>(&read)) return Answer{error_body(*message)};
  const DescribeOptions& request_options = std::get<DescribeOptions>(read);
  describe::DescribeOptions options;
  options.types = request_options.types;
  options.type_search = request_options.type_search;
  options.connections = section_of(request_options.connections);
  options.cypher = section_of(request_options.cypher);
  options.fluent = section_of(request_options.fluent);
  options.max_pairs = request_options.max_pairs;
  options.sample_truncate = request_options.sample_truncate;
  options.surface = describe::DescribeSurface::CommandLine;
  MessageOr<std::string> text = describe::describe(*state.held.graph, options);
  if (!text.ok()) return Answer{error_body("describe failed: " + text.message())};
  return Answer{json{{"description", *text}, {"ok", true}, {"op", "describe"}}};
}

// A failed save becomes an ordinary error answer, so the session goes on and the client can send
// the op again.
Answer save_answer(SessionState& state) {
  if (auto failed = save_leased(state.held)) return Answer{error_body(failed->text())};
  return Answer{json{{"ok", true}, {"op", "save"}}};
}

// Splices rows into the finished text: {"ok":true,"op":"query"} loses its closing brace, then
// gains a comma, "rows":[, the row objects and ]}. An empty result ends in "rows":[]}.
std::string write_answer(Answer answer) {
  // The replace handler substitutes invalid UTF-8 inside strings; the default one would throw, and
  // nothing in the session loop catches that.
  std::string line = answer.body.dump(-1, ' ', false, json::error_handler_t::replace);
  if (answer.rows == nullptr || !answer.body.is_object()) return line;
  line.pop_back();  // the closing brace
  if (!answer.body.empty()) line += ',';
  line += "\"rows\":[";
  const auto pairs = json_row_pairs(*answer.columns, *answer.rows);
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0) line += ',';
    line += compact_row_object(pairs[i]);
  }
  line += "]}";
  return line;
}

}  // namespace

std::string handle_session_line(SessionState& state, std::string_view line, bool& exit) {
  exit = false;
  json request;
  try {
    request = json::parse(line);
  } catch (const json::parse_error& e) {
    json body = error_body(std::string("invalid JSON: ") + e.what());
    body["op"] = "parse";
    return write_answer(Answer{std::move(body)});
  }
  const RequestEnvelope envelope = read_request_envelope(request);
  const std::string& op = envelope.op;
  // Declared before `answer` and kept to the end of the call, because a json answer points into it
  // until write_answer has copied the rows out.
  PlainResult kept;
  Answer answer;
  if (op == "query" || op == "write" || op == "response_expand") {
    // request_wants_agent also settles the form of a failure, so it is asked before the request is
    // checked in detail. response_expand has no plain form.
    if (op == "response_expand" || request_wants_agent(request, state.default_format)) {
      json body =
          op == "response_expand" ? expand_body(state, request) : agent_statement(state, request, op == "write");
      // Returns early: op and id are handed to finish_jsonl_response, so the block further down
      // that adds them serves plain answers.
      return rivet::compact_json(
          finish_jsonl_response(std::move(body), op, envelope.id, request_budget_options(request)));
    }
    answer = run_statement(state, request, op == "write", kept);
  } else if (op == "describe") {
    answer = describe_answer(state, request);
  } else if (op == "save") {
    answer = save_answer(state);
  } else if (op == "help") {
    answer = Answer{help_body()};
  } else if (op == "exit" || op == "quit") {
    answer = Answer{json{{"ok", true}}};
    // Just a flag; run_session leaves its loop after this answer has been printed.
    exit = true;
  } else {
    answer =
        Answer{error_body("unknown op " + op + "; valid ops: " + kValidOps + " — send {\"op\":\"help\"} for details")};
  }
  // Members set by a handler win, such as the op that describe fills in. The id goes back as it
  // came, whatever its JSON type.
  if (answer.body.is_object()) {
    if (!answer.body.contains("op")) answer.body["op"] = op;
    if (envelope.id && !answer.body.contains("id")) answer.body["id"] = *envelope.id;
  }
  return write_answer(std::move(answer));
}

CliStatus run_session(const SessionCommand& command) {
  SessionState state;
  state.graph_path = command.graph;
  state.default_format = command.format;
  // A session that saves at the end is opened with open_leased, to match the save_leased call
  // below. For both ways of opening, a returned value is a failure and ends the command before any
  // input is read.
  if (auto failed = command.save_on_exit ? open_leased(command.graph, graph_file::StorageMode::Memory, state.held)
                                         : open_plain(command.graph, state.held)) {
    return failed;
  }
  state.defaults.write_scope = parse_write_scope(command.write_scope);
  state.defaults.git_sha = command.git_sha;
  state.defaults.modified_by = command.modified_by;
  state.defaults.load_csv_access = agent_csv_access(command.csv_import_dir);
  if (command.valid_time_default) apply_valid_time_default(state.held.graph, *command.valid_time_default);

  // getline allocates this buffer, grows it and reuses it, so it is freed once after the loop, and
  // a view into it is good for one turn.
  char* buffer = nullptr;
  std::size_t capacity = 0;
  CliStatus ended;
  while (true) {
    // getline returns -1 at end of input as well as on error, so ferror decides which it was.
    // Clearing errno keeps an older value out of the message; EIO stands in when the read set
    // none.
    errno = 0;
    const ssize_t n = ::getline(&buffer, &capacity, stdin);
    if (n < 0) {
      if (std::ferror(stdin) != 0) ended = CliError::message(std::strerror(errno != 0 ? errno : EIO));
      break;
    }
    std::string_view line(buffer, static_cast<std::size_t>(n));
    // Ends the session without an answer, unlike bad JSON, which is answered and read past.
    if (!valid_utf8_text(line)) {
      ended = CliError::message("stream did not contain valid UTF-8");
      break;
    }
    // The newline has to go first, or the carriage return of a "\r\n" ending would not be last.
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = graph_file::trim_unicode(line);
    if (line.empty()) continue;
    bool exit = false;
    std::string response = handle_session_line(state, line, exit);
    response += '\n';
    if (auto failed = print_stdout(response)) {
      ended = std::move(failed);
      break;
    }
    // The client may wait for this answer before sending its next line, so text left in the buffer
    // could leave both sides waiting.
    flush_stdout();
    if (stdout_is_closed()) {
      ended = CliError::message("failed to write a response: standard output is closed");
      break;
    }
    if (exit) break;
  }
  std::free(buffer);
  // A stream failure returns before the save, so the save on exit follows end of input or an exit
  // op.
  if (ended) return ended;
  if (command.save_on_exit) return save_leased(state.held);
  return std::nullopt;
}

}  // namespace tessel::cli
