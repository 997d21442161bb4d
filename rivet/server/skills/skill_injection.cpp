/*
 * Publishes skills through a server's tool descriptions, its prompts and a loader tool.
 * inject_skills and reinject_skills both end in resolve_skills, which picks the skills that apply
 * from a snapshot of the tools, then edits copies of the routers and swaps them in under the
 * registry's write lock. Lazy skills leave a pointer in the tool description, and the loader
 * returns the body and records the load for the session. pending_skill_hint compares those records
 * with the skills of a tool to remind a session of what it has not loaded. The registry lock and
 * the session lock are taken one after the other, not nested.
 */
#include "rivet/server/skills/skill_injection.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "datatypes/sip_hasher.h"
#include "rivet/response_budget/response_budget.h"
#include "rivet/server/arg_schema.h"
#include "rivet/server/builtin_tools.h"
#include "rivet/server/server_state.h"

namespace tessel::rivet {

namespace {

// Both the blocks added to descriptions and the search that removes them rely on this prefix, so a
// rebuild can undo the pass before it.
constexpr std::string_view kMarkerPrefix = "<!-- mcp-skill:";

std::string quoted_name(const std::string& name) { return Json(name).dump(); }

// The closing part keeps names apart: the marker for `grep` is not found inside the one for
// `grep2`.
std::string marker_line(const std::string& name) { return std::string(kMarkerPrefix) + name + " -->"; }

std::string trimmed(std::string_view text) {
  // Taking an unsigned char matters, since std::isspace is undefined for negative values, which
  // bytes above 127 can be as plain char.
  const auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// Kept in the registry in place of the body, so that a later pass can notice a change. The result
// is compared with values stored earlier, so each pass has to hash in the same way.
std::uint64_t body_fingerprint(const std::string& body) {
  SipHasher hasher(1, 3);
  hasher.write(body);
  hasher.write(std::string_view("\xFF", 1));
  return hasher.finish();
}

// Values other than null and false count as enabled, even 0 or an empty object: {"a": null, "b":
// false, "c": 0} gives a and b false, c true. Anything but an object gives nullopt, with which an
// extension_enabled predicate fails.
std::optional<std::map<std::string, bool>> enabled_extensions(const Json& extensions) {
  if (!extensions.is_object()) return std::nullopt;
  std::map<std::string, bool> out;
  for (const auto& item : extensions.items()) {
    out[item.key()] = !(item.value().is_null() || (item.value().is_boolean() && !item.value().get<bool>()));
  }
  return out;
}

// Cuts a description at the first skill marker (and the blank line before it).
void strip_skill_blocks(Json& definition) {
  if (!definition.contains("description") || !definition["description"].is_string()) return;
  std::string description = definition["description"].get<std::string>();
  const std::size_t at = description.find(kMarkerPrefix);
  if (at == std::string::npos) return;
  std::size_t cut = at;
  // For "Search files\n\n" followed by a marker, the marker is at 14 and the cut falls at 12,
  // leaving the text as it was before the block was appended. Everything after the first marker
  // goes too.
  if (cut >= 2 && description[cut - 1] == '\n' && description[cut - 2] == '\n') cut -= 2;
  description.resize(cut);
  // A description made up of skill blocks alone belonged to a tool that had none, so the key is
  // removed again.
  if (description.empty()) {
    definition.erase("description");
  } else {
    definition["description"] = description;
  }
}

// Builds the loader tool. The handler owns copies of the names and bodies, so it answers from the
// pass that created it until a later pass installs a new route.
ToolRoute skill_tool_route(std::weak_ptr<RivetServer::State> weak, std::vector<std::string> served,
                           std::map<std::string, std::string> bodies) {
  ToolRoute route;
  route.definition =
      Json{{"name", kSkillToolName},
           {"description", kSkillToolDescription},
           {"inputSchema", ArgSchema("SkillArgs")
                               .field("name", FieldType::Text,
                                      "Name of the skill to load, exactly as the pointer in a tool\ndescription "
                                      "spells it.",
                                      true)
                               .description("Arguments to the framework's `skill(name)` loader.")
                               .build()}};
  route.handler = [weak, served = std::move(served), bodies = std::move(bodies)](
                      const std::string& tool, Json arguments, const RequestContext&) -> RpcAnswer {
    // The state owns the registry and so this route; a shared pointer in the handler would form a
    // cycle and keep the state alive for good.
    auto state = weak.lock();
    if (!state) return RpcAnswer::fail(internal_error("the server is gone"));
    const RivetServer server(state);
    std::string name;
    // Arguments that are not an object leave the name empty, and the lookup below then decides.
    // Wrong arguments and unknown names are answered as tool text through RpcAnswer::ok, not as a
    // failed call.
    if (arguments.is_object()) {
      const auto it = arguments.find("name");
      if (it == arguments.end()) {
        return RpcAnswer::ok(text_tool_result(
            finish_tool_text(server, tool, arguments, "invalid arguments: missing field `name`"), true));
      }
      if (!it->is_string()) {
        return RpcAnswer::ok(text_tool_result(
            finish_tool_text(
                server, tool, arguments,
                "invalid arguments: invalid type: " + std::string(it->type_name()) + ", expected a string"),
            true));
      }
      // Surrounding white space is dropped, so " grep " finds `grep`; beyond that the match is
      // exact.
      name = trimmed(it->get<std::string>());
    }
    const auto body = bodies.find(name);
    if (body == bodies.end()) {
      std::string names;
      for (const std::string& n : served) names += (names.empty() ? "" : ", ") + n;
      return RpcAnswer::ok(text_tool_result(
          finish_tool_text(server, tool, arguments,
                           "No skill named " + quoted_name(name) + " is active in this session. Active skills: " +
                               (names.empty() ? std::string("(none)") : names) + "."),
          true));
    }
    // Without a session the body is still returned, but nothing is recorded. The lock ends with
    // this block, before the answer text is put together.
    if (const ClientSession* session = current_tool_session()) {
      MutexLock lock(state->skill_sessions_mu);
      state->skill_sessions.record_loaded(session->key, name, std::chrono::steady_clock::now());
    }
    return RpcAnswer::ok(text_tool_result(finish_tool_text(server, tool, arguments, body->second), false));
  };
  return route;
}

// What one skill adds to tool descriptions, gathered before the write lock is taken. The targets
// hold just tools that were registered and enabled in the snapshot.
struct Injection {
  std::string name;
  std::string description;
  std::string body;
  SkillDelivery delivery;
  std::vector<std::string> targets;
};

// Runs one full pass: choose the skills, rebuild the tools and prompts, publish them, then reset
// sessions whose skill text changed. It can be repeated, because what the previous pass added is
// taken out first.
MessageOr<std::vector<ServedSkill>> resolve_skills(const std::shared_ptr<RivetServer::State>& state,
                                                   const SkillRegistry& registry) {
  int& depth = result_hook_depth();
  if (depth != 0) {
    return fail_text(
        "reinject_skills was called from inside a result-postprocess hook or a skill-resolution pass, and is refused "
        "there. Neither has a peer to send notifications/tools/list_changed through, so the rebuilt surface would be "
        "invisible to every connected client; a rebuild nested inside the resolution pass is additionally overwritten "
        "by the pass containing it. Return first, then drive reinject_skills from the tool handler and notify the "
        "peer.");
  }
  // Marks the pass as running, so a probe callback that calls reinject_skills is refused by the
  // test above. The destructor lowers the count on every way out, exceptions included.
  struct DepthScope {
    int& d;
    explicit DepthScope(int& depth_ref) : d(depth_ref) { ++d; }
    ~DepthScope() {
      if (d > 0) --d;
    }
  } scope(depth);

  std::shared_ptr<const ToolRouter> snapshot;
  std::optional<std::string> skill_tool;
  {
    // The lock covers just the copying of a pointer and a name, so the graph probe's callbacks
    // later run without it.
    ReaderLock lock(state->registry_mu);
    snapshot = state->registry.tools;
    skill_tool = state->registry.skill_tool_name;
  }
  std::set<std::string> registered;
  // A disabled tool counts as unregistered: it satisfies no tool_registered predicate and gets no
  // skill text.
  for (const auto& entry : snapshot->routes) {
    if (!snapshot->disabled.contains(entry.first)) registered.insert(entry.first);
  }
  const auto extensions = enabled_extensions(state->options.extensions);

  std::vector<ServedSkill> served;
  std::vector<PromptRoute> prompts;
  std::map<std::string, std::string> bodies;
  std::vector<Injection> injections;
  // The registry's map yields names in byte order.
  for (const auto& [name, entry] : registry.skills) {
    const SkillFrontmatter& fm = entry.frontmatter;
    // A skill with this name would be confused with the loader itself, so it is left out of
    // everything.
    if (name == kSkillToolName) {
      spdlog::warn("skill name collides with the framework's skill-loader tool; skipped (skill={})", name);
      continue;
    }
    const GateDecision gate =
        evaluate_applies_when(fm.applies_when, registry.graph_probe.get(), registered, extensions);
    if (!gate.eligible) {
      std::vector<std::string> labels;
      // Collects false and undecided predicates alike, as either one holds the skill back.
      for (const auto& outcome : gate.outcomes) {
        if (outcome.holds != true) labels.push_back(outcome.predicate);
      }
      spdlog::info("skill suppressed by applies_when predicates (skill={}, suppressed_by={})", name,
                   Json(labels).dump());
      continue;
    }
    // declared holds each tool the skill is meant for, targets those that can be used now. Skill
    // `grep` that references grep and lint, with lint unregistered, gives declared [grep, lint]
    // and targets [grep].
    std::vector<std::string> declared, targets;
    if (registered.contains(name)) {
      declared.push_back(name);
      targets.push_back(name);
    }
    for (const std::string& tool : fm.references_tools) {
      if (std::find(declared.begin(), declared.end(), tool) != declared.end()) continue;
      declared.push_back(tool);
      if (registered.contains(tool)) targets.push_back(tool);
    }
    // A skill that names no tool at all passes and is served as a prompt and through the loader.
    // One whose tools are all unavailable is dropped.
    if (!declared.empty() && targets.empty()) {
      spdlog::info("skill declares only unregistered target tools; not advertised (skill={}, declared_targets={})",
                   name, Json(declared).dump());
      continue;
    }
    PromptRoute prompt;
    prompt.definition = Json{{"name", name}, {"description", fm.description}};
    prompt.handler = [body = entry.body](Json, const RequestContext&) -> RpcAnswer {
      return RpcAnswer::ok(Json{
          {"messages", Json::array({Json{{"role", "assistant"}, {"content", {{"type", "text"}, {"text", body}}}}})}});
    };
    prompts.push_back(std::move(prompt));
    served.push_back(ServedSkill{entry.layer, name, fm.description, fm.delivery});
    bodies[name] = entry.body;
    // Turning the hint off just keeps the skill out of tool descriptions; its prompt and its
    // loader entry remain.
    if (fm.auto_inject_hint) injections.push_back(Injection{name, fm.description, entry.body, fm.delivery, targets});
  }

  // An unset skill_tool means no earlier pass installed a loader, so a route under that name is
  // someone else's and must not be overwritten. After our own install the name is set, and the
  // next pass does not take our route for a foreign one.
  const bool foreign_loader = !skill_tool && snapshot->routes.contains(std::string(kSkillToolName));
  // Depends on the registry, not on the skills that passed their gates. If all were held back, the
  // loader still exists and reports "(none)" as active.
  const bool install_loader = !registry.skills.empty() && !foreign_loader;
  if (!registry.skills.empty() && foreign_loader) {
    spdlog::warn(
        "a registered tool already owns the skill-loader name; lazy skills will be delivered eagerly instead (tool={})",
        kSkillToolName);
  }

  std::vector<std::string> served_names;
  for (const ServedSkill& s : served) served_names.push_back(s.name);
  std::set<std::string> changed;
  {
    WriterLock lock(state->registry_mu);
    ServerRegistry& reg = state->registry;
    // The copy is edited and swapped in at the end, so a reader still holding the old router sees
    // no half-built state.
    auto tools = std::make_shared<ToolRouter>(*reg.tools);
    // Every tool is stripped, not just the current targets, so text of skills that no longer apply
    // disappears as well.
    for (auto& entry : tools->routes) strip_skill_blocks(entry.second.definition);

    auto prompt_router = std::make_shared<PromptRouter>(*reg.prompts);
    // Removes the prompts that the previous pass listed as its own and leaves other names alone.
    for (const std::string& old : reg.skill_prompt_names) prompt_router->routes.erase(old);
    reg.skill_prompt_names.clear();
    for (PromptRoute& prompt : prompts) {
      const std::string name = prompt.definition["name"].get<std::string>();
      reg.skill_prompt_names.push_back(name);
      prompt_router->routes.insert_or_assign(name, std::move(prompt));
    }

    if (install_loader) {
      tools->routes.insert_or_assign(std::string(kSkillToolName), skill_tool_route(state, served_names, bodies));
      reg.skill_tool_name = std::string(kSkillToolName);
    } else if (reg.skill_tool_name) {
      // Reached for instance when an earlier pass installed the loader and the registry has since
      // become empty.
      tools->routes.erase(*reg.skill_tool_name);
      reg.skill_tool_name.reset();
    }

    std::map<std::string, std::vector<std::string>> tool_skills;
    for (const Injection& injection : injections) {
      // Without our loader a pointer would lead nowhere, so lazy skills then get their full body
      // in the description.
      const bool pointer = install_loader && injection.delivery == SkillDelivery::Lazy;
      std::string block = "\n\n" + marker_line(injection.name);
      if (std::string description = trimmed(injection.description); !description.empty()) {
        block += "\n\n## When to use\n\n" + description;
      }
      if (pointer) {
        block += "\n\nLoad the full methodology with " + quoted_name(std::string(kSkillToolName)) + "(" +
                 quoted_name(injection.name) + ") before first use.";
      } else {
        block += "\n\n## Methodology\n\n" + trimmed(injection.body);
      }
      for (const std::string& target : injection.targets) {
        auto route = tools->routes.find(target);
        // The targets come from the earlier snapshot, and a tool may have been removed before the
        // write lock was taken.
        if (route == tools->routes.end()) continue;
        Json& definition = route->second.definition;
        if (!definition.contains("description") || !definition["description"].is_string()) {
          // Trimming puts the marker at position 0, so the next strip finds nothing before it and
          // removes the description altogether.
          definition["description"] = trimmed(block);
        } else if (definition["description"].get<std::string>().find(marker_line(injection.name)) ==
                   std::string::npos) {
          definition["description"] = definition["description"].get<std::string>() + block;
        }
        if (pointer) {
          // Recorded for pointers alone: a body already in the description leaves nothing to load,
          // so pending_skill_hint has nothing to say about it.
          auto& names = tool_skills[target];
          if (std::find(names.begin(), names.end(), injection.name) == names.end()) names.push_back(injection.name);
        }
      }
    }
    // Routers, hint table and served names change under one lock, so a reader holding it sees
    // values from the same pass.
    reg.tools = std::move(tools);
    reg.prompts = std::move(prompt_router);
    reg.tool_skills = std::move(tool_skills);
    reg.served_skill_names = served_names;
    for (const ServedSkill& skill : served) {
      const std::uint64_t fingerprint = body_fingerprint(bodies[skill.name]);
      // The first sight of a skill stores its fingerprint and is not a change. Entries of skills
      // that drop out are kept, so one that returns later with another body is still noticed.
      auto [it, inserted] = reg.body_fingerprints.try_emplace(skill.name, fingerprint);
      if (!inserted && it->second != fingerprint) {
        changed.insert(skill.name);
        it->second = fingerprint;
      }
    }
  }
  if (!changed.empty()) {
    {
      // Taken after the registry lock is released. Forgetting the loads lets pending_skill_hint
      // ask for the changed skills again.
      MutexLock lock(state->skill_sessions_mu);
      state->skill_sessions.forget(changed);
    }
    spdlog::info("skill bodies changed in a re-resolve; sessions will be nudged to reload them (skills={})",
                 Json(std::vector<std::string>(changed.begin(), changed.end())).dump());
  }
  return served;
}

}  // namespace

// A refused pass is logged and gives an empty list, the same result as a pass in which no skill
// applied.
std::vector<ServedSkill> inject_skills(const RivetServer& server, const SkillRegistry& registry) {
  auto served = resolve_skills(server.state(), registry);
  if (!served.ok()) {
    spdlog::error("{}", served.message());
    return {};
  }
  return std::move(*served);
}

SkillReloader make_skill_reloader(const RivetServer& server) { return SkillReloader{server.state()}; }

// Does the same work as inject_skills but hands the failure text to the caller. A reloader may
// outlive its server, so the state is locked first.
MessageOr<std::vector<ServedSkill>> reinject_skills(const SkillReloader& reloader, const SkillRegistry& registry) {
  auto state = reloader.state.lock();
  if (!state) return fail_text("reinject_skills: the server this SkillReloader came from has been dropped");
  return resolve_skills(state, registry);
}

// Returns one line for each lazy skill of the tool that this session has not loaded, or nullopt if
// there is nothing to say.
std::optional<std::string> pending_skill_hint(const RivetServer& server, const std::string& tool) {
  const auto& state = server.state();
  std::vector<std::string> skills;
  std::string loader;
  {
    ReaderLock lock(state->registry_mu);
    const ServerRegistry& reg = state->registry;
    // The loader gets no hint about itself, and without a loader there is nothing to point to.
    if (!reg.skill_tool_name || *reg.skill_tool_name == tool) return std::nullopt;
    const auto it = reg.tool_skills.find(tool);
    if (it == reg.tool_skills.end()) return std::nullopt;
    // Copied so that the registry lock can be released before the session lock is taken.
    skills = it->second;
    loader = *reg.skill_tool_name;
  }
  const ClientSession* session = current_tool_session();
  // Loads are recorded by session key, so without a session it cannot be told what was loaded.
  if (!session) return std::nullopt;
  std::string hint;
  MutexLock lock(state->skill_sessions_mu);
  for (const std::string& skill : skills) {
    if (state->skill_sessions.has_loaded(session->key, skill)) continue;
    if (!hint.empty()) hint += '\n';
    hint += "Skill " + quoted_name(skill) + " applies to this tool and has not been loaded this session — call " +
            loader + "(" + quoted_name(skill) + ").";
  }
  if (hint.empty()) return std::nullopt;
  return hint;
}

}  // namespace tessel::rivet
