// Which skills each client session has loaded through the skill tool, so a
// tool's pending-skill hint names only the ones still to read. Sessions idle
// for ten minutes are forgotten; at most 32 are kept.
#pragma once

#include <chrono>
#include <set>
#include <string>
#include <vector>

namespace tessel::rivet {

struct SkillSessionRecord {
  struct Entry {
    std::string session;  // the session key
    std::set<std::string> loaded;
    std::chrono::steady_clock::time_point last_seen;
  };
  std::vector<Entry> entries;
  std::chrono::seconds idle_limit{600};

  // Drops entries idle for the limit or longer.
  void drop_idle(std::chrono::steady_clock::time_point now);
  // Drops idle entries, keeps the 32 most recently seen, refreshes `session`.
  void prune_and_touch(const std::string& session, std::chrono::steady_clock::time_point now);
  // Marks `skill` loaded in `session`, creating its entry.
  void record_loaded(const std::string& session, const std::string& skill, std::chrono::steady_clock::time_point now);
  bool has_loaded(const std::string& session, const std::string& skill) const;
  void forget(const std::set<std::string>& skills);
};

}  // namespace tessel::rivet
