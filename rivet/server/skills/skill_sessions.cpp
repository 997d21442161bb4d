/*
 * Keeps one entry per session key in a flat vector that is searched from the front. Callers pass
 * in the current time, and the methods that take it first drop idle entries. has_loaded takes no
 * time, so an expired entry still counts until one of those calls removes it.
 */
#include "rivet/server/skills/skill_sessions.h"

#include <algorithm>

namespace tessel::rivet {

namespace {
constexpr std::size_t kMaxSessions = 32;
}  // namespace

void SkillSessionRecord::drop_idle(std::chrono::steady_clock::time_point now) {
  std::erase_if(entries, [&](const Entry& e) { return now - e.last_seen >= idle_limit; });
}

void SkillSessionRecord::prune_and_touch(const std::string& session, std::chrono::steady_clock::time_point now) {
  drop_idle(now);
  // record_loaded does not trim, so the count can exceed 32 until this runs. An unknown session is
  // not added here.
  while (entries.size() > kMaxSessions) {
    entries.erase(std::min_element(entries.begin(), entries.end(),
                                   [](const Entry& a, const Entry& b) { return a.last_seen < b.last_seen; }));
  }
  for (Entry& e : entries) {
    if (e.session == session) e.last_seen = now;
  }
}

void SkillSessionRecord::record_loaded(const std::string& session, const std::string& skill,
                                       std::chrono::steady_clock::time_point now) {
  drop_idle(now);
  auto it = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.session == session; });
  if (it == entries.end()) it = entries.insert(entries.end(), Entry{session, {}, now});
  it->loaded.insert(skill);
  it->last_seen = now;
}

bool SkillSessionRecord::has_loaded(const std::string& session, const std::string& skill) const {
  return std::any_of(entries.begin(), entries.end(),
                     [&](const Entry& e) { return e.session == session && e.loaded.count(skill) > 0; });
}

// Only the skill names go; the entries and their last-seen times stay.
void SkillSessionRecord::forget(const std::set<std::string>& skills) {
  for (Entry& e : entries) {
    for (const std::string& name : skills) e.loaded.erase(name);
  }
}

}  // namespace tessel::rivet
