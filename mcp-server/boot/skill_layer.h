// The server's skills: the framework's built-in skills and the manifest's
// `skills:` declaration (bundled, skill directories, inline skills, and the
// "<manifest stem>.skills" directory beside the manifest) and the served
// graph's own skills, resolved into the
// framework server's prompts, skill tool and tool-description blocks.
#pragma once

#include "rivet/server/skills/skill_injection.h"

#include <memory>
#include <optional>
#include <string>

#include "graph/recipes/skills.h"
#include "mcp-server/graph_tools/served_graph.h"
#include "rivet/server/manifest/manifest.h"
#include "rivet/server/rivet_server.h"

namespace tessel::mcp {

// An error text ends the boot: a declared skills path that is not there.
// Other registry failures are logged and serve no skills. A single-graph
// server also serves the graph's own skills; every later change of the
// served graph builds the layer again and re-injects it.
struct SkillLayerMode {
  bool reads_graph_skills = false;  // single-graph and vault modes
  bool vault = false;
  bool recipe_catalog = false;  // a recipe catalogue is served
};
// What the boot's layer served of the graph's own skills, for the status
// line: the valid ones and their body bytes, how many the layer serves
// (none when no registry was installed), and "<name>: <error>" per skipped one.
struct SkillLayerReport {
  std::size_t graph_skills = 0;
  std::size_t graph_bytes = 0;
  std::optional<std::size_t> graph_served;
  std::vector<std::string> graph_warnings;
  // The producer's skills handed in, their body bytes, and how many the
  // layer serves (none when no registry was installed).
  std::size_t producer_given = 0;
  std::size_t producer_bytes = 0;
  std::optional<std::size_t> producer_served;
};
// The connected client, once the handshake has completed; a rebuilt skill
// layer tells it that the tool list changed.
struct ClientPeerSlot {
  Mutex mu;
  std::shared_ptr<rivet::Peer> peer ABSL_GUARDED_BY(mu);
};
std::optional<std::string> install_skill_layer(const rivet::RivetServer& server,
                                               const std::optional<rivet::WorkspaceManifest>& manifest,
                                               std::shared_ptr<ServedGraph> served, const SkillLayerMode& mode,
                                               SkillLayerReport* report = nullptr,
                                               std::shared_ptr<ClientPeerSlot> client = nullptr,
                                               const std::vector<recipes::SkillRecord>& producer = {});

// The skills index: `<skills count="N" get-via="skill(name)">`, one line per
// served skill ("<name> [eager|lazy] — <first sentence>"), `</skills>`;
// none when no skill is served.
std::optional<std::string> render_skills_index(const std::vector<rivet::ServedSkill>& skills);

}  // namespace tessel::mcp
