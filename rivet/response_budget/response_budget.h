// The response budget: every tool result is measured against the call's byte
// budget; a result too large is retained in a store and replaced by the
// largest preview page that fits, with ready-made expansion calls that read
// the retained copy later without running the tool again.
//
// Callers (the MCP server's dispatcher, the command line's agent format):
//
//   RetainedOutputs store;                                   // one per server
//   auto options = parse_response_options(args["_response"], ResponseControlsReader::Framework);
//   if (!options.ok()) -> invalid-parameter error with options.message()
//   json out = apply_response_budget(store, *options,
//       {.session = id, .tool = "read_source", .scope = &args, .expansion_tool = "expand_response"},
//       std::move(tool_result));
//
//   auto request = parse_expansion(args, ResponseControlsReader::Framework);
//   auto answer = expand_retained_output(store, session, *request, "expand_response");
//
// Everything measures the compact serialization of `compact_json`.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "datatypes/message_or.h"

namespace tessel::rivet {

inline constexpr std::uint64_t kDefaultResponseBytes = 16384;
inline constexpr std::uint64_t kMinResponseBytes = 4096;
inline constexpr std::uint64_t kRetentionCapacityBytes = 33554432;  // 32 MiB
inline constexpr std::size_t kRetainedEntryLimit = 32;
inline constexpr std::chrono::seconds kRetainedLifetime{600};

inline constexpr std::string_view kExpansionToolName = "expand_response";
inline constexpr std::string_view kCliExpansionToolName = "expand_cli_response";
inline constexpr std::string_view kExpansionToolDescription =
    "Inspect retained output without rerunning a tool. Use result_id from a preview; path is a JSON Pointer into its "
    "payload; offset selects items/fields/Unicode characters. response.mode=full returns the original inline result "
    "(empty path) or a complete selected value. Results are session-scoped and expire/evict as disclosed in the "
    "preview.";
inline constexpr std::string_view kRetentionCapacityReason =
    "Result exceeds the 32 MiB retention capacity. Returned intact to preserve evidence without rerunning the "
    "operation. Request narrower output on future calls.";
inline constexpr std::string_view kMetadataCannotFitReason =
    "Expansion metadata cannot fit the budget; original result returned intact.";

enum class ResponseMode { Bounded, Full };

// The response controls of one call.
struct ResponseOptions {
  ResponseMode mode = ResponseMode::Bounded;
  std::optional<std::uint64_t> max_bytes;  // at least kMinResponseBytes
  std::uint64_t budget() const { return max_bytes.value_or(kDefaultResponseBytes); }
};

// The framework's tools and the command line word two refusals differently.
enum class ResponseControlsReader { Framework, CommandLine };

// Reads and validates response controls; an absent (null) value gives the
// defaults. The message of a refusal is the text to show the client.
MessageOr<ResponseOptions> parse_response_options(const nlohmann::json& controls, ResponseControlsReader reader);

// The arguments of the expansion tool.
struct Expansion {
  std::string result_id;
  std::string path;  // JSON Pointer into the retained payload; "" is all of it
  std::uint64_t offset = 0;
  ResponseOptions response;
};
MessageOr<Expansion> parse_expansion(const nlohmann::json& arguments, ResponseControlsReader reader);

nlohmann::json response_options_schema();
nlohmann::json expansion_input_schema();

// Registration of a budgeted tool: the free name for the controls argument
// ("_response", with "_" appended while taken), the schema added under it, and
// the line appended to the tool's description.
std::string response_argument_name(const nlohmann::json& input_schema);
std::string add_response_argument(nlohmann::json& input_schema);
std::string response_budget_description(std::string_view argument_name);

// Measurements of a tool result.
bool has_non_text_content(const nlohmann::json& result);
nlohmann::json result_payload(const nlohmann::json& result);
// Adds the "rivet/response_budget" marker under "_meta" and the notice item.
void mark_budget_exceeded(nlohmann::json& result, std::uint64_t max_bytes, std::string_view reason);
nlohmann::json text_tool_result(std::string text, bool is_error);

struct RetainedOutput;

// Retained results behind pages, per MCP session, bounded to 32 entries and
// 32 MiB, each living 10 minutes. Thread-safe.
class RetainedOutputs {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit RetainedOutputs(Clock clock = {});
  ~RetainedOutputs();
  RetainedOutputs(const RetainedOutputs&) = delete;
  RetainedOutputs& operator=(const RetainedOutputs&) = delete;

  // "r1", "r2", ...
  std::string next_id();
  // Stamps the entry's creation time, drops expired entries and then the
  // oldest ones until the new one fits, and appends it.
  void add(std::shared_ptr<RetainedOutput> entry);
  // The live entry of that id made by that session, or null.
  std::shared_ptr<const RetainedOutput> find(std::string_view session, std::string_view result_id) const;
  std::size_t size() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

struct BudgetCall {
  std::string_view session;               // owner of anything retained
  std::string_view tool;                  // the tool that produced the result
  const nlohmann::json* scope = nullptr;  // the call's arguments, or null
  std::string_view expansion_tool;        // named in the page's calls
};

// The budget decision for a fresh result: returned as produced when within
// budget, in full mode or carrying non-text content; whole with the marker
// when too large to retain; otherwise retained and replaced by a page.
nlohmann::json apply_response_budget(RetainedOutputs& store, const ResponseOptions& options, const BudgetCall& call,
                                     nlohmann::json result);

// Serves an expansion request against the retained copy. A failure's message
// is the client-facing text (an invalid-parameter error).
MessageOr<nlohmann::json> expand_retained_output(const RetainedOutputs& store, std::string_view session,
                                                 const Expansion& request, std::string_view expansion_tool);

}  // namespace tessel::rivet
