/*
 * Builds the set of skills the server offers and keeps it in step with the served graph.
 * Installation first checks the producer's skills, then gathers built-in, producer and
 * graph-carried skills into one configuration, applies the manifest's declaration and loads a
 * registry from it. The registry is injected into the server and a short index of the result is
 * stored on the served graph. A callback left on the served graph repeats the build from the same
 * sources after each change, swaps the skills, renews the index and tells the client to list its
 * tools again. Graph reads happen under the served graph's lock.
 */
#include "mcp-server/boot/skill_layer.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include <spdlog/spdlog.h>

#include "graph/languages/cypher/executor/pipeline/dir_graph_view.h"
#include "graph/recipes/skills.h"
#include "mcp-server/boot/builtin_skills.h"
#include "mcp-server/graph_tools/code_source_tool.h"
#include "rivet/server/service_loop.h"
#include "rivet/server/skills/builtin_skills.h"
#include "rivet/server/skills/skill_injection.h"
#include "rivet/server/skills/skill_registry.h"

namespace tessel::mcp {

namespace {

// Whether the served graph knows any of the node types, or a property of a
// node type; unknown without a graph.
std::shared_ptr<const rivet::SkillGraphProbe> served_graph_probe(std::shared_ptr<ServedGraph> served) {
  // Both probes share ownership of the ServedGraph and take its lock on each call, so they answer
  // for the graph present at that moment and not for the one present when the probe was made.
  auto probe = std::make_shared<rivet::SkillGraphProbe>();
  probe->has_node_types = [served](const std::vector<std::string>& types) -> std::optional<bool> {
    ReaderLock lock(served->mu);
    if (!served->graph) return std::nullopt;
    cypher::exec::DirGraphPlannerView view(**served->graph);
    for (const std::string& type : types) {
      // One known type is enough; an empty list of types gives false.
      if (view.label_is_known(type)) return true;
    }
    return false;
  };
  probe->has_property = [served](const std::string& type, const std::string& property) -> std::optional<bool> {
    ReaderLock lock(served->mu);
    if (!served->graph) return std::nullopt;
    cypher::exec::DirGraphPlannerView view(**served->graph);
    const std::optional<std::vector<std::string>> keys = view.node_type_properties(type);
    // An unknown node type is a definite no, unlike a missing graph, which gives no answer.
    if (!keys) return false;
    return std::find(keys->begin(), keys->end(), property) != keys->end();
  };
  return probe;
}

// The served graph's own skills as skill files, each checked first; a skill
// that does not pass is left out with a warning.
rivet::OwnedSkillGroup graph_carried_skills(ServedGraph& served, SkillLayerReport& report) {
  // Works in two stages: records are copied out under the reader lock, then checked and rendered
  // after it is released, so that validation and logging do not hold up a writer.
  rivet::OwnedSkillGroup group;
  group.source = rivet::SkillLayer{rivet::SkillLayer::Kind::Owned, "graph"};
  std::vector<recipes::SkillRecord> skills;
  {
    ReaderLock lock(served.mu);
    // Without a graph the group is still returned, with its source set and no skills.
    if (!served.graph) return group;
    const DirGraph& graph = **served.graph;
    for (const recipes::SkillRecord& listed : recipes::list_skills(graph)) {
      auto full = recipes::find_skill(graph, listed.name);
      if (full.ok()) skills.push_back(std::move(*full));
    }
  }
  for (const recipes::SkillRecord& skill : skills) {
    if (auto valid_skill = recipes::validate_skill(skill); !valid_skill.ok()) {
      spdlog::warn("graph-carried skill skipped (skill={}, error={})", skill.name, valid_skill.error().to_string());
      report.graph_warnings.push_back(skill.name + ": " + valid_skill.error().to_string());
      continue;
    }
    std::string markdown = recipes::skill_to_markdown(skill);
    // The parse result is used just as a test that the rendered markdown reads back as a skill
    // file; what gets stored is the markdown.
    auto parsed = rivet::parse_skill_file(markdown, "<graph>");
    if (auto* error = std::get_if<rivet::SkillError>(&parsed)) {
      spdlog::warn("graph-carried skill skipped (skill={}, error={})", skill.name, error->message());
      report.graph_warnings.push_back(skill.name + ": " + error->message());
      continue;
    }
    group.skills.emplace_back(skill.name, std::move(markdown));
    // Counts skills that passed both checks. A skill counted here may still lose out when the
    // layers are resolved, which is why the number actually served is counted separately after
    // injection.
    ++report.graph_skills;
    // Measures the body alone, without the header that rendering adds.
    report.graph_bytes += skill.body.size();
  }
  return group;
}

// The inputs of a build, gathered once so that every rebuild starts from the same manifest and
// producer files; what can differ between builds is read afresh from the graph and from disk.
struct SkillSources {
  std::optional<rivet::WorkspaceManifest> manifest;
  // The producer's skills as skill files: (name, markdown).
  std::vector<std::pair<std::string, std::string>> producer;
  std::shared_ptr<ServedGraph> served;
  // Gates the graph's own skills; when false they are neither read nor counted.
  bool reads_graph_skills = false;
  bool vault_mode = false;
  bool recipe_catalog = false;
};

// Outcome of one build. The registry is set just when each step succeeded; otherwise `error` is
// set, and `fatal` beside it for a missing skills directory. The report may hold graph counts even
// when the build failed.
struct BuiltLayer {
  std::optional<rivet::SkillRegistry> registry;
  std::optional<std::string> fatal;  // ends the boot
  std::optional<std::string> error;  // logged; no skills
  SkillLayerReport report;
};

BuiltLayer build_skill_registry(const SkillSources& sources) {
  BuiltLayer built;
  // The server's own skills for this mode and graph, then the framework's.
  rivet::SkillLayerConfig config;
  // Chosen anew on each build, since a changed graph may turn into a code graph or stop being one.
  config.builtin_skills =
      server_builtin_skills({sources.vault_mode, serves_code_graph(*sources.served), sources.recipe_catalog});
  config = rivet::add_framework_skills(std::move(config));
  config.graph_probe = served_graph_probe(sources.served);
  // The producer files are copied, not moved, because the sources must survive for later rebuilds.
  config.owned.push_back({sources.producer, rivet::SkillLayer{rivet::SkillLayer::Kind::Owned, "producer"}});
  if (sources.reads_graph_skills) config.owned.push_back(graph_carried_skills(*sources.served, built.report));
  // Without a manifest the server's own layers are served, as a `true` entry.
  const std::filesystem::path manifest_path(sources.manifest ? sources.manifest->path : std::string());
  // Three cases: no manifest gives one `true` entry, a manifest with a skills list gives that
  // list, and a manifest without one gives an empty optional, which the next step may replace.
  std::optional<std::vector<rivet::ManifestSkillItem>> declaration =
      sources.manifest
          ? sources.manifest->skills
          : std::optional<std::vector<rivet::ManifestSkillItem>>(std::vector<rivet::ManifestSkillItem>{true});
  // With producer skills, a manifest that writes no `skills:` key serves
  // them (and the server's own layers), as one `true` entry; the file is
  // read again to tell an absent key from one the framework read as absent.
  if (sources.manifest && !sources.producer.empty()) {
    bool has_key = false;
    std::ifstream in(sources.manifest->path);
    if (in) {
      std::stringstream text;
      text << in.rdbuf();
      auto parsed = rivet::yaml_to_json(text.str());
      // Presence of the key is what counts, not its value: `skills: false` contains the key, so
      // the framework's reading of it stands.
      has_key = parsed.ok() && parsed->is_object() && parsed->contains("skills");
    }
    if (!has_key) declaration = std::vector<rivet::ManifestSkillItem>{true};
  }
  // The search for a project skill directory starts from the manifest's path, so it needs a
  // manifest.
  if (sources.manifest) config = rivet::find_project_skill_dir(std::move(config), manifest_path);
  auto applied = rivet::apply_manifest_skills(std::move(config), declaration, manifest_path);
  if (auto* error = std::get_if<rivet::SkillError>(&applied)) {
    // A declared directory that is not there ends the boot; other errors from the manifest step
    // merely leave the session without skills.
    if (error->kind == rivet::SkillError::Kind::PathNotDirectory) {
      built.fatal = error->message() + ". Declared by `skills:` in " +
                    (sources.manifest ? sources.manifest->path : std::string("<no manifest>")) +
                    ". Create the directory, or drop the entry — a skills path that is not there disables every "
                    "skill in the session, bundled ones included.";
    }
    // Set in the fatal case too, because a rebuild does not look at `fatal` and logs this text
    // instead.
    built.error = error->message();
    return built;
  }
  auto loaded = rivet::load_skill_layers(std::move(std::get<rivet::SkillLayerConfig>(applied)));
  if (auto* error = std::get_if<rivet::SkillError>(&loaded)) {
    built.error = error->message();
    return built;
  }
  built.registry = std::move(std::get<rivet::SkillRegistry>(loaded));
  // Single entries that could not be loaded are reported here and do not fail the build.
  for (const auto& skipped : built.registry->diagnostics) {
    spdlog::warn("skill entry skipped (path={}, error={})", skipped.source, skipped.message);
  }
  return built;
}

}  // namespace

// Shortens a description to one line: the first sentence if it ends within 160 bytes, else the
// whole text if that fits, else a cut with an ellipsis. Blank text gives an empty string, so the
// result holds a value in every case.
std::optional<std::string> skill_index_summary(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.erase(text.begin());
  while (!text.empty() && blank(text.back())) text.pop_back();
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A full stop ends the sentence only before a blank or at the end of the text, so "v1.2 adds.
    // More" passes over the stop in "1.2" and yields "v1.2 adds.".
    if (text[i] == '.' && (i + 1 == text.size() || blank(text[i + 1]))) {
      // i + 1 is the sentence's length with its stop. A longer first sentence leaves the loop at
      // once, as later ones end further on still.
      if (i + 1 <= 160) return text.substr(0, i + 1);
      break;
    }
  }
  if (text.size() <= 160) return text;
  // Steps back while the byte at the cut is a UTF-8 continuation byte, so no character is split. A
  // two-byte é at bytes 159 and 160 moves the cut to 159 and is dropped whole. Reading text[160]
  // is in range because the size is above 160 here.
  std::size_t cut = 160;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  while (!text.empty() && blank(text.back())) text.pop_back();
  // The limit applies before the ellipsis is added, so the result can be longer than 160 bytes.
  return text + "…";
}

