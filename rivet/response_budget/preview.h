// Bounded previews: a JSON object describing a value within a byte allowance.
// Small values are shown whole, long strings as an excerpt, objects and
// arrays as a selection of their members or elements, each previewed in turn.
// Every preview names its JSON Pointer, says whether it is complete and how
// much it left out; its end offset is where an expansion continues.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace tessel::rivet {

inline constexpr std::uint64_t kPreviewMinDetailBytes = 80;
inline constexpr std::uint64_t kPreviewDepthLimit = 6;
inline constexpr std::uint64_t kPreviewBytesPerChar = 8;
inline constexpr std::uint64_t kPreviewBytesPerMember = 400;
inline constexpr std::uint64_t kPreviewMostMembers = 12;
inline constexpr std::uint64_t kPreviewArraySample = 8;
inline constexpr std::uint64_t kPreviewElementOverhead = 80;
inline constexpr std::uint64_t kPreviewElementCostMin = 400;
inline constexpr std::uint64_t kPreviewElementCostMax = 1600;
inline constexpr std::uint64_t kPreviewMostElements = 64;

struct Preview {
  nlohmann::json object;
  std::uint64_t end_offset = 0;
};

// Reads the value and never changes it; never fails.
Preview build_preview(const nlohmann::json& value, const std::string& path, std::uint64_t offset,
                      std::uint64_t allowance, std::uint64_t depth);

// path + "/" + token with "~" written "~0" and "/" written "~1".
std::string pointer_child_path(std::string_view path, std::string_view token);

// Resolves an RFC 6901 pointer; null when it names nothing (or is malformed).
const nlohmann::json* resolve_json_pointer(const nlohmann::json& root, std::string_view pointer);

// Replaces "path" by "location" in the object and in every element of its
// "fields" and "items" arrays, at every depth. Anything else is left alone.
void rename_preview_paths(nlohmann::json& preview);

}  // namespace tessel::rivet
