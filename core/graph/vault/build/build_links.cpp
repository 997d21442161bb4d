/*
 * Turns the folder layout of a vault and the links in its notes into graph edges. build_folders
 * writes a Folder node for each folder that has no note standing for it, and returns containment
 * edges as PendingEdges: rows grouped by edge type, source label and target label.
 * resolve_note_links takes such a set, finds the node each link points at, adds Concept nodes for
 * targets that match nothing, and hands the lot to write_pending_edges. That step drops repeats,
 * fills in defaults and writes one batch per group, after the nodes made here are in place.
 */
#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "graph/mutation/bulk_connection_write.h"
#include "graph/vault/build/vault_phases.h"
#include "graph/vault/notes/text_scan.h"
#include "graph/vault/yaml/scalar_text.h"
#include "graph/vault/yaml/yaml_values.h"

namespace tessel::vault {
namespace {

// "a/b/c" gives "a/b" and "c" gives the empty string, which stands for the vault root and ends the
// walks up the tree.
std::string parent_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

std::string last_component(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Keeps the folder part: "a/b.md" becomes "a/b", so the stem of a note can be compared directly
// with a folder path.
std::string note_stem(const std::string& path) {
  return path.ends_with(".md") ? path.substr(0, path.size() - 3) : path;
}

// Title and description of a folder from its index file.
std::pair<std::optional<std::string>, std::optional<std::string>> read_folder_index(const std::string& path) {
  // The first heading becomes the title and the first other non-blank line the description, in
  // whichever order they come. A file that cannot be opened, is too large or is not valid UTF-8
  // gives neither.
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream buffer;
  buffer << in.rdbuf();
  const std::string text = std::move(buffer).str();
  if (text.size() > kMaxVaultTextBytes || !is_valid_utf8(text)) return {};
  std::optional<std::string> title, description;
  bool title_seen = false;
  std::size_t start = 0;
  while (start < text.size() && !(title_seen && description)) {
    std::size_t end = text.find('\n', start);
    // A last line without a newline ends at the end of the text; start then moves past the size
    // and the loop stops.
    if (end == std::string::npos) end = text.size();
    std::string_view line = std::string_view(text).substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    start = end + 1;
    line = trim_unicode_space(line);
    if (line.empty()) continue;
    std::size_t hashes = 0;
    while (hashes < line.size() && line[hashes] == '#') ++hashes;
    // One to six "#" followed by a space, a tab or the end of the line. "# Plan" is a heading,
    // while "#plan" is ordinary text and can become the description.
    const bool heading =
        hashes >= 1 && hashes <= 6 && (hashes == line.size() || line[hashes] == ' ' || line[hashes] == '\t');
    if (heading) {
      if (!title_seen) {
        // A separate flag from title, so that the search can stop once both parts are found. A
        // bare "##" sets an empty title, and build_folders then falls back to the folder name.
        title_seen = true;
        title = std::string(trim_unicode_space(line.substr(hashes)));
      }
    } else if (!description) {
      description = std::string(line);
    }
  }
  return {title, description};
}

// One containment edge: a "Folder" node contains; a folder note is tied to
// its notes by the folder-note edge in the declared direction.
void push_containment_edge(PendingEdges& edges, const std::string& container_folder, const VaultNote* container_note,
                           const std::string& child_label, const std::string& child_id, bool child_is_note,
                           const VaultOptions& options) {
  // A null note means a plain folder, whose path is also the id of its Folder node. In the other
  // two cases container_folder is not used.
  if (container_note == nullptr) {
    edges[{"CONTAINS", "Folder", child_label}].push_back({container_folder, child_id, {}});
    return;
  }
  // A subfolder under a folder note gets "CONTAINS" as well; the configured edge type is kept for
  // notes.
  if (!child_is_note) {
    edges[{"CONTAINS", container_note->label, child_label}].push_back({container_note->id, child_id, {}});
    return;
  }
  // The direction decides which end is the source. Labels and ids have to switch together, since
  // the labels in the key say where the ids in the row are looked up.
  const std::string& edge = options.config.folder_note_edge;
  if (options.config.folder_note_direction == FolderNoteDirection::ChildToParent)
    edges[{edge, child_label, container_note->label}].push_back({child_id, container_note->id, {}});
  else
    edges[{edge, container_note->label, child_label}].push_back({container_note->id, child_id, {}});
}

// Properties are compared by position, so the same pairs in another order make a different row.
// Edge type and labels are not compared, because rows are already grouped by them.
bool same_row(const PendingEdgeRow& a, const PendingEdgeRow& b) {
  if (a.source_id != b.source_id || a.target_id != b.target_id || a.properties.size() != b.properties.size())
    return false;
  for (std::size_t i = 0; i < a.properties.size(); ++i)
    if (a.properties[i].first != b.properties[i].first || !(a.properties[i].second == b.properties[i].second))
      return false;
  return true;
}

// Hashes the row behind the pointer, not the address, and covers the fields same_row compares. A
// field added here but not there would let equal rows hash apart and slip past the duplicate
// check.
struct RowHash {
  std::size_t operator()(const PendingEdgeRow* row) const {
    std::size_t h = std::hash<std::string>()(row->source_id) * 31 + std::hash<std::string>()(row->target_id);
    for (const auto& [k, v] : row->properties) h = h * 31 + std::hash<std::string>()(k) + value_hash(v);
    return h;
  }
};
struct RowEq {
  bool operator()(const PendingEdgeRow* a, const PendingEdgeRow* b) const { return same_row(*a, *b); }
};

// Returns the message of the first batch that fails; the groups before it have been passed to the
// graph by then and the later ones are not tried.
std::optional<std::string> write_pending_edges(DirGraph& g, PendingEdges pending, const VaultConfig& config,
                                               VaultReport& report) {
  // One edge type can occur under several label pairs, so the types are gathered first to warn
  // once per default that has no edge to apply to.
  std::set<std::string> present;
  for (const auto& [key, rows] : pending) present.insert(std::get<0>(key));
  for (const auto& [type, defaults] : config.edge_defaults)
    if (!present.contains(type))
      report.warnings.push_back("`edge_defaults:` declares `" + type + "`, but the vault has no edge of that type");
  for (auto& [key, rows] : pending) {
    const auto& [type, source_label, target_label] = key;
    std::vector<PendingEdgeRow> kept;
    // Holds pointers into rows, so rows must not grow or be moved from while the set is in use;
    // kept therefore receives copies. Repeats are dropped before defaults are added, so rows are
    // compared by the properties they were stated with.
    absl::flat_hash_set<const PendingEdgeRow*, RowHash, RowEq> seen;
    for (PendingEdgeRow& row : rows)
      if (seen.insert(&row).second) kept.push_back(row);
    if (auto it = config.edge_defaults.find(type); it != config.edge_defaults.end()) {
      for (const auto& [prop, value] : it->second) {
        // The warning is raised once per property and group, however many rows carry their own
        // value.
        bool carried = false;
        for (PendingEdgeRow& row : kept) {
          const auto& name = prop;
          const bool has =
              std::any_of(row.properties.begin(), row.properties.end(), [&](const auto& p) { return p.first == name; });
          if (has)
            carried = true;
          else
            row.properties.emplace_back(prop, value);
        }
        if (carried)
          report.warnings.push_back("`edge_defaults." + type + "." + prop + "` names a property a `" + type +
                                    "` edge already carries; the edge's own value is kept");
      }
    }
    // Adds to the count instead of setting it, because another label pair may have the same edge
    // type.
    report.edges_by_type[type] += kept.size();
    // The columns are the union of the property names in the group. A row with {x} and a row with
    // {y} give source_id, target_id, x, y, and the first row has null under y.
    std::set<std::string> prop_keys;
    for (const PendingEdgeRow& row : kept)
      for (const auto& [k, v] : row.properties) prop_keys.insert(k);
    std::vector<std::string> columns = {"source_id", "target_id"};
    columns.insert(columns.end(), prop_keys.begin(), prop_keys.end());
    std::vector<std::vector<Value>> table;
    table.reserve(kept.size());
    for (PendingEdgeRow& row : kept) {
      // Moves the ids out of kept, so the rows must not be counted or compared after this point.
      // Cells have to follow the column order: the two ids, then prop_keys.
      std::vector<Value> cells = {Value(std::move(row.source_id)), Value(std::move(row.target_id))};
      for (const std::string& k : prop_keys) {
        auto found =
            std::find_if(row.properties.begin(), row.properties.end(), [&](const auto& p) { return p.first == k; });
        cells.push_back(found == row.properties.end() ? Value::null() : found->second);
      }
      table.push_back(std::move(cells));
    }
    mutation::ConnectionLoadSpec spec;
    spec.connection_type = type;
    spec.source_type = source_label;
    spec.source_id_field = "source_id";
    spec.target_type = target_label;
    spec.target_id_field = "target_id";
    spec.conflict_handling = "update";
    auto written = mutation::add_connections_batch(g, rows_to_frame(columns, std::move(table)), spec);
    if (!written.ok()) return written.error().to_string();
  }
  return std::nullopt;
}

}  // namespace

// Reduces a name to a form in which case and separators do not matter. " My_Note - One" first
// becomes "-my-note-one", as a run of spaces, hyphens and underscores gives one hyphen, and then
// loses its outer hyphen: "my-note-one". Slashes are kept, and text made of separators alone gives
// an empty key.
std::string link_key(std::string_view text) {
  std::string out;
  bool previous_separator = false;
  for (char c : text) {
    if (c == ' ' || c == '-' || c == '_') {
      if (!previous_separator) out += '-';
      previous_separator = true;
      continue;
    }
    previous_separator = false;
    out += ascii_lower(c);
  }
  const std::size_t first = out.find_first_not_of('-');
  if (first == std::string::npos) return {};
  const std::size_t last = out.find_last_not_of('-');
  return out.substr(first, last - first + 1);
}

// Writes Folder nodes at once but returns the containment edges unwritten, in the form
// resolve_note_links takes. Its own failure is a failed node write; a folder note declared twice
// is put in the report and the work goes on.
Expected<PendingEdges, std::string> build_folders(DirGraph& g, const std::vector<VaultNote>& notes,
                                                  const std::map<std::string, std::string>& folder_index,
                                                  const VaultOptions& options, VaultReport& report) {
  PendingEdges edges;
  if (notes.empty()) return edges;
  // Notes in walk order (by path), as the folder phase reads them.
  std::vector<const VaultNote*> walk_order;
  for (const VaultNote& n : notes) walk_order.push_back(&n);
  std::stable_sort(walk_order.begin(), walk_order.end(),
                   [](const VaultNote* a, const VaultNote* b) { return a->path < b->path; });
  std::set<std::string> folders;
  // Adds every ancestor, so "a/b/c.md" gives "a/b" and "a" even if "a" holds no note directly.
  // Notes at the root add nothing.
  for (const VaultNote* n : walk_order)
    for (std::string p = parent_of(note_stem(n->path)); !p.empty(); p = parent_of(p)) folders.insert(p);
  if (folders.empty()) return edges;
  std::map<std::string, const VaultNote*> by_stem;
  for (const VaultNote* n : walk_order) by_stem.emplace(note_stem(n->path), n);
  std::map<std::string, const VaultNote*> folder_note;
  std::map<std::string, std::string> stands_for;
  // Folder "a/b" can be represented by the sibling "a/b.md" or by the inner "a/b/b.md". When both
  // exist the sibling is used and an error is reported.
  if (options.config.switches.folder_note_detection) {
    for (const std::string& f : folders) {
      const std::string name = last_component(f);
      const auto sibling = by_stem.find(f);
      const auto inner = by_stem.find(f + "/" + name);
      const VaultNote* chosen = nullptr;
      if (sibling != by_stem.end() && inner != by_stem.end()) {
        report.errors.push_back("folder note declared twice for `" + f + "/`: `" + f + ".md` and `" + f + "/" + name +
                                ".md`; `" + f + ".md` is used");
        chosen = sibling->second;
      } else if (sibling != by_stem.end()) {
        chosen = sibling->second;
      } else if (inner != by_stem.end()) {
        chosen = inner->second;
      }
      if (chosen == nullptr) continue;
      folder_note[f] = chosen;
      // The reverse lookup, from note to folder, which the edge loop below needs to place the
      // note.
      stands_for[note_stem(chosen->path)] = f;
    }
  }
  report.folder_notes = folder_note.size();
  // Folders without a note. These alone get a Folder node; for the others the note takes that role
  // in the edges.
  std::vector<std::string> plain;
  for (const std::string& f : folders)
    if (!folder_note.contains(f)) plain.push_back(f);
  add_label_count(report, "Folder", plain.size());
  if (!plain.empty()) {
    std::vector<std::vector<Value>> rows;
    for (const std::string& f : plain) {
      std::optional<std::string> title, description;
      if (auto it = folder_index.find(f); it != folder_index.end())
        std::tie(title, description) = read_folder_index(it->second);
      // The folder path is the node id, matching the source ids that push_containment_edge writes.
      // A missing or empty title falls back to the last part of the path, while a missing
      // description stays null.
      rows.push_back({Value(f), Value(title && !title->empty() ? *title : last_component(f)),
                      description ? Value(*description) : Value::null()});
    }
    if (auto failure =
            write_node_rows(g, {"id", "title", "description"}, std::move(rows), "Folder", "id", "title", "update"))
      return unexpected(std::move(*failure));
  }
  const auto container_of = [&](const std::string& dir) -> std::pair<std::string, const VaultNote*> {
    auto it = folder_note.find(dir);
    return {dir, it == folder_note.end() ? nullptr : it->second};
  };
  for (const VaultNote* n : walk_order) {
    const std::string stem = note_stem(n->path);
    auto stands = stands_for.find(stem);
    // A folder note belongs to the parent of the folder it stands for. If "a/b/b.md" stands for
    // "a/b", it is placed in "a"; going by its own path would put it in "a/b" and make it contain
    // itself.
    const std::string dir = stands != stands_for.end() ? parent_of(stands->second) : parent_of(stem);
    if (dir.empty()) continue;
    auto [folder, note] = container_of(dir);
    push_containment_edge(edges, folder, note, n->label, n->id, true, options);
  }
  // Links plain folders to their parents. Folders that have a note were linked through that note
  // in the loop above.
  for (const std::string& f : plain) {
    const std::string parent = parent_of(f);
    if (parent.empty()) continue;
    auto [folder, note] = container_of(parent);
    push_containment_edge(edges, folder, note, "Folder", f, false, options);
  }
  return edges;
}

// Builds the lookup tables, resolves the links note by note, then writes Concept nodes and lastly
// the edges, including those passed in through pending. Returns a message if a write fails.
std::optional<std::string> resolve_note_links(DirGraph& g, const std::vector<VaultNote>& notes,
                                              const VaultOptions& options, PendingEdges pending,
                                              const AnchorIndex& anchors, VaultReport& report) {
  absl::flat_hash_map<std::string, std::string> by_id;  // id -> label
  // Filled with try_emplace, so when two notes share a stem or key the one earlier in notes keeps
  // it. by_key mixes keys made from ids with keys made from file names.
  absl::flat_hash_map<std::string, std::string> by_path, by_stem, by_alias, by_key, by_title_key;
  for (const VaultNote& n : notes) {
    by_id[n.id] = n.label;
    const std::string path = note_stem(n.path);
    by_path.try_emplace(path, n.id);
    by_stem.try_emplace(last_component(path), n.id);
    by_key.try_emplace(link_key(n.id), n.id);
    by_key.try_emplace(link_key(last_component(path)), n.id);
    by_title_key.try_emplace(link_key(n.title), n.id);
  }
  // Runs after the loop above so that the stems of all notes are known, and a stem beats an alias
  // even if its note comes later.
  if (options.config.switches.alias_links) {
    std::vector<std::string> alias_warnings;
    for (const VaultNote& n : notes) {
      std::vector<std::string> aliases;
      // The value may be a single string or a list; list items that are not strings are passed
      // over.
      for (const PropEntry& e : n.properties) {
        if (e.first != "aliases") continue;
        if (const std::string* s = e.second.as_string()) aliases.push_back(*s);
        if (const ValueList* list = e.second.as_list())
          for (const Value& item : *list)
            if (const std::string* s = item.as_string()) aliases.push_back(*s);
      }
      for (const std::string& alias : aliases) {
        if (alias.empty()) continue;
        // A note whose alias equals its own stem is skipped silently, as the stem already leads to
        // it.
        if (auto stem = by_stem.find(alias); stem != by_stem.end()) {
          if (stem->second != n.id)
            alias_warnings.push_back("alias `" + alias + "` on " + n.path + " is already the file stem of `" +
                                     stem->second + "`; the stem wins");
          continue;
        }
        if (auto held = by_alias.find(alias); held != by_alias.end()) {
          if (held->second != n.id)
            alias_warnings.push_back("alias `" + alias + "` is claimed by both `" + held->second + "` and `" + n.id +
                                     "`; the first wins");
          continue;
        }
        by_alias.emplace(alias, n.id);
      }
    }
    for (std::string& w : alias_warnings) report.warnings.push_back(std::move(w));
  }
  // at() cannot fail here, since the ids come from by_id itself or from tables filled from the
  // same notes.
  const auto label_of = [&](const std::string& id) { return by_id.at(id); };
  std::set<std::string> concepts;
  // The derived node a "#" fragment names in a note, as its table-1 key.
  const auto anchored = [&](const std::string& note_id, const std::string& anchor) -> const std::string* {
    // Tries the exact name with "#", then the name in lower case, then the exact title, then the
    // title in lower case. Null means that the note has no such anchor.
    auto entry = anchors.notes.find(note_id);
    if (entry == anchors.notes.end()) return nullptr;
    const NoteAnchors& a = entry->second;
    std::string key = "#" + anchor;
    if (!a.names.contains(key)) {
      const std::string* via = nullptr;
      if (auto it = a.lowered_names.find(unicode_lowered(key)); it != a.lowered_names.end())
        via = &it->second;
      else if (auto t = a.titles.find(anchor); t != a.titles.end())
        via = &t->second;
      else if (auto l = a.lowered_titles.find(unicode_lowered(anchor)); l != a.lowered_titles.end())
        via = &l->second;
      if (via == nullptr) return nullptr;
      key = *via;
    }
    // Returns a pointer to the key stored in names, not to the local key, which is gone once the
    // lambda returns.
    auto hit = a.names.find(key);
    return hit == a.names.end() ? nullptr : &hit->first;
  };
  for (const VaultNote& n : notes) {
    const std::string folder = parent_of(note_stem(n.path));
    // The note's own links, then those of its derived nodes.
    std::vector<std::pair<const VaultLink*, const DerivedNode*>> stated;
    for (const VaultLink& link : n.links) stated.emplace_back(&link, nullptr);
    // A derived link counts as coming from its owner node, found by name; if the note has no node
    // of that name, the link is left out.
    for (const DerivedLink& derived : n.structure.derived_links) {
      auto owner = std::find_if(n.structure.nodes.begin(), n.structure.nodes.end(),
                                [&](const DerivedNode& node) { return node.name == derived.owner; });
      if (owner != n.structure.nodes.end()) stated.emplace_back(&derived.link, &*owner);
    }
    for (const auto& [link_ptr, owner] : stated) {
      const VaultLink& link = *link_ptr;
      std::string target_id, target_label;
      // An external target is used as it stands, without a lookup, and so does not count as
      // dangling.
      if (link.external) {
        target_id = link.target;
        target_label = "Source";
      } else {
        const std::string& t = link.target;
        const auto lookup = [&](const absl::flat_hash_map<std::string, std::string>& table,
                                const std::string& key) -> const std::string* {
          auto it = table.find(key);
          return it == table.end() ? nullptr : &it->second;
        };
        const std::string* hit = nullptr;
        // The first match wins, from strict to loose: id, path, path relative to the note's
        // folder, file stem, alias, then the link_key forms. "My_Note" finds "docs/my note.md" in
        // by_key, as both names reduce to "my-note". The relative form is tried just for targets
        // with a slash: "sub/x" in "a/n.md" looks for "a/sub/x".
        if (by_id.contains(t)) {
          target_id = t;
        } else if ((hit = lookup(by_path, t)) ||
                   (t.find('/') != std::string::npos && !folder.empty() && (hit = lookup(by_path, folder + "/" + t))) ||
                   (hit = lookup(by_stem, t)) || (hit = lookup(by_alias, t)) || (hit = lookup(by_key, link_key(t))) ||
                   (hit = lookup(by_key, link_key(last_component(t)))) || (hit = lookup(by_title_key, link_key(t)))) {
          target_id = *hit;
        }
        if (!target_id.empty()) {
          target_label = label_of(target_id);
          // If the link has several "anchor" properties, the last one is used.
          const Value* anchor = nullptr;
          for (const auto& p : link.properties)
            if (p.first == "anchor") anchor = &p.second;
          const std::string* text = anchor == nullptr ? nullptr : anchor->as_string();
          if (text != nullptr && !text->empty()) {
            if (const std::string* key = anchored(target_id, *text)) {
              // The label has to be read before the key is appended, because anchors.notes is
              // searched by the plain note id. Note "n" with key "#intro" then gives the target
              // "n#intro".
              target_label = anchors.notes.at(target_id).names.at(*key);
              target_id += *key;
            } else if (anchors.report_misses) {
              report.warnings.push_back(n.path + ": `#" + *text + "` names no heading or block id in `" + target_id +
                                        "`; the link resolved to the note");
            }
          }
        } else {
          // The raw target becomes the id of the Concept node. The set keeps one entry per target,
          // so report.dangling counts distinct names and not links.
          target_id = t;
          target_label = "Concept";
          concepts.insert(t);
        }
      }
      // The id of a derived node is the note id followed by the node's name, the same pattern as
      // for anchored targets above.
      std::string source_id = owner == nullptr ? n.id : n.id + owner->name;
      std::string source_label = owner == nullptr ? n.label : owner->label;
      // Ids and labels are swapped together, and before the key is built, so the row lands in the
      // group that fits its new direction.
      if (link.reversed) {
        std::swap(source_id, target_id);
        std::swap(source_label, target_label);
      }
      pending[{link.edge_type, source_label, target_label}].push_back(
          {std::move(source_id), std::move(target_id), link.properties});
    }
  }
  report.dangling = concepts.size();
  add_label_count(report, "Concept", concepts.size());
  for (const std::string& c : concepts) report.warnings.push_back("dangling link: `" + c + "`");
  // The Concept nodes go in before the edges, whose rows refer to them by these ids.
  if (!concepts.empty()) {
    std::vector<std::vector<Value>> rows;
    for (const std::string& c : concepts) rows.push_back({Value(c), Value(true)});
    if (auto failure = write_node_rows(g, {"concept_id", "_provisional"}, std::move(rows), "Concept", "concept_id",
                                       std::nullopt, "preserve"))
      return failure;
  }
  return write_pending_edges(g, std::move(pending), options.config, report);
}

}  // namespace tessel::vault
