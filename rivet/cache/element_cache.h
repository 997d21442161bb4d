// The fetched-element cache: per thread (repository, number), the pieces a
// FETCH collapsed, by element id, and the full text of an oversized reply as
// "overflow". A later call drills into one piece, whole, by line range or by
// pattern, without asking the service again.
//
// REQUIRES: callers serialise access (the server holds one lock around each
// github_issues call, network requests included).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "rivet/common/regex.h"

namespace tessel::rivet {

struct ThreadFetch {
  std::string text;                       // the compacted FETCH text
  std::optional<std::string> store_text;  // the element store, as JSON text
};
// The FETCH of one thread: its result, or an error text.
using ThreadFetcher =
    std::function<std::variant<ThreadFetch, std::string>(const std::string& repo, std::uint64_t number)>;

class ElementCache {
 public:
  std::string cached_fetch(const std::string& repo, std::uint64_t number, const std::optional<std::string>& element_id,
                           const std::optional<std::string>& lines, const std::optional<std::string>& grep,
                           std::uint64_t context, bool refresh, const ThreadFetcher& fetch_thread);
  std::string drill_down(const std::string& repo, std::uint64_t number, const std::string& element_id,
                         const std::optional<std::string>& lines, const std::optional<std::string>& grep,
                         std::uint64_t context);
  void replace_elements(const std::string& repo, std::uint64_t number, std::string_view store_text);
  void merge_elements(const std::string& repo, std::uint64_t number, std::string_view store_text);
  std::vector<std::string> available_element_ids(const std::string& repo, std::uint64_t number) const;

 private:
  using Key = std::pair<std::string, std::uint64_t>;
  std::map<Key, std::map<std::string, std::string>> elements_;  // id -> compact JSON of the element
  std::map<Key, std::pair<std::string, Regex>> last_pattern_;
};

nlohmann::json segment_comment_rows(const nlohmann::json& comments);

}  // namespace tessel::rivet
