// libFuzzer target: any bytes as a tool's single text result. Whatever the
// text parses to (or stays, as a string), the budget decision and an
// expansion of every page link must return a page within budget or the whole
// result, without crashing; measured lengths must match the writer's.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "rivet/response_budget/json_measure.h"
#include "rivet/response_budget/response_budget.h"

using namespace tessel::rivet;
using nlohmann::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  json result = text_tool_result(text, false);
  const json payload = result_payload(result);
  if (json_serialized_len(payload) != compact_json(payload).size()) std::abort();
  RetainedOutputs store;
  ResponseOptions options;
  options.max_bytes = 4096;
  json page = apply_response_budget(store, options, {"s", "t", nullptr, kExpansionToolName}, result);
  if (!page.contains("_meta") && json_serialized_len(page) > 4096) std::abort();
  for (int hop = 0; hop < 3 && page.contains("structuredContent"); ++hop) {
    const json doc = json::parse(page["content"][0]["text"].get<std::string>());
    const json& next = doc["response_budget"]["next"];
    if (!next.contains("page")) break;
    auto request = parse_expansion(next["page"]["arguments"], ResponseControlsReader::Framework);
    if (!request.ok()) std::abort();
    auto answer = expand_retained_output(store, "s", *request, kExpansionToolName);
    if (!answer.ok()) std::abort();
    page = *answer;
    if (!page.contains("_meta") && json_serialized_len(page) > 16384) std::abort();
  }
  return 0;
}
