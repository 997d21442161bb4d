#include "mcp-server/boot/skill_layer.h"

#include <spdlog/spdlog.h>

#include "graph/languages/cypher/executor/pipeline/dir_graph_view.h"
#include "rivet/server/skills/builtin_skills.h"
#include "rivet/server/skills/skill_injection.h"
#include "rivet/server/skills/skill_registry.h"

namespace tessel::mcp {

namespace {

// Whether the served graph knows any of the node types; unknown without one.
std::shared_ptr<const rivet::SkillGraphProbe> served_graph_probe(std::shared_ptr<ServedGraph> served) {
  auto probe = std::make_shared<rivet::SkillGraphProbe>();
  probe->has_node_types = [served](const std::vector<std::string>& types) -> std::optional<bool> {
    ReaderLock lock(served->mu);
    if (!served->graph) return std::nullopt;
    cypher::exec::DirGraphPlannerView view(**served->graph);
    for (const std::string& type : types) {
      if (view.label_is_known(type)) return true;
    }
    return false;
  };
  return probe;
}

}  // namespace

std::optional<std::string> install_skill_layer(const rivet::RivetServer& server,
                                               const std::optional<rivet::WorkspaceManifest>& manifest,
                                               std::shared_ptr<ServedGraph> served) {
  // Without a manifest (and without producer skills) the server serves none.
  if (!manifest) return std::nullopt;
  const std::filesystem::path manifest_path(manifest->path);
  rivet::SkillLayerConfig config = rivet::add_framework_skills({});
  config.graph_probe = served_graph_probe(std::move(served));
  config = rivet::find_project_skill_dir(std::move(config), manifest_path);
  auto applied = rivet::apply_manifest_skills(std::move(config), manifest->skills, manifest_path);
  if (auto* error = std::get_if<rivet::SkillError>(&applied)) {
    if (error->kind == rivet::SkillError::Kind::PathNotDirectory) {
      return error->message() + ". Declared by `skills:` in " + manifest->path +
             ". Create the directory, or drop the entry — a skills path that is not there disables every skill in "
             "the session, bundled ones included.";
    }
    spdlog::warn("skills registry build failed; skills disabled for this session (error={})", error->message());
    return std::nullopt;
  }
  auto loaded = rivet::load_skill_layers(std::move(std::get<rivet::SkillLayerConfig>(applied)));
  if (auto* error = std::get_if<rivet::SkillError>(&loaded)) {
    spdlog::warn("skills registry build failed; skills disabled for this session (error={})", error->message());
    return std::nullopt;
  }
  const rivet::SkillRegistry& registry = std::get<rivet::SkillRegistry>(loaded);
  for (const auto& skipped : registry.diagnostics) {
    spdlog::warn("skill entry skipped (path={}, error={})", skipped.source, skipped.message);
  }
  std::uint64_t total = 0;
  for (const auto& entry : registry.skills) total += entry.second.body.size();
  if (total > rivet::kSkillSessionLimit) {
    spdlog::warn(
        "skill bodies exceed the session budget: nothing is dropped and nothing is truncated — every skill is still "
        "served, and the overrun is context every client pays for on every tools/list. Trim a skill, or narrow an "
        "`applies_when:` gate, to get under it (total_bytes={}, limit={}, over_by={})",
        total, rivet::kSkillSessionLimit, total - rivet::kSkillSessionLimit);
  }
  rivet::inject_skills(server, registry);
  return std::nullopt;
}

}  // namespace tessel::mcp
