// The FETCH of one issue, pull request or discussion: the head record from
// the issue, comments, timeline references, reviews and changed files read
// by parallel workers, cross-references, then the compaction for agents.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "datatypes/message_or.h"
#include "rivet/cache/element_cache.h"

namespace tessel::rivet {

nlohmann::json build_reviews(const nlohmann::json& reviews, const nlohmann::json& review_comments);

// Adds the members the parallel workers read; false with `failure` set when
// a worker could not be started.
bool fetch_thread_parts(const std::string& repo, std::uint64_t number, bool include_timeline, bool is_pull_request,
                        bool include_files, nlohmann::json& thread, std::string& failure);

MessageOr<nlohmann::json> fetch_discussion(const std::string& repo, std::uint64_t number);

// The compacted thread text and its element store, or the error text.
std::variant<ThreadFetch, std::string> fetch_thread(const std::string& repo, std::uint64_t number);

}  // namespace tessel::rivet
