/*
 * Builds the tool routes that save, replace, create, reload and rebuild the graph a server holds.
 * The handlers share one `ServedGraph` and guard its fields with its `mu`. Both save tools hold
 * the writer lock throughout and go through one path that takes the file's lease, compares the
 * file's identity, writes, and then updates the binding. The tools that load, create or reload
 * first check for unsaved changes, open the new graph with no lock held here, announce the change,
 * and only then answer. Refusals travel as ordinary tool results with the error flag set.
 */
#include "mcp-server/graph_tools/lifecycle_tools.h"

#include <filesystem>
#include <utility>

#include "graph/io/file/graph_file_io.h"
#include "mcp-server/graph_tools/arg_reading.h"
#include "mcp-server/graph_tools/cypher_tool.h"
#include "rivet/server/arg_schema.h"

namespace tessel::mcp {

using rivet::Json;
using rivet::RpcAnswer;

namespace {

constexpr std::string_view kForceDescription =
    "Rewrite the file even when this server has nothing unsaved — e.g. to\nre-encode it with the running library "
    "version. Without it a save with\nnothing to write returns \"Nothing to save\" and leaves the file alone,\nso "
    "peers serving the same graph are not made to re-read it.";
constexpr std::string_view kDiscardDescription =
    "Set `true` to throw away this server's unsaved in-memory changes and\nserve the file as it is on disk. Without "
    "it, a reload that would\ndiscard unsaved changes is refused instead — call `save_graph` first to\nkeep them, or "
    "`save_graph_as` to keep them somewhere else. There is no\nmerge: the in-memory version and the file are "
    "alternatives.";

// Even a refusal is an `ok` answer at the RPC level. The error flag sits inside the tool result,
// so the agent gets the text to read and not a protocol failure.
RpcAnswer text(std::string t, bool error = false) {
  return RpcAnswer::ok(rivet::text_tool_result(std::move(t), error));
}
RpcAnswer refusal(std::string t) { return text(std::move(t), true); }

Json definition(std::string_view name, std::string_view description, Json schema) {
  return {{"name", name}, {"description", description}, {"inputSchema", std::move(schema)}};
}

// Field readers of the argument records. `arguments` null means the call
// carried none: every field takes its default, a path the empty text.
std::optional<std::string> read_path(const Json& arguments, std::string& out) {
  if (arguments.is_null()) return std::nullopt;
  // On a JSON value that is not an object `find` returns the end, so an array or a number is
  // reported as a missing field.
  auto it = arguments.find("path");
  if (it == arguments.end()) return std::string("missing field `path`");
  if (!it->is_string()) return "invalid type: " + json_value_kind(*it) + ", expected a string";
  out = it->get<std::string>();
  return std::nullopt;
}

// `out` is written only when a boolean is present, so the caller's initial value is the default.
// `null_is_absent` decides what an explicit null means: `save_graph` accepts it for `force`, while
// `reload_graph` refuses it for `discard_unsaved`. Arguments that are not an object count as
// carrying no flag.
std::optional<std::string> read_flag(const Json& arguments, const char* name, bool null_is_absent, bool& out) {
  if (!arguments.is_object()) return std::nullopt;
  auto it = arguments.find(name);
  if (it == arguments.end() || (null_is_absent && it->is_null())) return std::nullopt;
  if (!it->is_boolean()) return "invalid type: " + json_value_kind(*it) + ", expected a boolean";
  out = it->get<bool>();
  return std::nullopt;
}

std::string counts_text(const DirGraph& g) {
  const auto [nodes, edges] = graph_counts(g);
  return std::to_string(nodes) + " nodes, " + std::to_string(edges) + " edges";
}

// Components compared without touching the file system.
bool same_path(const std::string& a, const std::string& b) {
  // `/g/./a.tqz` and `/g/a.tqz` compare equal, but a relative and an absolute spelling of one file
  // do not, nor do a symbolic link and its target.
  return std::filesystem::path(a).lexically_normal() == std::filesystem::path(b).lexically_normal();
}

// Why a save did not happen: the file changed on disk since it was read
// (`detail` is the path), another holder has the path's lease (`detail` is
// its message), or any other failure (`detail` is the error).
struct SaveFailure {
  enum class Kind { ChangedOnDisk, LeaseHeld, Other } kind = Kind::Other;
  std::string detail;
};

// Writes the active graph to the binding's path under the path's lease when
// nothing replaced the file since it was loaded or saved.
std::optional<SaveFailure> save_with_path_lock(ServedGraph& served, bool had_unsaved)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(served.mu) {
  // The binding and the graph have to be present. `save_graph` refuses without them, and
  // `save_graph_as` makes a binding before it gets here.
  SaveBinding& binding = *served.binding;
  // The lease comes before the identity check, so that another server that honours leases cannot
  // replace the file between the check and the write. A lease held elsewhere keeps its own kind
  // because its advice, to retry later, differs from that for other failures.
  if (auto refused = take_save_lease(served)) {
    if (refused->kind == LeaseRefusal::Kind::HeldElsewhere) {
      return SaveFailure{SaveFailure::Kind::LeaseHeld, refused->message};
    }
    return SaveFailure{SaveFailure::Kind::Other, refused->message};
  }
  // The stored identity dates from the last load or save, or from the moment `save_graph_as`
  // looked at a new target. If that target did not exist then and another writer has created it
  // since, the two differ and the save is refused.
  if (read_disk_identity(binding.path) != binding.identity) {
    // With nothing unsaved there is no reason to keep others from the file, so the lease is given
    // up. With unsaved changes it stays with the binding.
    if (!had_unsaved) binding.lease.reset();
    return SaveFailure{SaveFailure::Kind::ChangedOnDisk, binding.path};
  }
  auto saved = write_served_graph(served, binding.path);
  // Returning here leaves the identity, saved version and snapshot as they were, so the binding
  // still describes the last successful load or save.
  if (!saved.ok()) return SaveFailure{SaveFailure::Kind::Other, saved.message()};
  // The write itself changed the file, so its identity is read again. Without this the next save
  // would take this server's own write for someone else's.
  binding.identity = read_disk_identity(binding.path);
  // `save_graph` compares this number with the graph's current version to tell whether there is
  // anything to write, so it may move only after a successful write.
  binding.saved_version = (*served.graph)->version;
  // The highest version never goes down here: if it is 9 and version 7 is saved, it stays 9.
  binding.highest_version = std::max(binding.highest_version, binding.saved_version);
  binding.snapshot = *served.graph;
  // The lease ends with the successful save, so other servers can write the file until this one
  // needs it again.
  binding.lease.reset();
  served.lease_held_since.reset();
  served.notice.reset();
  return std::nullopt;
}

// The tool's answer to a failed save; the advice tells whether unsaved
// changes are still held.
std::string render_save_failure(const std::string& tool, const SaveFailure& failure, bool had_unsaved) {
  // The wording follows `had_unsaved`, so that an agent is not told its changes are still held
  // when there were none, or left unsure when there were.
  const std::string advice = had_unsaved ? "Your unsaved changes are still here and still queryable."
                                         : "Nothing was changed here, and this graph is still readable — keep "
                                           "querying it.";
  const auto held = [&](const std::string& message) {
    return tool + " refused: " + message + " " + advice +
           " Retry once that server releases the file, or save_graph_as to a different path.";
  };
  switch (failure.kind) {
    case SaveFailure::Kind::ChangedOnDisk:
      return tool + " refused: " + failure.detail +
             " changed on disk since you loaded it, so saving would overwrite whatever the other writer put there. " +
             (had_unsaved ? "Your unsaved changes are still here and still queryable. save_graph_as to a different "
                            "path keeps them; reload_graph(discard_unsaved=true) drops them and serves the file on "
                            "disk. There is no merge between the two versions."
                          : "Nothing was changed here. Call reload_graph to serve the current file, then retry the "
                            "save.");
    case SaveFailure::Kind::LeaseHeld: return held(failure.detail);
    case SaveFailure::Kind::Other:
      // The engine's own lock on a disk graph's directory names no holder.
      if (failure.detail.find("already has an active writer") != std::string::npos ||
          failure.detail.find("Failed to acquire disk writer lock") != std::string::npos) {
        // Only the error's text tells this case apart, so the two phrases above have to match the
        // engine's messages. If that wording changes, the failure falls through to the plain error
        // below.
        return held(
            "this disk graph's directory is held by another process (engine lock — the holder cannot be named).");
      }
      return tool + " error: " + failure.detail;
  }
  // Reached only for a value outside the three enumerators; it keeps a return on every path.
  return tool + " error: " + failure.detail;
}

// `had_unsaved` has two effects: it decides whether the lease is kept when the file has changed,
// and it picks the advice in the failure text. Success returns an empty result, and the caller
// words its own reply.
MessageOr<void> save_bound(ServedGraph& served, const std::string& tool, bool had_unsaved)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(served.mu) {
  if (auto failure = save_with_path_lock(served, had_unsaved)) {
    return fail_text(render_save_failure(tool, *failure, had_unsaved));
  }
  return {};
}

// Another graph took the served one's place: the skill layer follows it
// (and tells a connected client that the tool list changed).
void announce_graph_change(const ServedGraph& served, const rivet::RequestContext&) {
  // The callback is optional. The handlers call this with `served.mu` not held by them, so the
  // callback can take that lock itself.
  if (served.on_graph_changed) served.on_graph_changed();
}

}  // namespace

std::optional<std::string> refuse_if_unsaved(const ServedGraph& served, const std::string& tool) {
  // Takes the lock itself, so a caller must not already hold `served.mu`. Handlers that also need
  // the lock take it in a separate scope.
  ReaderLock lock(served.mu);
  if (!served.unsaved_locked()) return std::nullopt;
  // The reload tool is the one that can drop changes, so its text offers its own flag. The other
  // tools have no such flag and point to `reload_graph` as a step to run first.
  if (tool == "reload_graph") {
    return "reload_graph refused: this server has unsaved changes that re-reading the file would discard. Call "
           "save_graph to write them to disk, or reload_graph(discard_unsaved=true) to drop them and serve the file "
           "as it is on disk.";
  }
  return tool +
         " refused: this server has unsaved changes that replacing the active graph would discard. Call save_graph "
         "to write them to disk, or reload_graph(discard_unsaved=true) to drop them first.";
}

rivet::ToolRoute save_graph_route(std::shared_ptr<ServedGraph> served,
                                  std::shared_ptr<const GraphToolSettings> settings) {
  const std::string description =
      settings->writable
          ? "Persist the active graph to its source .tqz file (single-graph mode only). With nothing unsaved to "
            "write this is a no-op that reports \"Nothing to save\" and leaves the file untouched, so other servers "
            "reading the same graph are not made to re-read it; pass force=true to rewrite it anyway."
          : "Persist the active graph to its source .tqz file (single-graph mode only). With nothing unsaved to "
            "write this is a no-op that reports \"Nothing to save\" and leaves the file untouched, so other servers "
            "reading the same graph are not made to re-read it. force=true is refused on this server, which is not "
            "write-enabled.";
  rivet::ToolRoute route;
  route.definition = definition(
      "save_graph", description,
      rivet::ArgSchema("SaveGraphArgs").field("force", rivet::FieldType::OptionalBoolean, kForceDescription).build());
  route.handler = [served, settings](const std::string&, Json arguments, const rivet::RequestContext&) {
    bool force = false;
    if (auto err = read_flag(arguments, "force", true, force)) return refusal("invalid arguments: " + *err);
    // The refresh runs before the writer lock is taken. The graph, path and binding are examined
    // only once the lock is held, so the checks and the save that follows see the same state.
    refresh_served_graph(*served);
    WriterLock lock(served->mu);
    if (!served->graph) return refusal(std::string(kNoActiveGraph));
    if (!served->source_path) return refusal("save_graph requires --graph mode (no source path bound).");
    const std::string path = *served->source_path;
    // A source path without a binding means the graph is served read-only: the path is known, but
    // there is no save target, so only `save_graph_as` can write the graph.
    if (!served->binding) {
      return refusal("save_graph refused: this server serves " + path +
                     " read-only and never writes it back. Use save_graph_as to write the active graph somewhere "
                     "else.");
    }
    // Write permission gates `force` alone. A plain save passes here on any server with a binding,
    // and the refusal comes before the clean check, so it does not depend on whether there is
    // something to save.
    if (force && !settings->writable) {
      return refusal("save_graph refused: force=true re-encodes " + path +
                     " and moves its identity, so every other server serving this graph pays a full re-read for it. "
                     "This server is not write-enabled, and force is only offered where mutations are. Nothing was "
                     "changed here. A plain save_graph still writes unsaved changes and unpersisted boot "
                     "configuration; set extensions.writable: true (or pass --writable) to enable force.");
    }
    // Two independent things call for a write: changed data, seen as a version difference, and
    // boot configuration not yet in the file. With version 12 saved as 12, nothing pending and no
    // `force`, the file is left alone.
    const bool clean = (*served->graph)->version == served->binding->saved_version;
    const bool pending = served->unpersisted_configuration;
    if (clean && !pending && !force) {
      return text("Nothing to save: " + path +
                  " is clean and carries no unpersisted configuration, so the file was not touched." +
                  (settings->writable ? " Pass force=true to rewrite it anyway." : ""));
    }
    // Pending configuration does not count as unsaved changes here, so if such a save fails the
    // text says nothing was changed.
    auto saved = save_bound(*served, "save_graph", !clean);
    if (!saved.ok()) return refusal(saved.message());
    // Cleared only after success, so a failed save leaves the configuration pending for the next
    // attempt.
    served->unpersisted_configuration = false;
    if (clean && pending) {
      const DirGraph& g = **served->graph;
      // The ontology is optional, and a graph without one reports 0 classes.
      const std::size_t classes = g.ontology.ontology ? g.ontology.ontology->classes.size() : 0;
      return text("Saved " + path + ": wrote manifest ontology (" + std::to_string(classes) + " classes, " +
                  std::to_string(g.managed_labels.size()) + " managed labels); no data changes.");
    }
    return text("Saved " + path + " (" + counts_text(**served->graph) + ").");
  };
  return route;
}

rivet::ToolRoute save_graph_as_route(std::shared_ptr<ServedGraph> served) {
  rivet::ToolRoute route;
  route.definition = definition(
      "save_graph_as",
      "Save the active graph to an explicit path and rebind the save target there. Write-enabled servers only.",
      rivet::ArgSchema("SaveGraphAsArgs")
          .field("path", rivet::FieldType::Text,
                 "Path to save the active graph to; also becomes the new `save_graph`\ntarget.", true)
          .build());
  route.path_arguments = {"path"};
  route.handler = [served](const std::string&, Json arguments, const rivet::RequestContext&) {
    std::string target;
    if (auto err = read_path(arguments, target)) return refusal("invalid arguments: " + *err);
    refresh_served_graph(*served);
    WriterLock lock(served->mu);
    if (!served->graph) return refusal(std::string(kNoActiveGraph));
    // A graph with no source path counts as differing, so its target gets the check on existing
    // files. When the target is the current source path that check is skipped, since the file
    // there is the one being served.
    const bool differs = !served->source_path || !same_path(*served->source_path, target);
    // Read before the binding is replaced below, so it describes the state before this call
    // changed anything.
    const bool had_unsaved = served->unsaved_locked();
    // Serves twice: for the refusal just below, and as the baseline the new binding is compared
    // with before writing. An absent target passes, while an existing `notes.txt` or a plain
    // directory is refused.
    const DiskIdentity identity = read_disk_identity(target);
    // Only a graph file or a disk-graph directory may be replaced: anything
    // else at the target stays.
    if (differs && identity.exists && (identity.directory ? !identity.disk_graph : !is_graph_file(target))) {
      return refusal("save_graph_as refused: " + target +
                     " exists and is not a graph file or disk-graph directory, so it was left as it is. Choose "
                     "another path.");
    }
    // The binding moves only once the save succeeded.
    std::optional<SaveBinding> previous = served->binding;
    // When the target is the path already bound, the old binding stays, because its identity from
    // the last load or save is what reveals another writer. An identity read just now would hide
    // that change.
    if (!served->binding || differs) {
      SaveBinding binding;
      binding.path = target;
      binding.identity = identity;
      // The earlier versions and snapshot carry over, so unsaved changes still count as unsaved
      // until the write succeeds. A graph that had no binding starts from its current version. The
      // old lease is not copied, because it belongs to the old path.
      binding.saved_version = previous ? previous->saved_version : (*served->graph)->version;
      binding.highest_version = previous ? previous->highest_version : (*served->graph)->version;
      binding.snapshot = previous ? previous->snapshot : std::optional<SharedDirGraph>(*served->graph);
      served->binding = std::move(binding);
    }
    auto saved = save_bound(*served, "save_graph_as", had_unsaved);
    if (!saved.ok()) {
      // Puts the old target back, so a later `save_graph` still goes to the earlier path.
      // `source_path` needs no undoing, as it moves only after success.
      served->binding = std::move(previous);
      return refusal(saved.message());
    }
    served->source_path = target;
    return text("Saved " + target + " (" + counts_text(**served->graph) + "); save target rebound here.");
  };
  return route;
}

rivet::ToolRoute load_graph_route(std::shared_ptr<ServedGraph> served) {
  rivet::ToolRoute route;
  route.definition = definition(
      "load_graph",
      "Load a .tqz file as the new active graph (replaces the current one). Refused while this server has unsaved "
      "changes — call save_graph first to keep them, or reload_graph(discard_unsaved=true) to drop them. "
      "Write-enabled servers only.",
      rivet::ArgSchema("LoadGraphArgs")
          .field("path", rivet::FieldType::Text,
                 "Path to a `.tqz` file (or disk-graph directory) to load as the new\nactive graph, replacing the "
                 "current one.",
                 true)
          .build());
  route.path_arguments = {"path"};
  route.handler = [served](const std::string&, Json arguments, const rivet::RequestContext& ctx) {
    std::string path;
    if (auto err = read_path(arguments, path)) return refusal("invalid arguments: " + *err);
    // Runs before the file is opened, so a refused load costs no read and leaves the active graph
    // in place.
    if (auto refused = refuse_if_unsaved(*served, "load_graph")) return refusal(*refused);
    auto opened = open_or_create_graph(*served, path, OpenMode::Load);
    if (!opened.ok()) return refusal("load_graph error: " + opened.message());
    // Reached only after a successful open, so a failed load announces nothing. The lock is taken
    // afterwards, just for the counts in the reply.
    announce_graph_change(*served, ctx);
    ReaderLock lock(served->mu);
    return text("Loaded " + path + " (" + counts_text(**served->graph) + ").");
  };
  return route;
}

rivet::ToolRoute create_graph_route(std::shared_ptr<ServedGraph> served) {
  rivet::ToolRoute route;
  Json schema = rivet::ArgSchema("CreateGraphArgs")
                    .field("path", rivet::FieldType::Text,
                           "Path the new empty graph is bound to (its `save_graph` target).", true)
                    .build();
  // The storage field is added by hand to the built schema: a reference to the enum in `$defs`, or
  // null. The names listed there have to agree with the ones the handler accepts.
  schema["properties"]["storage"] = {{"anyOf", Json::array({{{"$ref", "#/$defs/StorageArg"}}, {{"type", "null"}}})},
                                     {"description", "Storage mode: `memory` (default), `mapped`, or `disk`."}};
  schema["$defs"] = {{"StorageArg", {{"type", "string"}, {"enum", {"memory", "mapped", "disk"}}}}};
  route.definition = definition(
      "create_graph",
      "Create a fresh, empty graph bound to a path (its save_graph target) and make it active. storage = memory "
      "(default) | mapped | disk. Refused while this server has unsaved changes — call save_graph first to keep "
      "them, or reload_graph(discard_unsaved=true) to drop them. Write-enabled servers only.",
      std::move(schema));
  route.path_arguments = {"path"};
  route.handler = [served](const std::string&, Json arguments, const rivet::RequestContext& ctx) {
    std::string path;
    if (auto err = read_path(arguments, path)) return refusal("invalid arguments: " + *err);
    std::string storage = "memory";
    if (arguments.is_object()) {
      // An absent field and an explicit null both leave the default `memory`.
      if (auto it = arguments.find("storage"); it != arguments.end() && !it->is_null()) {
        Json value = *it;
        if (value.is_object()) {
          // The map form names the mode as its one key, with a null value.
          if (value.size() != 1)
            return refusal("invalid arguments: invalid value: map, expected map with a single key");
          if (!value.begin()->is_null()) {
            return refusal("invalid arguments: invalid type: " + json_value_kind(*value.begin()) + ", expected unit");
          }
          // Reduces the map form to the plain one, so `{"disk": null}` goes on as `disk` and
          // passes the same checks as a string.
          value = value.begin().key();
        }
        if (!value.is_string()) {
          return refusal("invalid arguments: invalid type: " + json_value_kind(value) + ", expected string or map");
        }
        storage = value.get<std::string>();
        // Limits the names that reach `parse_storage_mode` to these three.
        if (storage != "memory" && storage != "mapped" && storage != "disk") {
          return refusal("invalid arguments: unknown variant `" + storage +
                         "`, expected one of `memory`, `mapped`, `disk`");
        }
      }
    }
    // Follows the argument checks, so a malformed call is told about its arguments even while
    // changes are unsaved.
    if (auto refused = refuse_if_unsaved(*served, "create_graph")) return refusal(*refused);
    auto created = open_or_create_graph(*served, path, OpenMode::Create, graph_file::parse_storage_mode(storage));
    if (!created.ok()) return refusal("create_graph error: " + created.message());
    announce_graph_change(*served, ctx);
    return text("Created empty graph at " + path + " (active).");
  };
  return route;
}

rivet::ToolRoute reload_graph_route(std::shared_ptr<ServedGraph> served) {
  rivet::ToolRoute route;
  route.definition = definition(
      "reload_graph",
      "Re-read the served graph file from disk, replacing the in-memory graph — use this when the file has been "
      "rebuilt by another process and queries are returning stale results. The path is the one this server was "
      "started on. If this server has unsaved in-memory changes the reload is refused, because it would discard "
      "them: call save_graph first to keep them, or pass discard_unsaved=true to drop them and serve the file as it "
      "is on disk. If the re-read fails, the current graph stays active and the error is returned.",
      rivet::ArgSchema("ReloadGraphArgs")
          .field("discard_unsaved", rivet::FieldType::Boolean, kDiscardDescription, false, false)
          .build());
  route.handler = [served](const std::string&, Json arguments, const rivet::RequestContext& ctx) {
    bool discard = false;
    if (auto err = read_flag(arguments, "discard_unsaved", false, discard)) {
      return refusal("invalid arguments: " + *err);
    }
    std::optional<std::string> path;
    {
      ReaderLock lock(served->mu);
      // The path is copied out under the lock, and the scope ends before `refuse_if_unsaved` takes
      // the same lock. Since it is copied only when a graph is active, one test below covers both
      // a missing graph and a missing path.
      if (served->graph) path = served->source_path;
    }
    if (!path) return refusal("reload_graph error: " + std::string(kNoActiveGraph));
    // The check runs even when discarding is allowed, because its result also tells whether there
    // is anything to discard. With nothing unsaved the revert is skipped and the file is simply
    // read again.
    if (auto refused = refuse_if_unsaved(*served, "reload_graph")) {
      if (!discard) return refusal(*refused);
      WriterLock lock(served->mu);
      // The lock was released after the path was copied, so the graph is tested again before the
      // revert.
      if (served->graph) revert_to_snapshot(*served);
    }
    auto opened = open_or_create_graph(*served, *path, OpenMode::Load);
    if (!opened.ok()) return refusal("reload_graph error: " + opened.message());
    announce_graph_change(*served, ctx);
    ReaderLock lock(served->mu);
    // The load number lets an agent tell one reload from the next even when the node and edge
    // counts are the same.
    return text("Reloaded " + *path + " (" + counts_text(**served->graph) + ")." + " Load " +
                std::to_string(served->load_counter) + " on this server.");
  };
  return route;
}

rivet::ToolRoute rebuild_graph_route(std::shared_ptr<ServedGraph> served) {
  rivet::ToolRoute route;
  Json schema = rivet::ArgSchema("RebuildGraphArgs").build();
  schema["description"] =
      "`rebuild_graph` takes no arguments — the root, the dialect and the\n`.tessel/vault.yaml` are all boot facts, "
      "and the whole point of the tool is\nthat an agent cannot aim it somewhere else.";
  route.definition = definition(
      "rebuild_graph",
      "Rebuild the served graph from the vault directory now, and report what the build saw — use it after editing "
      "notes if queries still return the old content (the watcher normally rebuilds on the next tool call by "
      "itself), or after editing `.tessel/vault.yaml`, `.tessel/skills/` or `.tessel/recipes/`. Takes no arguments: "
      "the directory is the one this server was started on. The reply is the build report — notes scanned, nodes by "
      "label, edges by type, and any errors or warnings such as dangling links or missing images. If the build fails "
      "the previous graph stays active and the error is returned.",
      std::move(schema));
  // The arguments are ignored, not checked, so stray fields do no harm and cannot redirect the
  // build.
  route.handler = [served](const std::string&, Json, const rivet::RequestContext& ctx) {
    auto rebuilt = rebuild_workspace_now(*served);
    if (!rebuilt.ok()) return refusal("rebuild_graph error: " + rebuilt.message());
    std::optional<std::string> report;
    {
      // The report has its own lock in the workspace, separate from `served->mu`. It is copied out
      // so the lock is released before the reply is built.
      MutexLock lock(served->workspace->mu);
      report = served->workspace->last_report;
    }
    // The fixed sentence is the reply when the build succeeded but left no report.
    return text(report.value_or("Rebuilt the vault graph."));
  };
  return route;
}

}  // namespace tessel::mcp
