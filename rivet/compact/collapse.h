// Collapsing of long fenced code blocks and <details> sections in thread
// texts, and the cuts of bodies and comments to byte limits. Whatever is
// collapsed or cut goes into the thread's element store under an id the
// shortened text shows, so an agent can fetch it whole later.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

namespace tessel::rivet {

// The element store is a JSON object: the counter "_n" and one entry per id.
// Takes the next element number (counter + 1, or 1) and records it.
std::uint64_t next_element_number(nlohmann::json& store);

std::string collapse_code_blocks(std::string_view text, nlohmann::json* store);

struct ShortenedText {
  std::string text;
  bool cut = false;
};
// Collapses, then cuts at the largest character boundary not above `limit`
// bytes followed by "…[truncated]".
ShortenedText shorten_text(std::string_view text, std::uint64_t limit, nlohmann::json* store);
// The same operation under the name the body truncation knows it by.
inline ShortenedText truncate_text(std::string_view text, std::uint64_t limit, nlohmann::json* store) {
  return shorten_text(text, limit, store);
}

// A thread's "body" over the limit is shortened and "_body_truncated" set
// when text was cut. Anything that is not an object with a string body over
// the limit is left alone.
void truncate_body(nlohmann::json& thread, std::uint64_t limit, nlohmann::json* store);

void truncate_comment(nlohmann::json& comment, std::uint64_t limit, nlohmann::json* store);
void truncate_maintainer_comments(nlohmann::json& thread, std::uint64_t limit, nlohmann::json* store);
void truncate_other_comments(nlohmann::json& thread, std::uint64_t limit, nlohmann::json* store);
void compact_review_comments(nlohmann::json& thread, std::uint64_t n_lines, std::uint64_t n_chars,
                             nlohmann::json* store);

}  // namespace tessel::rivet
