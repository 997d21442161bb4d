// The screen_stargazers tool: argument decoding, the per-server screen cache,
// and one call's choice between a drill, a free re-rank of a cached screen
// and a new fetch.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "datatypes/message_or.h"
#include "rivet/screen/focused_view.h"
#include "rivet/screen/screen_records.h"

namespace tessel::rivet::screen {

struct ScreenStargazersArgs {
  std::optional<std::string> repo;
  std::optional<std::string> users;
  std::optional<std::string> preset;
  std::optional<std::string> rank_by;
  std::optional<std::uint64_t> top;
  std::optional<std::uint64_t> min_keywords;
  std::optional<std::string> active_since;
  bool adopters_only = false;
  bool stack_only = false;
  std::optional<std::string> keywords;
  std::optional<std::string> stack;
  std::optional<std::uint64_t> max_stargazers;
  std::optional<std::string> element_id;
  bool refresh = false;
};

extern const std::string_view kScreenStargazersDescription;
// Refusals read "failed to deserialize parameters: …".
MessageOr<ScreenStargazersArgs> parse_screen_stargazers_args(const nlohmann::json& arguments);
nlohmann::json screen_stargazers_schema();

// Screens by key, for the server's lifetime; replaced only by a later fetch.
class ScreenCache {
 public:
  std::mutex& mutex() { return mutex_; }
  // Callers hold mutex().
  const StargazerScreen* find(const std::string& key) const;
  void insert(const std::string& key, StargazerScreen screen);

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, StargazerScreen> screens_;
};

// Comma-separated items, each trimmed, empty ones dropped.
std::vector<std::string> split_csv(const std::optional<std::string>& text);
std::string screen_key(const ScreenSeed& seed);
std::string dispatch_drill(const std::vector<PersonProfile>& people, std::string_view element_id);
std::string run_stargazer_screen(ScreenCache& cache, const ScreenSeed& seed, const FetchConfig& config,
                                 const std::optional<ViewSpec>& view, const std::optional<std::string>& element_id,
                                 bool refresh);

// The whole tool: decodes the seed, config and view, then runs the screen.
// Every outcome, errors included, is the returned text.
std::string screen_stargazers_tool(ScreenCache& cache, const ScreenStargazersArgs& args,
                                   const std::function<std::optional<std::string>()>& default_repo);

}  // namespace tessel::rivet::screen
