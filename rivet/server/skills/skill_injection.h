// Putting the resolved skills in front of clients: each served skill becomes
// a prompt, a body the skill tool returns by name, and a block appended to
// the description of every tool it targets (a pointer to the skill tool for a
// lazy skill, the body itself for an eager one). A later run strips what the
// previous run installed, so the server shows exactly one run's result.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "datatypes/message_or.h"
#include "rivet/server/rivet_server.h"
#include "rivet/server/skills/skill_registry.h"

namespace tessel::rivet {

inline constexpr std::string_view kSkillToolName = "skill";
inline constexpr std::string_view kSkillToolDescription =
    "Load a skill's full methodology by name. A tool description that ends in `skill(\"<name>\")` is telling you to "
    "call this before you use that tool. Returns the skill body verbatim — never truncated, never a preview. Pass "
    "`name` exactly as the pointer spells it. Skills are per-session: what you load is remembered for as long as this "
    "session keeps working, and a new session, or one that has made no tool call for ten minutes, starts empty.";

struct ServedSkill {
  SkillLayer layer;
  std::string name;
  std::string description;
  SkillDelivery delivery = SkillDelivery::Lazy;
};

// The start-up pass; a refusal is logged and serves nothing.
std::vector<ServedSkill> inject_skills(const RivetServer& server, const SkillRegistry& registry);

// Re-runs resolution on a server it does not keep alive.
struct SkillReloader {
  std::weak_ptr<RivetServer::State> state;
};
SkillReloader make_skill_reloader(const RivetServer& server);
MessageOr<std::vector<ServedSkill>> reinject_skills(const SkillReloader& reloader, const SkillRegistry& registry);

// The lines naming the lazy skills that point at `tool` and that the current
// session has not loaded; none outside a tool call.
std::optional<std::string> pending_skill_hint(const RivetServer& server, const std::string& tool);

}  // namespace tessel::rivet
