// Compaction of a pull request's changed files: patches shortened to a
// preview or removed in steps of growing severity, each first stored whole in
// the element store with its id in the file's "patch_id".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace tessel::rivet {

std::optional<std::string> store_patch(const nlohmann::json& file, const std::string& patch, nlohmann::json* store);
std::size_t collapse_oversized_patches(nlohmann::json& thread, std::uint64_t limit, nlohmann::json* store);
void collapse_long_patches(nlohmann::json& thread, std::uint64_t min_lines, std::uint64_t preview_lines,
                           nlohmann::json* store);
void remove_all_patches(nlohmann::json& thread, nlohmann::json* store);
void assign_patch_ids(nlohmann::json& thread, nlohmann::json* store);

}  // namespace tessel::rivet
