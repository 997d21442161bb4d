// The pieces of a session request that are read the same way everywhere: the
// envelope (`op`, `id`), the response controls, the output choice, the name
// lists and the describe options. Pure functions over the parsed JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/args/cli_record.h"

namespace tessel::cli {

inline constexpr std::uint64_t kSessionMinResponseBytes = 4096;

struct SessionResponseOptions {
  bool full = false;
  std::optional<std::uint64_t> max_bytes;
};

// The member of an object, or null (also for a non-object).
const nlohmann::json* member(const nlohmann::json& object, const char* name);

// The op (exactly as sent; "query" when missing, not a string, or the line is
// not an object) and the id when the request carried one.
struct RequestEnvelope {
  std::string op;
  std::optional<nlohmann::json> id;  // a JSON null id is echoed as null
};
RequestEnvelope read_request_envelope(const nlohmann::json& request);

// Nothing → defaults; else the controls or the refusal text.
std::variant<SessionResponseOptions, std::string> parse_response_options(const nlohmann::json* response);

// Plain output in a format, or the agent format with its controls.
struct PlainOutput {
  RenderFormat format = RenderFormat::Json;
};
struct AgentOutput {
  SessionResponseOptions options;
};
using RequestOutput = std::variant<PlainOutput, AgentOutput>;
std::variant<RequestOutput, std::string> resolve_request_output(const nlohmann::json& request,
                                                                OutputFormat session_default);
// Whether failures of this request answer in the agent format.
bool request_wants_agent(const nlohmann::json& request, OutputFormat session_default);

// A string split at commas (trimmed, empties skipped; none when nothing is
// left); an array's string elements; none for any other type.
std::optional<std::vector<std::string>> string_list_arg(const nlohmann::json* value);

// One describe track.
struct DescribeDetail {
  enum class Level : std::uint8_t { Off, Overview, Topics };
  Level level = Level::Off;
  std::vector<std::string> topics;
};
std::variant<DescribeDetail, std::string> read_detail_spec(const nlohmann::json* value);

struct DescribeOptions {
  std::optional<std::vector<std::string>> types;
  std::optional<std::string> type_search;
  DescribeDetail connections, cypher, fluent;
  std::optional<std::uint64_t> max_pairs;
  std::uint64_t sample_truncate = 40;
};
std::variant<DescribeOptions, std::string> read_describe_request(const nlohmann::json& request);

}  // namespace tessel::cli
