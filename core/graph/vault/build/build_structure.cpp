/*
 * Turns the nodes and edges derived from note bodies into graph rows. apply_structure walks the
 * notes once, gathering rows by label, anchor names for later link matching, and edges by type and
 * end labels. It then writes one batch of nodes per label and returns the edges and anchors,
 * leaving it to the caller to add the edges. Node ids and edge ends are both built as note id plus
 * derived name, and the two must stay in step. A rule that produced nothing gives a warning, while
 * a failed node write ends the phase.
 */
#include <algorithm>
#include <set>

#include "graph/vault/build/vault_phases.h"
#include "graph/vault/notes/text_scan.h"

namespace tessel::vault {
namespace {

// Stops at the first entry with this key, so a later duplicate is not consulted even when the
// first holds something other than a string. The result points into `properties` and must not
// outlive it.
const std::string* string_property(const PropEntries& properties, std::string_view key) {
  for (const PropEntry& p : properties)
    if (p.first == key) return p.second.as_string();
  return nullptr;
}

// The labels a declared single-label rule gives its nodes, in rule order.
std::vector<std::string> declared_rule_labels(const StructureProfile& profile) {
  std::vector<std::string> labels;
  if (profile.sections) labels.push_back(profile.sections->label);
  if (profile.chunks) labels.push_back(profile.chunks->label);
  if (profile.callouts) labels.push_back(profile.callouts->label);
  if (profile.code_fences) labels.push_back(profile.code_fences->label);
  if (profile.ordered_lists) labels.push_back(profile.ordered_lists->label);
  if (profile.key_from_heading) labels.push_back(profile.key_from_heading->label);
  // Edge tables make no nodes of their own, so they are left out here and checked against the edge
  // types actually produced instead.
  for (const TableRule& rule : profile.tables)
    if (!rule.edges && rule.label) labels.push_back(*rule.label);
  return labels;
}

// One derived node as (property, value) pairs in row order.
PropEntries derived_row(const VaultNote& note, const DerivedNode& node, const StructureProfile& profile) {
  PropEntries row;
  // Name and id are joined with no separator, exactly as compose_name_and_label joins them.
  // Changing one without the other would leave derived edges pointing at ids that no row has.
  const std::string concept_id = note.id + node.name;
  row.emplace_back("concept_id", Value(concept_id));
  // Row order decides precedence: apply_structure takes the first entry of a given name, so the
  // node's own properties win over the inherited ones and the text entries added below.
  for (const PropEntry& p : node.properties) row.push_back(p);
  row.emplace_back("note_id", Value(note.id));
  if (node.section_name) row.emplace_back("section_id", Value(note.id + *node.section_name));
  for (const std::string& name : profile.inherit)
    for (const PropEntry& p : note.properties)
      if (p.first == name) {
        row.push_back(p);
        // One value per inherited name, the first the note holds. A name the note lacks adds no
        // entry and ends up as null if another row of the label has that column.
        break;
      }
  if (node.text) {
    if (profile.embed_text)
      row.emplace_back("embed_text", Value(render_embed_text(*profile.embed_text, concept_id, note.title, node)));
    row.emplace_back("text", Value(*node.text));
  }
  return row;
}

}  // namespace

// Fills the template in one left-to-right pass. Inserted text is not scanned again, so a "{title}"
// inside a node's text stays as written.
std::string render_embed_text(std::string_view template_text, std::string_view concept_id, std::string_view note_title,
                              const DerivedNode& node) {
  std::string out;
  std::size_t at = 0;
  while (at < template_text.size()) {
    const char c = template_text[at];
    // A placeholder opens with a letter or underscore, so "{1}" or a lone brace is copied as plain
    // text. An unclosed "{id" is copied too, because `at` has not moved yet when the closing brace
    // is missing.
    if (c == '{' && at + 1 < template_text.size() &&
        (is_ascii_alpha(template_text[at + 1]) || template_text[at + 1] == '_')) {
      std::size_t end = at + 1;
      while (end < template_text.size() && (is_ascii_alnum(template_text[end]) || template_text[end] == '_')) ++end;
      if (end < template_text.size() && template_text[end] == '}') {
        const std::string_view name = template_text.substr(at + 1, end - at - 1);
        if (name == "id") {
          out += concept_id;
        } else if (name == "title") {
          out += note_title;
        } else if (name == "text") {
          out += node.text.value_or("");
        } else if (name == "heading_path") {
          // The separator goes in front of each heading but the first: the path A, B gives "A >
          // B", and an empty path gives nothing.
          for (std::size_t i = 0; i < node.heading_path.size(); ++i) out += (i ? " > " : "") + node.heading_path[i];
        } else if (name == "section_title") {
          out += node.section_title.value_or("");
        }
        // Reached for unknown names as well, so a well-formed placeholder such as "{other}" leaves
        // no output.
        at = end + 1;
        continue;
      }
    }
    out += c;
    ++at;
  }
  return out;
}

// Resolves one end of a derived edge. With base ("n1", "Note") and a suffix "#a" mapped to
// "Section" the result is ("n1#a", "Section"); with no suffix it is the note itself. A suffix
// absent from the map still extends the id but keeps the note's label.
std::pair<std::string, std::string> compose_name_and_label(const std::pair<std::string, std::string>& base,
                                                           const std::optional<std::string>& suffix,
                                                           const std::map<std::string, std::string>& suffix_labels) {
  if (!suffix) return base;
  auto it = suffix_labels.find(*suffix);
  return {base.first + *suffix, it == suffix_labels.end() ? base.second : it->second};
}

Expected<StructureResult, std::string> apply_structure(DirGraph& g, const std::vector<VaultNote>& notes,
                                                       const VaultOptions& options,
                                                       const std::map<std::string, DeclaredTypes>* declared,
                                                       TypeBookkeeping& bookkeeping, VaultReport& report) {
  StructureResult result;
  if (!options.config.structure) return result;
  const StructureProfile& profile = *options.config.structure;
  result.anchors.report_misses = profile.sections.has_value();
  // An unset entry compares unequal to every label, so a missing rule can't make a node count as
  // coming from a heading.
  std::optional<std::string> heading_labels[2];
  if (profile.sections) heading_labels[0] = profile.sections->label;
  if (profile.key_from_heading) heading_labels[1] = profile.key_from_heading->label;

  // Rows are pooled over all notes, since the column list of a label is the union of what its rows
  // carry.
  std::map<std::string, std::vector<PropEntries>> groups;
  std::set<std::string> produced_edge_tables;
  for (const VaultNote& note : notes) {
    const NoteStructure& structure = note.structure;
    report.forced_splits += structure.forced_splits;
    produced_edge_tables.insert(structure.edge_table_types.begin(), structure.edge_table_types.end());
    if (structure.nodes.empty()) continue;
    NoteAnchors& anchors = result.anchors.notes[note.id];
    std::map<std::string, std::string> name_labels;
    for (const DerivedNode& node : structure.nodes) {
      // When a name repeats within a note, the last label wins here and in name_labels. The
      // lowered maps instead keep the first comer: "Intro" followed by "intro" leaves the lowered
      // key "intro" pointing at "Intro".
      anchors.names.insert_or_assign(node.name, node.label);
      anchors.lowered_names.try_emplace(unicode_lowered(node.name), node.name);
      const bool from_heading = node.label == heading_labels[0] || node.label == heading_labels[1];
      if (const std::string* title = string_property(node.properties, "title"); from_heading && title != nullptr) {
        anchors.titles.try_emplace(*title, node.name);
        anchors.lowered_titles.try_emplace(unicode_lowered(*title), node.name);
      }
      groups[node.label].push_back(derived_row(note, node, profile));
      name_labels.insert_or_assign(node.name, node.label);
    }
    // Edges are resolved after the node loop has filled name_labels, so an edge may refer to any
    // node of the note, whatever their order.
    const std::pair<std::string, std::string> base{note.id, note.label};
    for (const DerivedEdge& edge : structure.edges) {
      auto [source_id, source_label] = compose_name_and_label(base, edge.source, name_labels);
      auto [target_id, target_label] = compose_name_and_label(base, edge.target, name_labels);
      result.edges[{edge.edge_type, source_label, target_label}].push_back(
          {std::move(source_id), std::move(target_id), {}});
    }
  }

  for (auto& [label, rows] : groups) {
    add_label_count(report, label, rows.size());
    std::set<std::string> names;
    for (const PropEntries& row : rows)
      for (const PropEntry& p : row)
        if (p.first != "concept_id") names.insert(p.first);
    // The id column is placed first and kept out of the sorted set; the origin lookup below relies
    // on the first cell being the id string.
    std::vector<std::string> columns = {"concept_id"};
    columns.insert(columns.end(), names.begin(), names.end());
    DeclaredTypes types;
    if (declared != nullptr)
      if (auto it = declared->find(label); it != declared->end()) types = it->second;
    for (const auto& entry : types) bookkeeping.erase({label, entry.first});
    bookkeeping.erase({label, "concept_id"});
    // The id stays text as built, because edges refer to it by that exact string. `types` is a
    // copy, so the caller's declarations are unchanged.
    types.erase("concept_id");
    std::vector<std::vector<Value>> table;
    table.reserve(rows.size());
    for (const PropEntries& row : rows) {
      std::vector<Value> values;
      values.reserve(columns.size());
      for (const std::string& column : columns) {
        // Each row is fitted to the shared columns: a property this node lacks becomes null,
        // keeping all rows the same width.
        auto hit = std::find_if(row.begin(), row.end(), [&](const PropEntry& p) { return p.first == column; });
        values.push_back(hit == row.end() ? Value::null() : hit->second);
      }
      if (!types.empty()) {
        // The id is copied out first, since the conversion works on the same cells in place and
        // needs the id for its warnings.
        const std::string origin = *values.front().as_string();
        apply_declared_types(values, columns, &types, label, origin, report);
      }
      table.push_back(std::move(values));
    }
    // The title column is named to the writer when at least one row has a title; otherwise it
    // would refer to a column absent from the frame.
    const bool has_title = names.contains("title");
    if (auto failure = write_node_rows(g, columns, std::move(table), label, "concept_id",
                                       has_title ? std::optional<std::string>("title") : std::nullopt, "update"))
      return unexpected(std::move(*failure));
  }

  for (const std::string& label : declared_rule_labels(profile))
    if (!report.nodes_by_label.contains(label))
      report.warnings.push_back("`vault.yaml` declares a `structure:` rule for `" + label +
                                "`, but no note's body produced one");
  // Both checks add warnings and don't fail the build, so a rule may stay declared while no note
  // uses it yet.
  for (const TableRule& rule : profile.tables)
    if (rule.edges && !produced_edge_tables.contains(rule.edge))
      report.warnings.push_back("`vault.yaml` declares an edge table for `" + rule.edge +
                                "`, but no note's body produced one");
  return result;
}

}  // namespace tessel::vault
