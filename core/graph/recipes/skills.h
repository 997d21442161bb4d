// Skills: named markdown instructions for agents, carried by the graph as
// nodes of the reserved type TesselSkill (one per name), written through
// parameterised Cypher, read by scanning that type; and their markdown files
// (YAML front matter, then the body), exported to and imported from a
// directory.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "datatypes/result.h"
#include "graph/dir_graph/bookkeeping_types.h"
#include "graph/dir_graph/dir_graph.h"

namespace tessel::recipes {

inline constexpr std::size_t kSkillBodyLimit = 16384;

enum class SkillDelivery : std::uint8_t { Eager, Lazy };

struct SkillRecord {
  std::string name;
  std::string description;
  std::string body;
  std::vector<std::string> references_tools;
  SkillDelivery delivery = SkillDelivery::Lazy;
};

std::string_view skill_delivery_name(SkillDelivery d);
// "eager" or "lazy" exactly.
Result<SkillDelivery> skill_delivery_mode(std::string_view word);
// A name is one path-safe token: not empty, no white space, control
// character, '/', '\' or ':', and not "." or "..".
Result<void> check_skill_name(std::string_view name);
Result<void> validate_skill(const SkillRecord& skill);

Result<SkillRecord> find_skill(const DirGraph& g, std::string_view name);
// Every skill without its body, sorted by name.
std::vector<SkillRecord> list_skills(const DirGraph& g);
// Creates or replaces the skill; true when one of that name existed.
// REQUIRES: g held exclusively.
// Refuses a graph in read-only mode; the skill writers call it first.
Result<void> refuse_read_only_skills(const DirGraph& g);
Result<bool> set_skill(DirGraph& g, const SkillRecord& skill);
Result<bool> delete_skill(DirGraph& g, std::string_view name);

std::string skill_to_markdown(const SkillRecord& skill);
Result<SkillRecord> parse_skill_markdown(std::string_view text);

// Writes "<name>.md" per skill into the directory (made when missing). Every
// name is checked before any file is written; a file is never written
// through a symbolic link.
Result<std::vector<std::string>> export_skills(const DirGraph& g, const std::string& directory);
// One skill file, or every "*.md" file directly inside a directory in name
// order; each is stored before the next is read.
Result<std::vector<std::string>> import_skills(DirGraph& g, const std::string& path);

}  // namespace tessel::recipes
