// One retained result and the page built over it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "rivet/response_budget/response_budget.h"

namespace tessel::rivet {

struct RetainedOutput {
  std::string result_id;
  std::string tool;
  nlohmann::json scope;   // the call's arguments, or null
  nlohmann::json result;  // as the tool produced it
  // result_payload(result); left null when the payload is the result's
  // structured content, which is then read in place rather than copied.
  nlohmann::json payload;
  bool payload_is_structured = false;
  std::uint64_t size = 0;  // serialized result + payload + scope, saturating
  // The serialized lengths of result and payload when known, so a page over
  // a large result does not measure it again.
  std::optional<std::uint64_t> result_bytes;
  std::optional<std::uint64_t> payload_bytes;
  std::string session;
  std::chrono::steady_clock::time_point created{};
};

// The payload of a retained result: its own copy, or the result's structured
// content.
const nlohmann::json& retained_payload(const RetainedOutput& entry);

// What one page shows.
struct PageContext {
  const RetainedOutput* entry = nullptr;
  const nlohmann::json* selected = nullptr;
  std::string path;
  std::uint64_t offset = 0;
  std::uint64_t max_bytes = 0;
  std::uint64_t original_bytes = 0;
  std::string expansion_tool;
};

nlohmann::json render_retained_page(const PageContext& context, std::uint64_t allowance);
nlohmann::json expansion_call(std::string_view tool, std::string_view result_id, std::string_view path,
                              std::uint64_t offset, std::string_view mode);
// A page that fits max_bytes, or the retained result whole with the marker.
// REQUIRES: the path resolves in the payload and the offset is within it.
nlohmann::json fit_retained_page(const RetainedOutput& entry, const std::string& path, std::uint64_t offset,
                                 std::uint64_t max_bytes, std::string_view expansion_tool);

}  // namespace tessel::rivet
