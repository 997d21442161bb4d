/*
 * Turns skill texts from memory, the manifest and directories into one map from name to skill. The
 * setup functions take a config by value and return it changed, and load_skill_layers then
 * consumes the result. It gathers the layers from lowest to highest precedence in one list and
 * inserts them in that order, so the last entry for a name wins. A bad owned, inline or directory
 * skill becomes a diagnostic and is skipped, while a malformed built-in skill or a directory that
 * cannot be opened ends the load with an error.
 */
#include "rivet/server/skills/skill_registry.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace tessel::rivet {

namespace fs = std::filesystem;

std::string SkillLayer::text() const {
  switch (kind) {
    case Kind::Project: return "project";
    case Kind::Pack: return "pack:" + payload;
    case Kind::Owned: return "owned:" + payload;
    case Kind::Inline: return "inline";
    case Kind::Bundled: return "bundled";
  }
  return "project";
}

namespace {

// A JSON string is also a valid double-quoted YAML scalar, so quotes, colons and line feeds in a
// value cannot break the front matter. The replace handler substitutes invalid UTF-8 where dump
// would otherwise throw.
std::string quoted_yaml(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::string> read_whole_file(const fs::path& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // errno is read straight after the failed open, before another library call can change it.
    error = std::error_code(errno, std::generic_category()).message();
    return std::nullopt;
  }
  std::ostringstream buffer;
  // For an empty file this sets the fail bit on the buffer, not on the input, so the result is an
  // empty string and no error.
  buffer << in.rdbuf();
  if (in.bad()) {
    error = "read failed";
    return std::nullopt;
  }
  return buffer.str();
}

SkillResult<SkillEntry> load_skill_file(const fs::path& path, const SkillLayer& layer) {
  std::string error;
  const auto text = read_whole_file(path, error);
  if (!text) return SkillError::io(path.string(), error);
  // The size covers the whole file, front matter included. Exactly 16384 bytes still passes; 16385
  // is refused.
  if (text->size() > kSkillHardLimit) return SkillError::too_large(path.string(), text->size(), kSkillHardLimit);
  if (text->size() > kSkillSoftLimit) {
    spdlog::warn("skill exceeds the soft size limit; consider splitting (path={}, bytes={}, soft_limit={})",
                 path.string(), text->size(), kSkillSoftLimit);
  }
  auto parsed = parse_skill_file(*text, path.string());
  if (auto* e = std::get_if<SkillError>(&parsed)) return std::move(*e);
  auto& skill = std::get<ParsedSkill>(parsed);
  return SkillEntry{layer, std::move(skill.frontmatter), std::move(skill.body)};
}

// Limits and parsing shared by the owned and inline layers.
std::optional<SkillEntry> load_labelled(const std::string& text, const std::string& label, const SkillLayer& layer,
                                        std::string_view what, std::vector<SkillDiagnostic>& diagnostics) {
  // On failure the reason goes into the caller's diagnostics and the result is empty, so the
  // caller moves on to its next skill. The size is checked before parsing, so an oversized text is
  // never parsed.
  if (text.size() > kSkillHardLimit) {
    spdlog::warn("{} skill exceeds the hard size limit; skipping (path={})", what, label);
    diagnostics.push_back({label, SkillError::too_large(label, text.size(), kSkillHardLimit).message()});
    return std::nullopt;
  }
  if (text.size() > kSkillSoftLimit) {
    spdlog::warn("{} skill exceeds the soft size limit; consider splitting (path={}, bytes={}, soft_limit={})", what,
                 label, text.size(), kSkillSoftLimit);
  }
  auto parsed = parse_skill_file(text, label);
  if (auto* e = std::get_if<SkillError>(&parsed)) {
    spdlog::warn("failed to parse {} skill; skipping (path={}, error={})", what, label, e->message());
    diagnostics.push_back({label, e->message()});
    return std::nullopt;
  }
  auto& skill = std::get<ParsedSkill>(parsed);
  return SkillEntry{layer, std::move(skill.frontmatter), std::move(skill.body)};
}

}  // namespace

// A missing directory gives an empty load, not an error. Entries keep the order in which the file
// system lists them, so if two files in one directory declare the same name, the one listed later
// wins in load_skill_layers.
SkillResult<SkillDirLoad> load_skill_dir(const fs::path& dir, const SkillLayer& layer) {
  SkillDirLoad load;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return load;
  fs::directory_iterator it(dir, ec);
  if (ec) return SkillError::io(dir.string(), ec.message());
  for (const fs::directory_iterator end; it != end;) {
    const fs::directory_entry entry = *it;
    const fs::path& path = entry.path();
    // Accepts grep.md but not notes.txt or a bare .md. The match is case-sensitive, and
    // subdirectories are not searched.
    if (path.extension() == ".md" && path.stem() != "" && path.filename() != ".md") {
      auto loaded = load_skill_file(path, layer);
      if (auto* e = std::get_if<SkillError>(&loaded)) {
        spdlog::warn("failed to load skill; skipping (path={}, error={})", path.string(), e->message());
        load.diagnostics.push_back({path.string(), e->message()});
      } else {
        load.entries.push_back(std::move(std::get<SkillEntry>(loaded)));
      }
    }
    // The error_code form reports a failed step without throwing. The loop then stops and keeps
    // the skills already loaded.
    it.increment(ec);
    if (ec) {
      spdlog::warn("failed to read directory entry; skipping (dir={}, error={})", dir.string(), ec.message());
      load.diagnostics.push_back({dir.string(), fmt::format("failed to read directory entry: {}", ec.message())});
      break;
    }
  }
  return load;
}

