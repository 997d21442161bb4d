/*
 * Keeps skills as graph nodes of one reserved type, and moves them between the graph and markdown
 * files with front matter. Reads scan the nodes of that type and rebuild records from their
 * properties, while writes go through parameterised Cypher after a read-only check. Import parses
 * files into records and passes each to set_skill; export lists the skills, then fetches each in
 * full and renders it. The same validation runs when a file is parsed and again when a record is
 * stored.
 */
#include "graph/recipes/skills.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "datatypes/prop_map.h"
#include "datatypes/unicode_text.h"
#include "datatypes/value_text.h"
#include "graph/languages/cypher/executor/pipeline/mutable_entry.h"
#include "graph/recipes/front_matter.h"
#include "graph/recipes/graph_files.h"
#include "graph/schema/base/graph_key_reader.h"
#include "graph/storage/backend/graph_backend.h"
#include "graph/vault/export/front_matter_writer.h"

namespace tessel::recipes {
namespace {

GraphError invalid(std::string argument, std::string expected, std::string found) {
  return GraphError(GraphError::InvalidArgument{std::move(argument), std::move(expected), std::move(found)});
}

// Reads leniently, so a node with odd properties still yields a record. With with_body false the
// body stays empty, which keeps listings light; such a record must not be stored or exported as if
// it were complete.
SkillRecord skill_from_node(const DirGraph& g, std::uint32_t node, bool with_body) {
  SkillRecord s;
  s.name = node_text_property(g, node, "name");
  s.description = node_text_property(g, node, "description");
  if (with_body) s.body = node_text_property(g, node, "body");
  if (auto tools = storage::node_property_by_index(g.backend, node, name_key("references_tools"))) {
    // A lone string counts as a list of one tool; a value of any other kind leaves the list empty.
    if (const ValueList* list = tools->as_list()) {
      for (const Value& v : *list) s.references_tools.push_back(value_to_text(v));
    } else if (const std::string* one = tools->as_string()) {
      s.references_tools.push_back(*one);
    }
  }
  // An unknown or empty delivery word on a node becomes Lazy here, whereas parse_skill_markdown
  // refuses an unknown one.
  auto mode = skill_delivery_mode(node_text_property(g, node, "delivery"));
  s.delivery = mode.ok() ? *mode : SkillDelivery::Lazy;
  return s;
}

}  // namespace

std::string_view skill_delivery_name(SkillDelivery d) { return d == SkillDelivery::Eager ? "eager" : "lazy"; }

// The match is exact and case-sensitive: "Eager" is refused.
Result<SkillDelivery> skill_delivery_mode(std::string_view word) {
  if (word == "eager") return SkillDelivery::Eager;
  if (word == "lazy") return SkillDelivery::Lazy;
  return invalid("delivery", "'eager' or 'lazy'", std::string(word));
}

Result<void> check_skill_name(std::string_view name) {
  if (trim_unicode_whitespace(name).empty()) return invalid("name", "a non-empty skill name", "empty");
  // The name becomes a file name in export_skills, so "." and "..", which stand for directories,
  // are refused by name.
  if (name == "." || name == ".." || !is_path_safe_token(name))
    return invalid("name", "a single path-safe token (no whitespace, '/', '\\' or ':')", std::string(name));
  return ok();
}

// Stops at the first failed check: name, then description, then body. The body limit counts bytes,
// not characters, and a body of exactly kSkillBodyLimit bytes passes.
Result<void> validate_skill(const SkillRecord& skill) {
  TESSEL_TRY(check_skill_name(skill.name));
  if (trim_unicode_whitespace(skill.description).empty())
    return invalid("description", "a non-empty description — it is all an agent sees before asking for the body",
                   "empty");
  if (skill.body.size() > kSkillBodyLimit)
    return invalid("body", fmt::format("at most {} bytes", kSkillBodyLimit),
                   fmt::format("{} bytes", skill.body.size()));
  return ok();
}

// A linear scan that compares names first and builds the full record, body included, only for the
// first match.
Result<SkillRecord> find_skill(const DirGraph& g, std::string_view name) {
  for (std::uint32_t n : nodes_of_reserved_type(g, kSkillType))
    if (node_text_property(g, n, "name") == name) return skill_from_node(g, n, true);
  return GraphError(GraphError::NodeNotFound{std::string(kSkillType), std::string(name)});
}

std::vector<SkillRecord> list_skills(const DirGraph& g) {
  std::vector<SkillRecord> out;
  for (std::uint32_t n : nodes_of_reserved_type(g, kSkillType)) out.push_back(skill_from_node(g, n, false));
  // Names compare byte by byte, so "Zed" sorts before "apple"; equal names keep their scan order.
  std::stable_sort(out.begin(), out.end(), [](const SkillRecord& a, const SkillRecord& b) { return a.name < b.name; });
  return out;
}

Result<void> refuse_read_only_skills(const DirGraph& g) {
  if (!g.read_only) return ok();
  return GraphError(GraphError::ReadOnly{
      "Graph is in read-only mode — skills cannot be created, updated or deleted. Re-enable mutations before "
      "writing skills."});
}

// Returns true when a skill of that name was already there and false when it was created. The
// lookup has to come before the MERGE, after which the name would be found either way.
Result<bool> set_skill(DirGraph& g, const SkillRecord& skill) {
  TESSEL_TRY(validate_skill(skill));
  TESSEL_TRY(refuse_read_only_skills(g));
  const bool existed = find_skill(g, skill.name).ok();
  ValueList tools;
  for (const std::string& t : skill.references_tools) tools.emplace_back(t);
  PropEntries props;
  props.emplace_back("body", Value(skill.body));
  props.emplace_back("delivery", Value(skill_delivery_name(skill.delivery)));
  props.emplace_back("description", Value(skill.description));
  props.emplace_back("references_tools", Value(std::move(tools)));
  cypher::exec::QueryOptions options;
  options.params.emplace("name", Value(skill.name));
  options.params.emplace("props", Value(prop_map_from_entries(std::move(props))));
  // MERGE reuses the node with this name, and += overwrites the four properties in props while
  // leaving others on the node alone. Name and values travel as parameters, so quotes in them
  // cannot change the statement; only the label is formatted in, as Cypher takes no parameter
  // there in this form. The doubled braces are fmt escapes for single ones.
  TESSEL_TRY(
      cypher::exec::execute_mut(g, fmt::format("MERGE (s:{} {{name: $name}}) SET s += $props", kSkillType), options));
  return existed;
}

// A missing name gives false without running a statement, but a read-only graph is an error even
// then. DETACH also removes the node's relationships, without which the delete would fail on a
// connected node.
Result<bool> delete_skill(DirGraph& g, std::string_view name) {
  TESSEL_TRY(refuse_read_only_skills(g));
  if (!find_skill(g, name).ok()) return false;
  cypher::exec::QueryOptions options;
  options.params.emplace("name", Value(std::string(name)));
  TESSEL_TRY(
      cypher::exec::execute_mut(g, fmt::format("MATCH (s:{} {{name: $name}}) DETACH DELETE s", kSkillType), options));
  return true;
}

std::string skill_to_markdown(const SkillRecord& skill) {
  std::string out;
  out.reserve(skill.body.size() + 256);
  // Double-quoted with every control character, DEL, C1 and line separator
  // escaped, so PyYAML and our reader get each text back unchanged.
  out += "---\nname: " + vault::write_quoted_string(skill.name) +
         "\ndescription: " + vault::write_quoted_string(skill.description) + "\nreferences_tools:\n";
  for (const std::string& tool : skill.references_tools) out += "  - " + vault::write_quoted_string(tool) + "\n";
  out += "delivery: " + vault::write_quoted_string(skill_delivery_name(skill.delivery)) + "\n---\n\n";
  // The body goes in verbatim, after the closing marker and one blank line.
  out += skill.body;
  return out;
}

// Text without front matter leaves the map empty, so validate_skill at the end decides whether the
// record stands. An absent or empty delivery means Lazy.
Result<SkillRecord> parse_skill_markdown(std::string_view text) {
  SplitMarkdown split = split_front_matter(text);
  FrontMatter map;
  if (split.front_matter) {
    auto parsed = parse_front_matter(*split.front_matter);
    if (!parsed.ok()) return GraphError::argument(parsed.error());
    map = std::move(parsed).value();
  }
  SkillRecord s;
  s.name = front_matter_text(map, "name");
  s.description = front_matter_text(map, "description");
  s.references_tools = front_matter_list(map, "references_tools");
  s.body = std::move(split.body);
  const std::string delivery = front_matter_text(map, "delivery");
  s.delivery = delivery.empty() ? SkillDelivery::Lazy : TESSEL_TRY(skill_delivery_mode(delivery));
  TESSEL_TRY(validate_skill(s));
  return s;
}

Result<std::vector<std::string>> export_skills(const DirGraph& g, const std::string& directory) {
  // Names come from graph data: each is checked again, all before any file
  // is written.
  std::vector<SkillRecord> skills = list_skills(g);
  for (const SkillRecord& s : skills) TESSEL_TRY(check_skill_name(s.name));
  TESSEL_TRY(make_directories(directory));
  std::vector<std::string> written;
  for (const SkillRecord& listed : skills) {
    // list_skills leaves bodies out, so each skill is read again by name before it is rendered. A
    // skill "review" exported to "out" lands in "out/review.md".
    SkillRecord full = TESSEL_TRY(find_skill(g, listed.name));
    TESSEL_TRY(write_new_file(directory + "/" + full.name + ".md", skill_to_markdown(full)));
    written.push_back(full.name);
  }
  return written;
}

// The read-only check comes first, so such a graph is refused before any file is touched. Returns
// the stored names in file order.
Result<std::vector<std::string>> import_skills(DirGraph& g, const std::string& path) {
  TESSEL_TRY(refuse_read_only_skills(g));
  std::vector<std::string> files = TESSEL_TRY(markdown_files_at(path));
  // Every file is read and checked before the first skill is stored, so a
  // bad file leaves the graph as it was.
  std::vector<SkillRecord> skills;
  for (const std::string& file : files) {
    std::string text = TESSEL_TRY(read_text_file(file));
    auto parsed = parse_skill_markdown(text);
    // The parse error knows nothing of its source, so it is wrapped with the file's path.
    if (!parsed.ok()) return GraphError(GraphError::FileFormat{file, parsed.error().to_string()});
    skills.push_back(std::move(parsed).value());
  }
  std::vector<std::string> stored;
  for (const SkillRecord& skill : skills) {
    // Two files with the same skill name both pass through here: the later one overwrites the
    // earlier, and the name appears twice in the result.
    TESSEL_TRY(set_skill(g, skill));
    stored.push_back(skill.name);
  }
  return stored;
}

}  // namespace tessel::recipes