// No skills gives no index at all, not an empty block. The count in the opening line equals the
// number of lines that follow.
std::optional<std::string> render_skills_index(const std::vector<rivet::ServedSkill>& skills) {
  if (skills.empty()) return std::nullopt;
  std::string out = "<skills count=\"" + std::to_string(skills.size()) + "\" get-via=\"skill(name)\">";
  for (const rivet::ServedSkill& s : skills) {
    out += "\n" + s.name + " [" + (s.delivery == rivet::SkillDelivery::Eager ? "eager" : "lazy") + "] — " +
           skill_index_summary(s.description).value_or("");
  }
  return out + "\n</skills>";
}

// A returned text means the boot must end: an invalid producer skill or a missing skills
// directory. An empty return covers both success and a session that runs without skills, so the
// caller cannot tell those apart from the return value.
std::optional<std::string> install_skill_layer(const rivet::RivetServer& server,
                                               const std::optional<rivet::WorkspaceManifest>& manifest,
                                               std::shared_ptr<ServedGraph> served, const SkillLayerMode& mode,
                                               SkillLayerReport* report, std::shared_ptr<ClientPeerSlot> client,
                                               const std::vector<recipes::SkillRecord>& producer) {
  // The producer's skills, each checked and rendered as a skill file.
  std::vector<std::pair<std::string, std::string>> producer_files;
  std::size_t producer_bytes = 0;
  for (const recipes::SkillRecord& skill : producer) {
    const auto invalid = [&](const std::string& error) {
      return "producer skill " + skill.name + " (ServerExtensions::with_skills) is invalid: " + error;
    };
    // The first invalid producer skill stops everything, whereas a bad skill carried by the graph
    // is merely skipped.
    if (auto valid = recipes::validate_skill(skill); !valid.ok()) return invalid(valid.error().to_string());
    std::string markdown = recipes::skill_to_markdown(skill);
    auto parsed = rivet::parse_skill_file(markdown, "<producer>");
    if (auto* error = std::get_if<rivet::SkillError>(&parsed)) return invalid(error->message());
    producer_files.emplace_back(skill.name, std::move(markdown));
    producer_bytes += skill.body.size();
  }
  // Filled in before the early return below, so the producer figures are there even when no layer
  // is built.
  if (report) {
    report->producer_given = producer.size();
    report->producer_bytes = producer_bytes;
  }
  // Without a manifest and without producer skills only vault mode serves skills.
  if (!manifest && producer.empty() && !mode.vault) return std::nullopt;
  auto sources = std::make_shared<SkillSources>(SkillSources{manifest, std::move(producer_files), served,
                                                             mode.reads_graph_skills, mode.vault, mode.recipe_catalog});
  BuiltLayer built = build_skill_registry(*sources);
  // Leaves before the callback is set and before any skill is injected.
  if (built.fatal) return built.fatal;
  if (report) {
    // The build knows nothing of the producer figures, so they are carried over before its report
    // replaces the caller's.
    built.report.producer_given = report->producer_given;
    built.report.producer_bytes = report->producer_bytes;
    *report = built.report;
  }
  const rivet::SkillReloader reloader = rivet::make_skill_reloader(server);
  // Every later change of the served graph builds the layer again.
  std::weak_ptr<ServedGraph> weak_served = served;
  // Set even if the first build failed, so a later graph change can still bring skills in. The
  // rebuild takes the graph's lock as a reader, so the callback must run after a writer has
  // released it. The caller's report is not captured and keeps describing the boot.
  served->on_graph_changed = [sources, reloader, weak_served, client] {
    BuiltLayer rebuilt = build_skill_registry(*sources);
    // On failure here or in the swap below, the callback returns before touching the index, so the
    // earlier one stays.
    if (!rebuilt.registry) {
      spdlog::warn("skill layer not rebuilt after the graph change (error={})", rebuilt.error.value_or(""));
      return;
    }
    auto served_skills = rivet::reinject_skills(reloader, *rebuilt.registry);
    if (!served_skills.ok()) {
      spdlog::warn("{}", served_skills.message());
      return;
    }
    spdlog::info("skill layer rebuilt after the graph change (skills={}, graph_skills={})", served_skills->size(),
                 rebuilt.report.graph_skills);
    // The index is renewed before the client is notified and even if no client is connected.
    if (auto target = weak_served.lock()) target->set_skills_index(render_skills_index(*served_skills));
    // The tool descriptions carry the skill pointers: the client lists them
    // again. The send runs on its own, so the tool call does not wait for it.
    std::shared_ptr<rivet::Peer> peer;
    // The peer pointer is copied under the lock and used after it, so sending does not hold the
    // slot.
    if (client) {
      MutexLock lock(client->mu);
      peer = client->peer;
    }
    if (!peer) {
      spdlog::warn("skills rebuilt before the client connected; tools/list_changed not sent");
      return;
    }
    // The task owns its copy of the peer, which keeps the peer alive until the send is done.
    const bool spawned = rivet::spawn_on_current_loop([peer] {
      if (!peer->notify("notifications/tools/list_changed", rivet::Json())) {
        spdlog::warn("tools/list_changed notification failed (error=the client connection is closed)");
      }
    });
    if (!spawned) spdlog::warn("no async runtime in reach; tools/list_changed not sent");
  };
  if (!built.registry) {
    spdlog::warn("skills registry build failed; skills disabled for this session (error={})", built.error.value_or(""));
    return std::nullopt;
  }
  std::uint64_t total = 0;
  for (const auto& entry : built.registry->skills) total += entry.second.body.size();
  // Going over the limit is only reported. The sum covers the whole registry and counts bodies in
  // bytes.
  if (total > rivet::kSkillSessionLimit) {
    spdlog::warn(
        "skill bodies exceed the session budget: nothing is dropped and nothing is truncated — every skill is still "
        "served, and the overrun is context every client pays for on every tools/list. Trim a skill, or narrow an "
        "`applies_when:` gate, to get under it (total_bytes={}, limit={}, over_by={})",
        total, rivet::kSkillSessionLimit, total - rivet::kSkillSessionLimit);
  }
  const std::vector<rivet::ServedSkill> served_skills = rivet::inject_skills(server, *built.registry);
  // Counts served skills by owner. The names passed in must match the "producer" and "graph"
  // labels given to the layers during the build, or the count is 0.
  const auto served_from = [&](const char* layer) {
    return static_cast<std::size_t>(
        std::count_if(served_skills.begin(), served_skills.end(), [layer](const rivet::ServedSkill& s) {
          return s.layer == rivet::SkillLayer{rivet::SkillLayer::Kind::Owned, layer};
        }));
  };
  const std::size_t producer_served = served_from("producer");
  if (report) {
    report->graph_served = served_from("graph");
    report->producer_served = producer_served;
  }
  if (producer_bytes > 0 && producer_served == 0) {
    spdlog::info(
        "producer skills served none — the manifest's `skills:` declaration excludes the binary's own layers "
        "(`skills: false`, or a list without `true`), or a graph or operator layer took every name (skills={})",
        producer.size());
  }
  served->set_skills_index(render_skills_index(served_skills));
  return std::nullopt;
}

}  // namespace tessel::mcp
