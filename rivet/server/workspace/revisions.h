// Release tags read from tag names, revision requests and their resolution
// against a repository through git.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "datatypes/message_or.h"
#include "rivet/server/workspace/parsed_tag.h"
#include "rivet/server/workspace/workspace_error.h"

namespace tessel::rivet {

// A release tag: `prefix` names its family ("v", "release-", ""), `version`
// holds its dot-separated numbers.
using ReleaseTag = ParsedTag;

// The tag read as a release, or nothing when no candidate version is accepted.
std::optional<ReleaseTag> parse_release_tag(std::string_view name);
std::vector<ReleaseTag> parse_release_tags(const std::vector<std::string>& names);

// Count n: the newest n stable tags of the dominant family, then HEAD.
// List: explicit revisions used verbatim.
struct RevsCount {
  std::uint64_t n = 0;
  friend bool operator==(const RevsCount&, const RevsCount&) = default;
};
using RevsList = std::vector<std::string>;
using RevsRequest = std::variant<RevsCount, RevsList>;

// Untagged JSON: an integer is a count, an array of strings a list; null
// means no request.
MessageOr<std::optional<RevsRequest>> revs_from_json(const nlohmann::json& value);
nlohmann::json revs_to_json(const RevsRequest& revs);
nlohmann::json revs_request_schema();

// The revisions to load, oldest first, each at most once.
WorkspaceResult<std::vector<std::string>> resolve_revs(const std::filesystem::path& root, const RevsRequest& revs);

}  // namespace tessel::rivet
