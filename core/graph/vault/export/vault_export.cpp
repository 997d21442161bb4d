/*
 * Writes a graph into a directory as markdown notes, together with its skills, its recipes and the
 * attachments it refers to. One pass over the nodes sorts them into notes, attachment paths and
 * the names of provisional nodes; then the notes get their paths, and the edges are grouped under
 * the note they leave. Edge targets are positions in the sorted list of notes, so that list must
 * keep its order once edges are read. The record of the last export is read before the first
 * write, and a single ExportSync carries report and state through the writes to finish_export.
 */
#include "graph/vault/export/vault_export.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "datatypes/typed_json.h"
#include "datatypes/value_json.h"
#include "datatypes/value_text.h"
#include "graph/recipes/recipe_records.h"
#include "graph/recipes/skills.h"
#include "graph/storage/backend/backend_iter.h"
#include "graph/storage/backend/graph_backend.h"
#include "graph/storage/node_view/node_access.h"
#include "graph/vault/export/export_files.h"
#include "graph/vault/notes/text_scan.h"
#include "graph/vault/yaml/scalar_text.h"
#include "graph/vault/yaml/yaml_values.h"

namespace tessel::vault {
namespace {

namespace fs = std::filesystem;

// A missing or null value gives an empty string, which the path code takes as "no title". Strings
// are returned as they are and bypass value_to_text.
std::string export_value_text(const std::optional<Value>& v) {
  if (!v || v->is_null()) return {};
  if (const std::string* s = v->as_string()) return *s;
  return value_to_text(*v);
}

// Front matter first, then the trimmed query in a fenced block. The strings are quoted as JSON, so
// a quote or a line break in a description cannot end its front matter line early.
std::string recipe_file_text(const recipes::RecipeRecord& r) {
  std::string out = "---\n";
  out += "recipe: " + json_quote_string(r.recipe) + "\n";
  out += "name: " + json_quote_string(r.name) + "\n";
  out += "description: " + json_quote_string(r.description) + "\n";
  out += "recipe_description: " + json_quote_string(r.recipe_description) + "\n";
  // The indent of -1 keeps the JSON on one line. The replace handler matters for text that is not
  // valid UTF-8: the default handler would throw, this one puts U+FFFD in its place.
  out += "parameters: " +
         (r.parameters.is_null() ? std::string("{}")
                                 : r.parameters.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) +
         "\n";
  if (r.tool) out += "tool: " + json_quote_string(*r.tool) + "\n";
  out += "---\n\n```cypher\n";
  out += std::string(trim_unicode_space(r.cypher)) + "\n```\n";
  return out;
}

// The canonical form of a path under a canonical root, or none when it
// resolves outside it (through a link or "..").
std::optional<fs::path> confined(const fs::path& root, const fs::path& path) {
  // canonical needs the path to exist, so a missing file gives none here just as one outside the
  // root does.
  std::error_code ec;
  const fs::path resolved = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  // The paths are compared part by part, not as strings: under the root /a/vault, the path
  // /a/vault2/x differs at its second part, although its text starts the same. The root must
  // already be canonical, or a link within it would make every comparison fail.
  auto r = root.begin(), p = resolved.begin();
  for (; r != root.end(); ++r, ++p)
    if (p == resolved.end() || *p != *r) return std::nullopt;
  return resolved;
}

}  // namespace

std::vector<std::string> edge_table_prose_warnings(const std::map<std::string, std::string>& edge_tables,
                                                   const StructureProfile* profile) {
  std::vector<std::string> out;
  for (const auto& [type, heading] : edge_tables) {
    // Without a profile this stays false, so each table gets a warning.
    bool read_back = false;
    if (profile != nullptr)
      for (const TableRule& rule : profile->tables)
        read_back =
            read_back || (rule.edges && rule.edge == type && declared_pattern_matches(rule.under_heading, heading));
    if (!read_back)
      out.push_back(
          fmt::format("`export.edge_tables.{0}` writes a table under `{1}`, but the source vault declares no "
                      "`structure.tables:` rule with `edges: true`, `edge: {0}` and an `under_heading:` "
                      "matching that heading \u2014 the exported table reads back as prose (VAULT.md "
                      "\u00a77.1, \u00a710.6)",
                      type, heading));
  }
  return out;
}

// Errors up to the reading of the manifest return at once, as no file has been written by then.
// Later ones go through fail, which records what was already written.
Expected<ExportReport, std::string> export_vault(const DirGraph& g, const ExportOptions& options) {
  // The records it reads from a disk graph's maps live until it returns.
  const storage::ArenaGuard reading = storage::begin_arena_guard(g.backend);
  const std::string& path = options.target;
  std::error_code ec;
  // A target that exists must be a directory; a missing one is created along with its parents.
  if (fs::exists(path, ec) && !fs::is_directory(path, ec)) return unexpected(path + " is not a directory");
  fs::create_directories(path, ec);
  if (ec) return unexpected("creating " + path + ": " + ec.message());

  const StringInterner& names = *g.interner;
  std::vector<ExportNote> notes;
  std::vector<std::string> attachments;
  // Node index to id text of the provisional nodes, looked up later when an edge points at a node
  // that gets no note.
  std::map<std::uint32_t, std::string> provisional_names;
  bool any_file_path = false;
  auto nodes = storage::iter_node_indices(g.backend);
  while (auto n = storage::node_indices_next(nodes)) {
    const auto type_key = storage::backend_node_type(g.backend, *n);
    if (!type_key) continue;
    auto type_name = resolve_key(names, *type_key);
    if (!type_name.ok()) return unexpected(type_name.error().to_string());
    const std::string type(*type_name);
    auto view = storage::resolve_node_view(g.backend, *n);
    if (!view) continue;
    std::vector<std::pair<std::string, Value>> props = storage::node_property_pairs(*view, names);
    // Returns a pointer into props, so it is good only within this turn of the loop and while
    // props is left unchanged.
    const auto prop = [&](std::string_view key) -> const Value* {
      for (const auto& [k, v] : props)
        if (k == key) return &v;
      return nullptr;
    };
    const Value* provisional_flag = prop("_provisional");
    // A flag that is absent or not a boolean counts as not provisional.
    const bool provisional = provisional_flag && provisional_flag->as_bool() && *provisional_flag->as_bool();
    const std::optional<Value> id = storage::backend_node_id(g.backend, *n);
    // These nodes become file copies, not notes. Their string id is the path relative to the
    // vault, used both for reading the source and for writing the copy.
    if (type == "Attachment" || type == "Image") {
      if (!provisional && id && id->as_string()) attachments.push_back(*id->as_string());
      continue;
    }
    // A provisional node gets no note, but its name is kept so that edges to it can be written as
    // dangling targets.
    if (provisional) {
      if (id && id->as_string()) provisional_names[*n] = *id->as_string();
      continue;
    }
    if (type == "Tag" || type == "Source" || type == "Folder" || type == "TesselSkill" || type == "TesselRecipe")
      continue;
    ExportNote note;
    note.type_name = type;
    note.node = *n;
    note.id_text = export_value_text(id);
    note.title_text = export_value_text(storage::backend_node_title(g.backend, *n));
    // An empty file_path counts as none, so it does not set any_file_path and narrow the export.
    if (const Value* fp = prop("file_path"); fp && fp->as_string() && !fp->as_string()->empty()) {
      note.file_path = *fp->as_string();
      any_file_path = true;
    }
    for (auto& [k, v] : props) {
      if (k == "title" || k == "file_path" || k == "concept_id" || k == "_provisional" || v.is_null()) continue;
      note.properties.emplace_back(k, v);
    }
    // Sorting by key makes the note's text independent of the order in which the properties are
    // stored.
    std::stable_sort(note.properties.begin(), note.properties.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // The body moves out of the properties so that it is not there a second time. The erase
    // invalidates the iterator, hence the break right after it.
    for (auto it = note.properties.begin(); it != note.properties.end(); ++it) {
      if (it->first != options.body_key) continue;
      note.body = it->second.as_string() ? *it->second.as_string() : value_display_string(it->second);
      note.properties.erase(it);
      break;
    }
    notes.push_back(std::move(note));
  }
  // Once one note has a file_path, the notes without one are left out: of three nodes where one
  // has a path, one note is written. If none has a path, all of them stay.
  if (any_file_path) std::erase_if(notes, [](const ExportNote& n) { return !n.file_path; });
  // Path clashes are settled in this order, so the sort decides which note keeps the plain name
  // and which gets a suffix.
  std::stable_sort(notes.begin(), notes.end(), [](const ExportNote& a, const ExportNote& b) {
    return a.type_name != b.type_name ? a.type_name < b.type_name : a.id_text < b.id_text;
  });
  std::sort(attachments.begin(), attachments.end());
  attachments.erase(std::unique(attachments.begin(), attachments.end()), attachments.end());

  // Output paths: a kept file_path, else Type/stem.md; clashes (ignoring
  // ASCII case) take the id and then a counter.
  std::set<std::string> used;
  for (ExportNote& note : notes) {
    std::string candidate;
    // The recorded path is kept only if it is a safe relative path ending in ".md" whose first
    // folder is the note's type. A Person at "People/Ann.md" therefore loses its folder and keeps
    // just the stem "Ann" for a new path under its type.
    if (note.file_path && note.file_path->ends_with(".md") && note.file_path->find('/') != std::string::npos &&
        note.file_path->substr(0, note.file_path->find('/')) == note.type_name &&
        is_safe_relative_path(*note.file_path))
      candidate = *note.file_path;
    if (candidate.empty()) {
      std::string stem;
      if (note.file_path) {
        const std::size_t slash = note.file_path->rfind('/');
        const std::string last = slash == std::string::npos ? *note.file_path : note.file_path->substr(slash + 1);
        // A file called just ".md" has no stem, so the title or the id is used instead.
        if (last.size() > 3 && last.ends_with(".md")) stem = last.substr(0, last.size() - 3);
      }
      if (stem.empty()) stem = !note.title_text.empty() ? note.title_text : note.id_text;
      candidate = note_file_name(note.type_name) + "/" + note_file_name(stem) + ".md";
    }
    // If "Person/Ann.md" is taken, a note with the id 7 tries "Person/Ann-7.md", then
    // "Person/Ann-7-2.md" and so on. Cutting three characters is sound because both ways of making
    // a candidate end it in ".md".
    if (used.contains(ascii_lowered(candidate))) {
      const std::string base = candidate.substr(0, candidate.size() - 3);
      const std::string id_part = note_file_name(note.id_text);
      candidate = base + "-" + id_part + ".md";
      for (int counter = 2; used.contains(ascii_lowered(candidate)); ++counter)
        candidate = base + "-" + id_part + "-" + std::to_string(counter) + ".md";
    }
    used.insert(ascii_lowered(candidate));
    note.output_path = candidate;
  }
  // Counts the notes that share a file name, ignoring folder and ASCII case: "A/Ann.md" and
  // "B/ann.md" give "ann" a count of 2. The renderer is handed these counts with each note.
  std::map<std::string, std::size_t> stem_counts;
  for (const ExportNote& note : notes) {
    const std::size_t slash = note.output_path.rfind('/');
    std::string last = slash == std::string::npos ? note.output_path : note.output_path.substr(slash + 1);
    if (last.size() >= 3 && last.ends_with(".md")) last.resize(last.size() - 3);
    ++stem_counts[ascii_lowered(last)];
  }

  std::optional<std::string> source_root = options.source_root ? options.source_root : g.source_root;
  ExportReport report;
  std::map<std::string, std::string> edge_tables = options.edge_tables;
  if (source_root) {
    // A declaration that cannot be read is a warning, not a failure; the export goes on with the
    // tables from the options.
    auto declaration = read_vault_declaration(*source_root, &report.warnings);
    if (!declaration.ok()) {
      report.warnings.push_back(declaration.message() + "; no `export.edge_tables` were read from the source vault");
    } else if (*declaration) {
      edge_tables = (*declaration)->export_edge_tables;
      // The options come second, so their heading replaces a declared one for the same edge type.
      for (const auto& [type, heading] : options.edge_tables) edge_tables[type] = heading;
      const auto& profile = (*declaration)->structure;
      for (std::string& w : edge_table_prose_warnings(edge_tables, profile ? &*profile : nullptr))
        report.warnings.push_back(std::move(w));
    }
  }

  // Maps a node to its position in notes, which is final from here on.
  std::map<std::uint32_t, std::size_t> note_of;
  for (std::size_t i = 0; i < notes.size(); ++i) note_of[notes[i].node] = i;
  std::map<std::uint32_t, std::vector<ExportEdge>> edges_by_note;
  if (!notes.empty()) {
    auto edges = storage::iter_edge_indices(g.backend);
    while (auto e = edges.next()) {
      auto ends = storage::edge_endpoints_by_index(g.backend, *e);
      if (!ends || !note_of.contains(ends->first)) continue;
      ExportEdge edge;
      // A target is either an exported note or a provisional name. Edges to other nodes, such as
      // tags or attachments, are skipped.
      if (auto t = note_of.find(ends->second); t != note_of.end())
        edge.target = EdgeTargetNote{t->second};
      else if (auto p = provisional_names.find(ends->second); p != provisional_names.end())
        edge.target = EdgeTargetDangling{p->second};
      else
        continue;
      const storage::EdgeRecord* record = storage::backend_edge_record(g.backend, *e);
      if (record == nullptr) continue;
      auto type_name = resolve_key(names, record->connection_type);
      if (!type_name.ok()) return unexpected(type_name.error().to_string());
      edge.rel_type = std::string(*type_name);
      // Edge properties are gathered only for types that have a table. For the rest they are just
      // counted, so the report shows what was lost.
      if (edge_tables.contains(edge.rel_type)) {
        for (const auto& [key, value] : record->properties) {
          auto key_name = resolve_key(names, key);
          if (!key_name.ok()) return unexpected(key_name.error().to_string());
          edge.properties.emplace_back(std::string(*key_name), value);
        }
      } else {
        report.edge_properties_dropped += record->properties.size();
      }
      edges_by_note[ends->first].push_back(std::move(edge));
    }
  }
  for (const auto& [type, heading] : edge_tables) {
    bool used_type = false;
    for (const auto& [node, list] : edges_by_note)
      for (const ExportEdge& e : list) used_type = used_type || e.rel_type == type;
    if (!used_type)
      report.warnings.push_back("`export.edge_tables." + type + "`: no exported source note emits " + type +
                                ", so no table is written — an edge leaving a node the export does not write has no "
                                "note to write it in (VAULT.md §10.1)");
  }

  auto recorded = read_vault_export_manifest(path);
  if (!recorded.ok()) return unexpected(recorded.error());
  ExportSync sync;
  // The report moves into sync here, so later counts must go to sync.report.
  sync.report = std::move(report);
  sync.destination = path;
  sync.recorded = std::move(*recorded);
  sync.force = options.force;
  const auto fail = [&](std::string message) -> Expected<ExportReport, std::string> {
    write_manifest_after_failure(sync);
    return unexpected(std::move(message));
  };
  static const std::vector<ExportEdge> kNoEdges;
  for (const ExportNote& note : notes) {
    auto it = edges_by_note.find(note.node);
    const std::string text =
        render_export_note(note, notes, stem_counts, it == edges_by_note.end() ? kNoEdges : it->second, edge_tables);
    // Generated files pass no modification time; only attachments have one to hand on.
    if (auto failure = write_export_file(sync, note.output_path, text, std::nullopt)) return fail(std::move(*failure));
  }
  for (const recipes::SkillRecord& listed : recipes::list_skills(g)) {
    auto skill = recipes::find_skill(g, listed.name);
    if (!skill.ok()) return fail("reading skill " + listed.name + ": " + skill.error().to_string());
    if (auto failure = write_export_file(sync, ".tessel/skills/" + note_file_name(listed.name) + ".md",
                                         recipes::skill_to_markdown(*skill), std::nullopt))
      return fail(std::move(*failure));
    ++sync.report.skills_written;
  }
  for (const recipes::RecipeRecord& recipe : recipes::list_recipes(g)) {
    if (auto failure = write_export_file(
            sync, ".tessel/recipes/" + note_file_name(recipe.recipe) + "." + note_file_name(recipe.name) + ".md",
            recipe_file_text(recipe), std::nullopt))
      return fail(std::move(*failure));
    ++sync.report.recipes_written;
  }
  std::optional<fs::path> canonical_root;
  if (source_root) {
    // A source root that cannot be resolved does not stop the export. The attachments are then
    // counted as unresolved.
    const fs::path resolved = fs::canonical(*source_root, ec);
    if (!ec) canonical_root = resolved;
  }
  for (const std::string& attachment : attachments) {
    // Attachments are read only inside the source vault, never through a
    // link that leaves it.
    std::optional<fs::path> file;
    // The text of the path is checked first, then confined follows links on disk and checks where
    // they really lead.
    if (canonical_root && is_safe_relative_path(attachment))
      file = confined(*canonical_root, *canonical_root / attachment);
    std::ifstream in;
    if (file) in.open(*file, std::ios::binary);
    if (!file || !in) {
      ++sync.report.attachments_unresolved;
      continue;
    }
    std::ostringstream buffer;
    buffer << in.rdbuf();
    struct stat st {};
    // Stays empty when stat fails; the file is still copied.
    std::optional<std::int64_t> modified;
    if (::stat(file->c_str(), &st) == 0) modified = static_cast<std::int64_t>(st.st_mtim.tv_sec);
    if (auto failure = write_export_file(sync, attachment, std::move(buffer).str(), modified))
      return fail(std::move(*failure));
    ++sync.report.attachments_copied;
  }
  return finish_export(std::move(sync));
}

}  // namespace tessel::vault
