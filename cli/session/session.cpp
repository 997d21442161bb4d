#include "cli/session/session.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "cli/main/output.h"
#include "cli/session/session_request.h"
#include "graph/describe/describe.h"
#include "graph/languages/cypher/planner/parse_cache.h"
#include "graph/languages/cypher/planner/query_inspection.h"

namespace tessel::cli {
namespace {

using nlohmann::json;

constexpr const char* kValidOps = "query, write, response_expand, describe, save, help, exit, quit";

json error_body(std::string_view message) { return json{{"error", message}, {"ok", false}}; }

// A response body with, optionally, result rows to stream last.
struct Answer {
  json body;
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

Answer plain_answer(PlainResult& kept, RenderFormat format) {
  if (format == RenderFormat::Json) {
    return Answer{json{{"ok", true}}, &kept.result.columns, &kept.result.rows};
  }
  return Answer{json{{"ok", true}, {"output", render_result(format, kept.result.columns, kept.result.rows, {})}}};
}

Answer agent_not_built() {
  return Answer{error_body("the agent format is not built in this release; use format json, table or csv")};
}

Answer run_statement(SessionState& state, const json& request, bool write, PlainResult& kept) {
  const json* query = member(request, "query");
  if (query == nullptr || !query->is_string()) return Answer{error_body("missing string field query")};
  const std::string text = query->get<std::string>();
  auto output = resolve_request_output(request, state.default_format);
  if (auto* message = std::get_if<std::string>(&output)) return Answer{error_body(*message)};
  const RequestOutput& chosen = std::get<RequestOutput>(output);
  if (std::holds_alternative<AgentOutput>(chosen)) return agent_not_built();
  const RenderFormat format = std::get<PlainOutput>(chosen).format;

  if (!write) {
    auto parsed = cypher::parse_query_cached(text);
    if (!parsed.ok()) return Answer{error_body("Cypher parse error: " + parsed.error().to_string())};
    if (cypher::query_writes(*parsed)) return Answer{error_body("query is read-only; use op=write for mutations")};
    auto outcome = run_read_with_defaults(state.held.graph, text, {}, QueryDefaults{});
    if (!outcome.ok()) return Answer{error_body(outcome.error().to_string())};
    kept.result = std::move(outcome).value();
    return plain_answer(kept, format);
  }
  QueryDefaults defaults = state.defaults;
  if (auto scope = string_list_arg(member(request, "write_scope"))) {
    defaults.write_scope = std::set<std::string>(scope->begin(), scope->end());
  }
  if (const json* sha = member(request, "git_sha"); sha != nullptr && sha->is_string()) {
    defaults.git_sha = sha->get<std::string>();
  }
  if (const json* by = member(request, "modified_by"); by != nullptr && by->is_string()) {
    defaults.modified_by = by->get<std::string>();
  }
  auto outcome = run_write_with_defaults(state.held.graph, text, {}, defaults);
  if (!outcome.ok()) return Answer{error_body(outcome.error().to_string())};
  kept.result = std::move(outcome).value();
  return plain_answer(kept, format);
}

describe::SectionRequest section_of(const DescribeDetail& d) {
  switch (d.level) {
    case DescribeDetail::Level::Off: return describe::SectionRequest::off();
    case DescribeDetail::Level::Overview: return describe::SectionRequest::all();
    case DescribeDetail::Level::Topics: return describe::SectionRequest::named(d.topics);
  }
  return describe::SectionRequest::off();
}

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

Answer save_answer(SessionState& state) {
  if (auto failed = save_leased(state.held)) return Answer{error_body(failed->text())};
  return Answer{json{{"ok", true}, {"op", "save"}}};
}

std::string write_answer(Answer answer) {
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
  PlainResult kept;
  Answer answer;
  if (op == "query" || op == "write") {
    answer = run_statement(state, request, op == "write", kept);
  } else if (op == "response_expand") {
    answer = agent_not_built();
  } else if (op == "describe") {
    answer = describe_answer(state, request);
  } else if (op == "save") {
    answer = save_answer(state);
  } else if (op == "help") {
    answer = Answer{help_body()};
  } else if (op == "exit" || op == "quit") {
    answer = Answer{json{{"ok", true}}};
    exit = true;
  } else {
    answer =
        Answer{error_body("unknown op " + op + "; valid ops: " + kValidOps + " — send {\"op\":\"help\"} for details")};
  }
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
  if (auto failed = command.save_on_exit ? open_leased(command.graph, graph_file::StorageMode::Memory, state.held)
                                         : open_plain(command.graph, state.held)) {
    return failed;
  }
  state.defaults.write_scope = parse_write_scope(command.write_scope);
  state.defaults.git_sha = command.git_sha;
  state.defaults.modified_by = command.modified_by;
  if (command.valid_time_default) apply_valid_time_default(state.held.graph, *command.valid_time_default);

  char* buffer = nullptr;
  std::size_t capacity = 0;
  CliStatus ended;
  while (true) {
    errno = 0;
    const ssize_t n = ::getline(&buffer, &capacity, stdin);
    if (n < 0) {
      if (std::ferror(stdin) != 0) ended = CliError::message(std::strerror(errno != 0 ? errno : EIO));
      break;
    }
    std::string_view line(buffer, static_cast<std::size_t>(n));
    if (!valid_utf8_text(line)) {
      ended = CliError::message("stream did not contain valid UTF-8");
      break;
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
      line.remove_suffix(1);
    }
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t' || line.front() == '\r')) {
      line.remove_prefix(1);
    }
    if (line.empty()) continue;
    bool exit = false;
    std::string response = handle_session_line(state, line, exit);
    response += '\n';
    if (auto failed = print_stdout(response)) {
      ended = std::move(failed);
      break;
    }
    flush_stdout();
    if (stdout_is_closed()) {
      ended = CliError::message("failed to write a response: standard output is closed");
      break;
    }
    if (exit) break;
  }
  std::free(buffer);
  if (ended) return ended;
  if (command.save_on_exit) return save_leased(state.held);
  return std::nullopt;
}

}  // namespace tessel::cli
