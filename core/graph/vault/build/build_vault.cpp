/*
 * Builds a graph from a vault directory in fixed phases that share one report and one set of
 * pending edges. Options and declarations are loaded first, because the walk and the note
 * collection depend on them. Notes, external sources, hubs, tag labels, folders, attachments and
 * derived structure then follow, with the edges these phases return or queue held back until the
 * final link step. The helpers between them turn rows into typed column frames for the bulk
 * writer. The first phase to fail ends the build, and its message becomes the result.
 */
#include "graph/vault/build/build_vault.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include "datatypes/typed_json.h"
#include "graph/mutation/bulk_connection_write.h"
#include "graph/mutation/bulk_node_write.h"
#include "graph/vault/build/declared_types.h"
#include "graph/vault/build/vault_phases.h"
#include "graph/vault/notes/text_scan.h"
#include "graph/vault/notes/vault_note.h"

namespace tessel::vault {
namespace {

// Hub values of one note: the String items of a list property, then for
// "tags" the inline tags not already listed.
// Tags under a declared tag-label rule are left to the tag-label phase.
std::vector<std::string> hub_values_of(const VaultNote& note, const std::string& key,
                                       const std::map<std::string, TagLabelRule>& tag_labels) {
  // Non-string items and scalar properties add nothing. For "tags" with the list a, b and inline
  // tags b, c the result is a, b, c. Repeats inside the list itself are kept and so count as
  // separate uses.
  std::vector<std::string> values;
  for (const PropEntry& e : note.properties) {
    if (e.first != key) continue;
    if (const ValueList* list = e.second.as_list())
      for (const Value& item : *list)
        if (const std::string* s = item.as_string()) values.push_back(*s);
  }
  if (key == "tags") {
    for (const std::string& tag : note.tags)
      if (std::find(values.begin(), values.end(), tag) == values.end()) values.push_back(tag);
    // Without this step a tag under a declared prefix would become both a hub value and a
    // tag-label node.
    if (!tag_labels.empty())
      std::erase_if(values, [&](const std::string& v) { return match_tag_label_rule(tag_labels, v).has_value(); });
  }
  return values;
}

// The spelling most occurrences used; the byte-wise smallest among equals.
std::string most_frequent_spelling(const std::map<std::string, std::uint64_t>& spellings, const std::string& fallback) {
  std::string best = fallback;
  std::uint64_t best_count = 0;
  // The map runs in byte order and the comparison is strict, so the first of equal counts stays:
  // AI twice, Ai twice and ai once gives AI. The fallback is returned just for an empty map.
  for (const auto& [spelling, count] : spellings)
    if (count > best_count) {
      best = spelling;
      best_count = count;
    }
  return best;
}

// One node of the rule's label per distinct (caseless) value written under a
// declared tag prefix, linked from every note (or derived node) that wrote
// it: each note's inline tags first, then its front-matter tags.
std::optional<std::string> apply_tag_labels(DirGraph& g, const std::vector<VaultNote>& notes,
                                            const VaultOptions& options, PendingEdges& pending, VaultReport& report) {
  const auto& rules = options.config.tag_labels;
  if (rules.empty()) return std::nullopt;
  for (const auto& [pattern, rule] : rules) {
    // Lowered value to each spelling and its count. The outer key becomes the node id and the
    // inner counts choose its title.
    std::map<std::string, std::map<std::string, std::uint64_t>> values;
    // Borrows the note and tag by pointer, which holds because `notes` is not changed during the
    // build phases.
    struct Occurrence {
      const VaultNote* note;
      const NoteTag* tag;
      std::string lowered;
    };
    std::vector<Occurrence> occurrences;
    for (const VaultNote& note : notes)
      for (const NoteTag& tag : note.tag_refs) {
        if (tag.pattern != pattern) continue;
        std::string lowered = unicode_lowered(tag.value);
        // Counted before the move on the next line, which empties `lowered`.
        ++values[lowered][tag.value];
        occurrences.push_back({&note, &tag, std::move(lowered)});
      }
    if (values.empty()) {
      report.warnings.push_back("`vault.yaml` declares `tag_labels: " + pattern +
                                "`, but no note wrote a tag under that prefix");
      continue;
    }
    add_label_count(report, rule.label, values.size());
    std::vector<std::vector<Value>> rows;
    for (const auto& [lowered, spellings] : values)
      rows.push_back({Value(lowered), Value(most_frequent_spelling(spellings, lowered))});
    // The rows copy their ids from `values`, so the occurrences still own their lowered strings
    // and can hand them to the edges below.
    if (auto failure = write_node_rows(g, {"id", "title"}, std::move(rows), rule.label, "id", "title", "update"))
      return failure;
    for (Occurrence& o : occurrences) {
      std::string source_id = o.note->id;
      std::string source_label = o.note->label;
      // A tag written inside a derived node is linked from that node, using the same note id plus
      // name that the structure phase gives it. If no node of the note has the owner's name, the
      // note itself stays the source.
      if (o.tag->owner)
        for (const DerivedNode& node : o.note->structure.nodes)
          if (node.name == *o.tag->owner) {
            source_id += node.name;
            source_label = node.label;
            break;
          }
      // Queued and not written, because a derived source node enters the graph in a later phase.
      pending[{rule.edge, source_label, rule.label}].push_back({std::move(source_id), std::move(o.lowered), {}});
    }
  }
  return std::nullopt;
}

// Makes one node per distinct value of each declared hub property and queues an edge from every
// note that used it. The hub nodes of a key are written before its edges are queued.
std::optional<std::string> add_hub_nodes(DirGraph& g, const std::vector<VaultNote>& notes, const VaultOptions& options,
                                         PendingEdges& pending, VaultReport& report) {
  for (const auto& [key, spec] : options.config.hubs) {
    std::map<std::string, std::map<std::string, std::uint64_t>> spellings;
    std::vector<std::pair<const VaultNote*, std::string>> pairs;
    for (const VaultNote& note : notes) {
      for (const std::string& v : hub_values_of(note, key, options.config.tag_labels)) {
        // With case folding, "Rust" and "rust" share the id "rust" and the more frequent spelling
        // becomes the title. Without it each spelling is a hub of its own.
        std::string h = spec.case_insensitive ? unicode_lowered(v) : v;
        ++spellings[h][v];
        pairs.emplace_back(&note, std::move(h));
      }
    }
    // Unlike a tag-label rule, a hub key that no note uses is passed over without a warning.
    if (spellings.empty()) continue;
    add_label_count(report, spec.label, spellings.size());
    std::vector<std::vector<Value>> rows;
    for (const auto& [h, counts] : spellings) rows.push_back({Value(h), Value(most_frequent_spelling(counts, h))});
    if (auto failure = write_node_rows(g, {"id", "title"}, std::move(rows), spec.label, "id", "title", "update"))
      return failure;
    // One edge row per use, so a value listed twice in a note queues two rows.
    for (const auto& [note, h] : pairs) pending[{spec.edge, note->label, spec.label}].push_back({note->id, h, {}});
  }
  return std::nullopt;
}

// Writes the notes one label at a time, since the writer takes a single label per batch. Columns
// are the fixed ones, the optional body, then the sorted union of the members' property names;
// cells must be pushed in that same order.
std::optional<std::string> add_note_nodes(DirGraph& g, const std::vector<VaultNote>& notes, const VaultOptions& options,
                                          const std::map<std::string, DeclaredTypes>* declared,
                                          TypeBookkeeping& bookkeeping, VaultReport& report) {
  std::map<std::string, std::vector<const VaultNote*>> by_label;
  for (const VaultNote& note : notes) by_label[note.label].push_back(&note);
  const bool keep_structured = options.config.switches.keep_structured_values;
  for (const auto& [label, members] : by_label) {
    add_label_count(report, label, members.size());
    std::vector<std::string> columns = {"concept_id", "title", "file_path"};
    if (options.with_body) columns.push_back(options.config.body_property);
    std::set<std::string> keys;
    for (const VaultNote* note : members)
      for (const PropEntry& e : note->properties) keys.insert(e.first);
    columns.insert(columns.end(), keys.begin(), keys.end());
    DeclaredTypes types;
    if (declared != nullptr)
      if (auto it = declared->find(label); it != declared->end()) types = it->second;
    // The id column keeps its text form because links and derived ids are built from it.
    types.erase("concept_id");
    // The erase count tells whether the id was declared. Removing the entry also keeps
    // warn_unmatched_types from reporting the same declaration a second time.
    if (bookkeeping.erase({label, "concept_id"}) > 0)
      report.warnings.push_back("`vault.yaml` declares `types." + label + ".concept_id`; the id column is not retyped");
    // A declaration is ticked off if the property is a column of this label. The rest stay in the
    // bookkeeping for the structure phase or, failing that, the closing warning.
    for (const auto& entry : types)
      if (std::find(columns.begin(), columns.end(), entry.first) != columns.end())
        bookkeeping.erase({label, entry.first});
    std::vector<std::vector<Value>> rows;
    rows.reserve(members.size());
    for (const VaultNote* note : members) {
      std::vector<Value> row = {Value(note->id), Value(note->title), Value(note->path)};
      if (options.with_body) row.push_back(note->body ? Value(*note->body) : Value::null());
      absl::flat_hash_map<std::string_view, const Value*> props;
      // A repeated property name keeps its last value. The views and pointers refer to the note,
      // which outlives the map.
      for (const PropEntry& e : note->properties) props[e.first] = &e.second;
      for (const std::string& key : keys) {
        auto it = props.find(key);
        if (it == props.end()) {
          row.push_back(Value::null());
          continue;
        }
        const Value& v = *it->second;
        // Unless structured values are kept, lists and maps are flattened to JSON text here,
        // before the declared types are applied; those conversions therefore see a string.
        if (!keep_structured && (v.tag() == ValueTag::List || v.tag() == ValueTag::Map))
          row.push_back(Value(value_to_json_text(v, JsonMarkers::Off)));
        else
          row.push_back(v);
      }
      // The note's path is passed as the origin, so a warning about a bad value names the file to
      // open.
      apply_declared_types(row, columns, &types, label, note->path, report);
      rows.push_back(std::move(row));
    }
    if (auto failure = write_node_rows(g, columns, std::move(rows), label, "concept_id", "title", "update"))
      return failure;
  }
  return std::nullopt;
}

// Collects external link targets in a set, so a target linked from several notes becomes one node.
// The target is the id and the sole column, hence no title column is passed.
std::optional<std::string> add_source_nodes(DirGraph& g, const std::vector<VaultNote>& notes, VaultReport& report) {
  std::set<std::string> targets;
  for (const VaultNote& note : notes)
    for (const VaultLink& link : note.links)
      if (link.external) targets.insert(link.target);
  if (targets.empty()) return std::nullopt;
  add_label_count(report, "Source", targets.size());
  std::vector<std::vector<Value>> rows;
  for (const std::string& t : targets) rows.push_back({Value(t)});
  return write_node_rows(g, {"id"}, std::move(rows), "Source", "id", std::nullopt, "update");
}

// Records on the graph where it came from and with which settings it was built. It takes the
// options as they stand after the declaration was loaded, not those the caller first gave.
void stamp_vault_source(DirGraph& g, const std::string& root, const VaultWalk& walk, const VaultOptions& options) {
  std::error_code ec;
  // The error-code form is used so that a path that can't be resolved doesn't throw; the root is
  // then stored as given.
  const std::filesystem::path canonical = std::filesystem::canonical(root, ec);
  std::string text = lossy_utf8(ec ? root : canonical.string());
  g.source_root = std::move(text);
  g.source_fingerprint = fingerprint_walk(root, walk, options.dialect);
  g.source_dialect = std::string(dialect_name(options.dialect));
  g.source_build_version = TESSEL_VERSION;
  g.source_options = vault_options_signature(options);
}

}  // namespace

// Appends after the rows already held for a key, so the order in which phases are merged is the
// order of the rows. `from` is taken by value so that its strings can be moved out.
void merge_pending_edges(PendingEdges& into, PendingEdges from) {
  for (auto& [key, rows] : from) {
    auto& target = into[key];
    for (PendingEdgeRow& row : rows) target.push_back(std::move(row));
  }
}

// The first non-null cell decides for the whole column: null, 5, "x" gives Int64. An empty or
// all-null column is treated as String.
mutation::ColumnKind column_kind_of(const std::vector<Value>& cells) {
  for (const Value& v : cells) {
    switch (v.tag()) {
      case ValueTag::Null: continue;
      case ValueTag::UniqueId: return mutation::ColumnKind::UniqueId;
      case ValueTag::Int64: return mutation::ColumnKind::Int64;
      case ValueTag::Float64: return mutation::ColumnKind::Float64;
      case ValueTag::Boolean: return mutation::ColumnKind::Boolean;
      case ValueTag::Date: return mutation::ColumnKind::DateTime;
      case ValueTag::Timestamp: return mutation::ColumnKind::Timestamp;
      case ValueTag::List: return mutation::ColumnKind::List;
      case ValueTag::Map: return mutation::ColumnKind::Map;
      case ValueTag::Duration: return mutation::ColumnKind::Duration;
      default: return mutation::ColumnKind::String;
    }
  }
  return mutation::ColumnKind::String;
}

// Turns rows into columns. Each row needs a cell for every column: a short row adds nothing to the
// columns it misses, and cells of later rows would move up to the wrong record.
mutation::ColumnFrame rows_to_frame(const std::vector<std::string>& columns, std::vector<std::vector<Value>> rows) {
  mutation::ColumnFrame frame;
  frame.columns.resize(columns.size());
  for (std::size_t c = 0; c < columns.size(); ++c) {
    frame.columns[c].name = columns[c];
    frame.columns[c].cells.reserve(rows.size());
  }
  for (std::vector<Value>& row : rows)
    for (std::size_t c = 0; c < columns.size() && c < row.size(); ++c)
      frame.columns[c].cells.push_back(std::move(row[c]));
  // Kinds are worked out last, as they depend on the cells being in place.
  for (mutation::FrameColumn& column : frame.columns) column.kind = column_kind_of(column.cells);
  return frame;
}

// Common path into the bulk node writer for the phases. Returns the writer's error as text, or
// nothing on success. A title column, when given, must be among `columns`.
std::optional<std::string> write_node_rows(DirGraph& g, const std::vector<std::string>& columns,
                                           std::vector<std::vector<Value>> rows, const std::string& label,
                                           const std::string& id_column, std::optional<std::string> title_column,
                                           const std::string& conflict) {
  mutation::NodeLoadSpec spec;
  spec.node_type = label;
  spec.id_field = id_column;
  spec.title_field = std::move(title_column);
  spec.conflict_handling = conflict;
  auto written = mutation::add_nodes_batch(g, rows_to_frame(columns, std::move(rows)), spec);
  if (!written.ok()) return written.error().to_string();
  return std::nullopt;
}

Expected<BuiltVault, std::string> build_vault(const std::string& root, const VaultOptions& given) {
  // Works on a copy, because loading the declaration takes the options before the walk and the
  // collection read them.
  VaultOptions options = given;
  std::vector<std::string> declaration_warnings;
  std::optional<VaultDeclaration> declaration;
  if (auto failure = load_vault_declaration(root, options, declaration_warnings, &declaration))
    return unexpected(std::move(*failure));
  // Null means the vault has no declaration, which the phases take as no types at all. The pointer
  // refers into `declaration`, so that object must stay in place until the phases are done.
  const std::map<std::string, DeclaredTypes>* declared_types = declaration ? &declaration->types : nullptr;
  TypeBookkeeping bookkeeping;
  if (declared_types != nullptr) bookkeeping = build_type_bookkeeping(*declared_types);
  auto walk = walk_vault(root, options);
  if (!walk.ok()) return unexpected(walk.error());
  CollectedNotes collected = collect_vault_notes(walk->notes, options);
  VaultReport report;
  report.errors = std::move(collected.errors);
  report.warnings = std::move(collected.warnings);
  for (std::string& w : declaration_warnings) report.warnings.push_back(std::move(w));
  for (const std::string& link : walk->outside_links)
    report.warnings.push_back(link + ": skipped: the link leads outside the vault");
  report.files_scanned = walk->notes.size();
  report.concepts = collected.notes.size();
  SharedDirGraph shared = SharedDirGraph::make(DirGraph::create());
  // The graph is held locally until the end, so any early return below drops it with whatever has
  // been written so far.
  DirGraph& g = dir_graph_make_mut(shared);
  const std::vector<VaultNote>& notes = collected.notes;
  // An empty vault skips the phases, including the check for unmatched types, yet still gets its
  // declarations and source stamp.
  if (!notes.empty()) {
    if (auto failure = add_note_nodes(g, notes, options, declared_types, bookkeeping, report))
      return unexpected(std::move(*failure));
    if (auto failure = add_source_nodes(g, notes, report)) return unexpected(std::move(*failure));
    // Edges collect here until resolve_note_links, by which time the nodes of every phase above it
    // have been written. An edge may thus join labels from different phases.
    PendingEdges pending;
    if (auto failure = add_hub_nodes(g, notes, options, pending, report)) return unexpected(std::move(*failure));
    if (auto failure = apply_tag_labels(g, notes, options, pending, report)) return unexpected(std::move(*failure));
    auto folders = build_folders(g, notes, walk->folder_index, options, report);
    if (!folders.ok()) return unexpected(folders.error());
    merge_pending_edges(pending, std::move(*folders));
    auto attachments =
        build_attachments(g, notes, walk->attachments, options.config.switches.collect_attachments, report);
    if (!attachments.ok()) return unexpected(attachments.error());
    merge_pending_edges(pending, std::move(*attachments));
    // Runs after the note phase and shares its bookkeeping, so a type declared for a derived label
    // can be ticked off as well.
    auto structure = apply_structure(g, notes, options, declared_types, bookkeeping, report);
    if (!structure.ok()) return unexpected(structure.error());
    merge_pending_edges(pending, std::move(structure->edges));
    // Must follow both phases that clear entries; any earlier and types used by derived nodes
    // would be reported as unmatched.
    warn_unmatched_types(bookkeeping, report);
    if (auto failure = resolve_note_links(g, notes, options, std::move(pending), structure->anchors, report))
      return unexpected(std::move(*failure));
  }
  install_vault_declarations(root, options.dialect, declaration, g, report);
  stamp_vault_source(g, root, *walk, options);
  return BuiltVault{std::move(shared), std::move(report)};
}

// Checks the root on its own first, so that an unusable root is an error while any other failure
// comes back as a report. That report holds the error alone: counts and warnings from the failed
// build are lost with it.
Expected<VaultReport, std::string> validate_vault(const std::string& root, const VaultOptions& options) {
  if (auto failure = check_vault_root(root)) return unexpected(std::move(*failure));
  auto built = build_vault(root, options);
  if (built.ok()) return std::move(built->report);
  VaultReport report;
  report.errors.push_back(built.error());
  return report;
}

}  // namespace tessel::vault