// A relative path counts from the manifest's directory, not the working directory: "p1" in
// /w/m.yaml becomes /w/p1. A manifest path without a parent uses ".".
fs::path resolve_skill_path(const std::string& written, const fs::path& manifest_path) {
  const fs::path path(written);
  if (path.is_absolute()) return path;
  if (written.rfind("~/", 0) == 0) {
    // Both characters of "~/" are cut, because joining a part that starts with a slash would
    // discard the home directory. Without HOME the text is treated as an ordinary relative path.
    if (const char* home = std::getenv("HOME"); home != nullptr) return fs::path(home) / written.substr(2);
  }
  const fs::path dir = manifest_path.has_parent_path() ? manifest_path.parent_path() : fs::path(".");
  return dir / path;
}

// Looks beside the manifest for a directory named after its stem: workspace_mcp.yaml leads to
// workspace_mcp.skills. If there is none, project_dir stays as it was passed in.
SkillLayerConfig find_project_skill_dir(SkillLayerConfig config, const fs::path& manifest_path) {
  const fs::path dir = manifest_path.has_parent_path() ? manifest_path.parent_path() : fs::path(".");
  const std::string stem = manifest_path.has_filename() ? manifest_path.stem().string() : "manifest";
  const fs::path candidate = dir / (stem + ".skills");
  std::error_code ec;
  if (fs::is_directory(candidate, ec)) config.project_dir = candidate;
  return config;
}

SkillResult<SkillLayerConfig> apply_manifest_skills(SkillLayerConfig config,
                                                    const std::optional<std::vector<ManifestSkillItem>>& skills,
                                                    const fs::path& manifest_path) {
  // Clearing this flag drops the owned skills too, since load_skill_layers reads both groups under
  // it. A project directory that was already found still loads.
  if (!skills) {
    config.include_builtin = false;
    return config;
  }
  for (const ManifestSkillItem& item : *skills) {
    if (const bool* flag = std::get_if<bool>(&item)) {
      // The flag is only raised here, so a list without true leaves the value the caller passed.
      if (*flag) config.include_builtin = true;
    } else if (const auto* written = std::get_if<std::string>(&item)) {
      const fs::path resolved = resolve_skill_path(*written, manifest_path);
      std::error_code ec;
      // One bad path fails the whole call, and the items already taken from the list are lost with
      // the local config.
      if (!fs::is_directory(resolved, ec)) return SkillError::path_not_directory(*written, resolved.string());
      config.packs.emplace_back(resolved, *written);
    } else {
      config.inline_skills.push_back(std::get<InlineSkill>(item));
    }
  }
  return config;
}

// Inline skills are written back out as file text so that they meet the same size limits and
// parser as the owned ones. The delivery word is passed on unchecked for the parser to judge.
std::string render_inline_skill(const InlineSkill& skill) {
  std::string yaml = "name: " + quoted_yaml(skill.name) + "\ndescription: " + quoted_yaml(skill.description) + "\n";
  if (!skill.references_tools.empty()) {
    yaml += "references_tools:\n";
    for (const auto& tool : skill.references_tools) yaml += "- " + quoted_yaml(tool) + "\n";
  }
  if (skill.delivery) yaml += "delivery: " + quoted_yaml(*skill.delivery) + "\n";
  if (skill.applies_when) yaml += "applies_when:\n" + write_applies_when(*skill.applies_when, 2);
  // The body ends in a line feed either way: "abc" becomes "abc\n", an empty body becomes "\n",
  // and one that already ends in a line feed is unchanged.
  const bool needs_lf = skill.body.empty() || skill.body.back() != '\n';
  return fmt::format("---\n{}---\n{}{}", yaml, skill.body, needs_lf ? "\n" : "");
}

