// `fetch_images`: image files of the served vault or source root handed to
// the agent as image content. Items are root-relative paths (a vault's
// `Image` node id is its path); each is delivered or refused with a stated
// reason under three caps of the manifest's `extensions.fetch_images`.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "datatypes/message_or.h"
#include "rivet/server/rivet_server.h"

namespace tessel::mcp {

struct FetchImagesCaps {
  std::uint64_t max_items = 4;
  std::uint64_t max_bytes_per_image = 4194304;
  std::uint64_t max_total_bytes = 12582912;
};

// The caps from the manifest's `extensions` mapping (defaults when the key
// is absent).
MessageOr<FetchImagesCaps> read_fetch_images_caps(const rivet::Json& extensions);

// The answer to one call.
rivet::Json handle_fetch_images(const rivet::Json& arguments, const FetchImagesCaps& caps,
                                const std::vector<std::string>& roots);

rivet::ToolRoute fetch_images_route(FetchImagesCaps caps, std::function<std::vector<std::string>()> source_roots);

}  // namespace tessel::mcp
