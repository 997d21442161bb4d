/*
 * Reads the members of a parsed session request into typed values, without touching the graph or
 * the session. Lookups go through member, which makes a missing key and a request that is not an
 * object look the same. Where a wrong value has to be refused, the function returns a variant
 * holding either the result or the message for the client; elsewhere a value of the wrong type
 * counts as absent. resolve_request_output and request_wants_agent judge the same members and have
 * to agree on what selects the agent format.
 */
#include "cli/session/session_request.h"

#include <nlohmann/json.hpp>

namespace tessel::cli {
namespace {

using nlohmann::json;

std::string trimmed(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Gives none for a missing value and for a bad one alike. A caller that must tell them apart
// checks for presence first, as parse_response_options does.
std::optional<std::uint64_t> non_negative_integer(const json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) return value->get<std::uint64_t>();
  return std::nullopt;
}

constexpr const char* kDetailKinds = "detail must be bool, string, string array, or object";

}  // namespace

// The pointer is borrowed from `object` and lasts as long as that element does. A member whose
// value is JSON null still gives a pointer, so a null result means the key is absent.
const json* member(const json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

RequestEnvelope read_request_envelope(const json& request) {
  RequestEnvelope out{"query", std::nullopt};
  if (const json* op = member(request, "op"); op != nullptr && op->is_string()) out.op = op->get<std::string>();
  if (const json* id = member(request, "id")) out.id = *id;
  return out;
}

std::variant<SessionResponseOptions, std::string> parse_response_options(const json* response) {
  if (response == nullptr) return SessionResponseOptions{};
  if (!response->is_object()) return std::string("response must be an object");
  // A mode that is not a string reads as bounded, whereas an unknown word is refused at the end.
  const json* mode_member = member(*response, "mode");
  const std::string mode =
      mode_member != nullptr && mode_member->is_string() ? mode_member->get<std::string>() : "bounded";
  std::optional<std::uint64_t> max_bytes;
  if (const json* max = member(*response, "max_bytes")) {
    // The member is known to exist here, so none can only mean a value of the wrong kind, such as
    // -1 or "4096".
    max_bytes = non_negative_integer(max);
    if (!max_bytes) return std::string("response.max_bytes must be a non-negative integer");
  }
  if (mode == "full") {
    if (max_bytes) return std::string("response.max_bytes cannot be combined with response mode full");
    return SessionResponseOptions{true, std::nullopt};
  }
  if (mode == "bounded") {
    // The minimum itself is allowed: 4096 passes and 4095 is refused. Without max_bytes the field
    // stays empty and no limit is chosen here.
    if (max_bytes && *max_bytes < kSessionMinResponseBytes) {
      return "max_bytes must be at least " + std::to_string(kSessionMinResponseBytes);
    }
    return SessionResponseOptions{false, max_bytes};
  }
  return "unknown response mode " + mode + "; use bounded or full";
}

std::variant<RequestOutput, std::string> resolve_request_output(const json& request, OutputFormat session_default) {
  const bool agent_default = session_default == OutputFormat::Agent;
  // The plain format to fall back on. A session whose default is agent falls back to json.
  RenderFormat plain = session_default == OutputFormat::Table ? RenderFormat::Table
                       : session_default == OutputFormat::Csv ? RenderFormat::Csv
                                                              : RenderFormat::Json;
  if (!request.is_object() || request.empty()) {
    if (agent_default) return RequestOutput{AgentOutput{}};
    return RequestOutput{PlainOutput{plain}};
  }
  const json* response = member(request, "response");
  const json* format = member(request, "format");
  auto agent_with = [&](const json* controls) -> std::variant<RequestOutput, std::string> {
    auto options = parse_response_options(controls);
    if (auto* message = std::get_if<std::string>(&options)) return *message;
    return RequestOutput{AgentOutput{std::get<SessionResponseOptions>(options)}};
  };
  // Controls make sense for the agent format alone, so with them present the format must be
  // "agent", or absent on an agent session. Every other combination is refused, not ignored.
  if (response != nullptr) {
    if (format == nullptr) {
      if (agent_default) return agent_with(response);
      return std::string("response controls require format=agent");
    }
    if (!format->is_string()) return std::string("format must be a string");
    const std::string f = format->get<std::string>();
    if (f == "agent") return agent_with(response);
    if (f == "table" || f == "csv" || f == "json") return std::string("response controls require format=agent");
    return "unknown format " + f + "; use table, csv, json, or agent";
  }
  if (format != nullptr && format->is_string()) {
    const std::string f = format->get<std::string>();
    if (f == "agent") return RequestOutput{AgentOutput{}};
    if (f == "table") return RequestOutput{PlainOutput{RenderFormat::Table}};
    if (f == "csv") return RequestOutput{PlainOutput{RenderFormat::Csv}};
    if (f == "json") return RequestOutput{PlainOutput{RenderFormat::Json}};
  }
  // The agent default holds when no format was sent. A format that is unknown or not a string ends
  // up at `plain`, so "xml" gives a table on a table session and json on an agent session.
  if (format == nullptr && agent_default) return RequestOutput{AgentOutput{}};
  return RequestOutput{PlainOutput{plain}};
}

// Must be true whenever resolve_request_output could choose AgentOutput, because run_statement
// takes the plain alternative without checking. It can also be true for a plain choice, such as
// format csv on an agent session, which agent_statement handles.
bool request_wants_agent(const json& request, OutputFormat session_default) {
  if (session_default == OutputFormat::Agent) return true;
  if (member(request, "response") != nullptr) return true;
  const json* format = member(request, "format");
  return format != nullptr && format->is_string() && format->get<std::string>() == "agent";
}

// "Person, ,City" gives Person and City, and " , " gives none. An array is treated differently:
// its strings are neither split nor trimmed, other elements are dropped, and an empty array gives
// an empty list instead of none.
std::optional<std::vector<std::string>> string_list_arg(const json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_string()) {
    std::vector<std::string> out;
    const std::string text = value->get<std::string>();
    std::size_t start = 0;
    while (true) {
      const std::size_t comma = text.find(',', start);
      std::string piece =
          trimmed(std::string_view(text).substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (!piece.empty()) out.push_back(std::move(piece));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    if (out.empty()) return std::nullopt;
    return out;
  }
  if (value->is_array()) {
    std::vector<std::string> out;
    for (const auto& element : *value) {
      if (element.is_string()) out.push_back(element.get<std::string>());
    }
    return out;
  }
  return std::nullopt;
}

std::variant<DescribeDetail, std::string> read_detail_spec(const json* value) {
  using Level = DescribeDetail::Level;
  // After this line a boolean can only be true, which is why the next test does not read its
  // value.
  if (value == nullptr || value->is_null() || (value->is_boolean() && !value->get<bool>())) return DescribeDetail{};
  if (value->is_boolean()) return DescribeDetail{Level::Overview, {}};
  // A bare string is a list of topics, not a level: "overview" asks for a topic of that name, and
  // "" is refused because no name is left.
  if (value->is_string() || value->is_array()) {
    auto list = string_list_arg(value);
    if (!list) return std::string(kDetailKinds);
    return DescribeDetail{Level::Topics, std::move(*list)};
  }
  if (!value->is_object()) return std::string(kDetailKinds);
  // The first of these keys that is present decides, even if its value is then refused; the
  // remaining ones and "detail" are not looked at.
  for (const char* name : {"types", "topics", "names"}) {
    if (const json* list_member = member(*value, name)) {
      auto list = string_list_arg(list_member);
      if (!list) return std::string("detail topics must be string or string array");
      return DescribeDetail{Level::Topics, std::move(*list)};
    }
  }
  const json* word_member = member(*value, "detail");
  if (word_member == nullptr) word_member = member(*value, "mode");
  // An object without a usable word, such as {}, asks for the overview.
  const std::string word =
      word_member != nullptr && word_member->is_string() ? word_member->get<std::string>() : "overview";
  if (word == "off" || word == "none" || word == "false") return DescribeDetail{};
  if (word == "true" || word == "overview") return DescribeDetail{Level::Overview, {}};
  if (word == "types" || word == "topics") {
    const json* values = member(*value, "value");
    if (values == nullptr) values = member(*value, "values");
    // string_list_arg takes a null pointer, so a missing list and one of the wrong type meet the
    // same refusal. {"detail":"topics","value":"a,b"} gives the topics a and b.
    auto list = string_list_arg(values);
    if (!list) return "detail='" + word + "' requires value as string or string array";
    return DescribeDetail{Level::Topics, std::move(*list)};
  }
  return "unknown detail " + word + "; use off, overview, or topics";
}

std::variant<DescribeOptions, std::string> read_describe_request(const json& request) {
  DescribeOptions out;
  out.types = string_list_arg(member(request, "types"));
  if (const json* search = member(request, "type_search"); search != nullptr && search->is_string()) {
    out.type_search = search->get<std::string>();
  }
  // Each name is paired with the field it fills, and the first bad one ends the reading with its
  // message.
  for (auto [name, slot] : {std::pair{"connections", &out.connections}, std::pair{"cypher", &out.cypher},
                            std::pair{"fluent", &out.fluent}}) {
    auto detail = read_detail_spec(member(request, name));
    if (auto* message = std::get_if<std::string>(&detail)) return *message;
    *slot = std::get<DescribeDetail>(std::move(detail));
  }
  out.max_pairs = non_negative_integer(member(request, "max_pairs"));
  // A bad number here or in max_pairs counts as absent. The 40 repeats the default in
  // DescribeOptions, so change both together.
  out.sample_truncate = non_negative_integer(member(request, "sample_truncate")).value_or(40);
  return out;
}

}  // namespace tessel::cli