// The order of the blocks below is the precedence rule. Moving one changes which skill wins when
// names clash.
SkillResult<SkillRegistry> load_skill_layers(SkillLayerConfig config) {
  SkillRegistry registry;
  registry.graph_probe = config.graph_probe;
  std::vector<SkillEntry> ordered;  // insertion order of the resolution

  if (config.include_builtin) {
    for (const auto& [key, text] : config.builtin_skills) {
      auto parsed = parse_skill_file(text, fmt::format("<bundled:{}>", key));
      if (auto* e = std::get_if<SkillError>(&parsed)) return SkillError::builtin_malformed(key, e->message());
      auto& skill = std::get<ParsedSkill>(parsed);
      // The key and the front matter name must agree, because the registry is later filled by
      // front matter name alone.
      if (skill.frontmatter.name != key) {
        return SkillError::builtin_malformed(
            key, fmt::format("frontmatter name {} does not match the bundled key {}", skill.frontmatter.name, key));
      }
      ordered.push_back(
          {SkillLayer{SkillLayer::Kind::Bundled, ""}, std::move(skill.frontmatter), std::move(skill.body)});
    }
    for (const OwnedSkillGroup& group : config.owned) {
      // For an owned source only the payload is used, giving <owned:producer:big>, since text()
      // would repeat the "owned:" prefix.
      const std::string group_label =
          group.source.kind == SkillLayer::Kind::Owned ? group.source.payload : group.source.text();
      for (const auto& [key, text] : group.skills) {
        const std::string label = fmt::format("<owned:{}:{}>", group_label, key);
        auto entry = load_labelled(text, label, group.source, "owned", registry.diagnostics);
        if (!entry) continue;
        // A text under key "a" that names itself "b" is left out under both names, but the rest of
        // its group still loads.
        if (entry->frontmatter.name != key) {
          const std::string mismatch =
              fmt::format("frontmatter name {} does not match the owned key {}", entry->frontmatter.name, key);
          spdlog::warn("owned skill name mismatch; skipping (path={}, error={})", label, mismatch);
          registry.diagnostics.push_back({label, mismatch});
          continue;
        }
        ordered.push_back(std::move(*entry));
      }
    }
  }
  for (const InlineSkill& skill : config.inline_skills) {
    const std::string label = fmt::format("<inline:{}>", skill.name);
    auto entry = load_labelled(render_inline_skill(skill), label, SkillLayer{SkillLayer::Kind::Inline, ""}, "inline",
                               registry.diagnostics);
    if (entry) ordered.push_back(std::move(*entry));
  }
  // Packs are read in manifest order, which keeps their diagnostics in that order, and are held
  // apart so they can be inserted in reverse.
  std::vector<std::vector<SkillEntry>> pack_lists;
  for (const auto& [resolved, written] : config.packs) {
    auto loaded = load_skill_dir(resolved, SkillLayer{SkillLayer::Kind::Pack, resolved.string()});
    if (auto* e = std::get_if<SkillError>(&loaded)) return std::move(*e);
    auto& load = std::get<SkillDirLoad>(loaded);
    for (auto& d : load.diagnostics) registry.diagnostics.push_back(std::move(d));
    pack_lists.push_back(std::move(load.entries));
  }
  // Packs go in from the last to the first, so an earlier pack wins.
  for (auto it = pack_lists.rbegin(); it != pack_lists.rend(); ++it) {
    // With packs p1 and p2 both holding "x", p2's entry is added first and p1's then replaces it.
    for (auto& entry : *it) ordered.push_back(std::move(entry));
  }
  if (config.project_dir) {
    auto loaded = load_skill_dir(*config.project_dir, SkillLayer{SkillLayer::Kind::Project, ""});
    if (auto* e = std::get_if<SkillError>(&loaded)) return std::move(*e);
    auto& load = std::get<SkillDirLoad>(loaded);
    for (auto& d : load.diagnostics) registry.diagnostics.push_back(std::move(d));
    for (auto& entry : load.entries) ordered.push_back(std::move(entry));
  }

  std::map<std::string, std::vector<std::string>> candidates;
  for (auto& entry : ordered) {
    // Copied out because the entry is moved into the map below. A later entry replaces the earlier
    // one whole; no fields are merged.
    const std::string name = entry.frontmatter.name;
    candidates[name].push_back(entry.layer.text());
    registry.skills.insert_or_assign(name, std::move(entry));
  }
  // Layers are listed from lowest to highest precedence, so the last candidate in the log is the
  // winner. A name found twice in one layer is logged as well.
  for (const auto& [name, layers] : candidates) {
    if (layers.size() < 2) continue;
    const auto it = registry.skills.find(name);
    spdlog::info("skill resolved across multiple layers (skill={}, candidates=[{}], winner={})", name,
                 fmt::join(layers, ", "), it != registry.skills.end() ? it->second.layer.text() : "<none>");
  }
  // Counts the bodies of the winning skills only, without front matter. Passing this limit just
  // logs a warning and drops nothing.
  std::uint64_t total = 0;
  for (const auto& [name, entry] : registry.skills) total += entry.body.size();
  if (total > kSkillSessionLimit) {
    spdlog::warn(
        "total resolved skill body size exceeds session limit; consider trimming or splitting skills (total_bytes={}, "
        "limit={}, skill_count={})",
        total, kSkillSessionLimit, registry.skills.size());
  }
  return registry;
}

}  // namespace tessel::rivet
