// The phases of a vault build after the note nodes, and the node batch
// writer they share (within the vault build only).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "graph/dir_graph/dir_graph.h"
#include "graph/mutation/column_frame.h"
#include "graph/schema/expected.h"
#include "graph/vault/build/build_vault.h"
#include "graph/vault/build/declared_types.h"
#include "graph/vault/notes/vault_note.h"

namespace tessel::vault {

// Columns and rows as a frame; each column's kind from its first value.
mutation::ColumnFrame rows_to_frame(const std::vector<std::string>& columns, std::vector<std::vector<Value>> rows);

// One end of a relationship derived from a note's structure, as (name,
// label): without a suffix the note's own pair; with one, the note's name
// directly followed by the suffix, labelled as `suffix_labels` labels the
// suffix, or with the note's label when it has no entry.
std::pair<std::string, std::string> compose_name_and_label(const std::pair<std::string, std::string>& base,
                                                           const std::optional<std::string>& suffix,
                                                           const std::map<std::string, std::string>& suffix_labels);

// One node batch; the bulk writer's message on failure.
std::optional<std::string> write_node_rows(DirGraph& g, const std::vector<std::string>& columns,
                                           std::vector<std::vector<Value>> rows, const std::string& label,
                                           const std::string& id_column, std::optional<std::string> title_column,
                                           const std::string& conflict);

// "Folder" nodes for every directory holding a note (unless a folder note
// stands for it), and the containment edges.
Expected<PendingEdges, std::string> build_folders(DirGraph& g, const std::vector<VaultNote>& notes,
                                                  const std::map<std::string, std::string>& folder_index,
                                                  const VaultOptions& options, VaultReport& report);

// The media type of a lower-cased file-name extension.
std::string_view media_type_for_extension(std::string_view extension);

// "Image" and "Attachment" nodes for the files notes reference (provisional
// ones for references no single file answers), and their edges.
Expected<PendingEdges, std::string> build_attachments(DirGraph& g, const std::vector<VaultNote>& notes,
                                                      const std::vector<VaultFile>& files, bool collect_attachments,
                                                      VaultReport& report);

// Where a link's "#" fragment lands in a note: derived node names (to their
// label), names lower-cased, and the titles of heading nodes as written and
// lower-cased (to names).
struct NoteAnchors {
  std::map<std::string, std::string> names;
  std::map<std::string, std::string> lowered_names;
  std::map<std::string, std::string> titles;
  std::map<std::string, std::string> lowered_titles;
};
struct AnchorIndex {
  std::map<std::string, NoteAnchors> notes;  // by note id
  bool report_misses = false;                // sections are derived
};

struct StructureResult {
  PendingEdges edges;
  AnchorIndex anchors;
};

// The derived structure nodes of every note, label by label, with their
// inherited note properties and embedding texts; their edges; the anchor
// index; warnings for declared rules no note matched.
Expected<StructureResult, std::string> apply_structure(DirGraph& g, const std::vector<VaultNote>& notes,
                                                       const VaultOptions& options,
                                                       const std::map<std::string, DeclaredTypes>* declared,
                                                       TypeBookkeeping& bookkeeping, VaultReport& report);

// The embedding text of a derived node from the declared template.
std::string render_embed_text(std::string_view template_text, std::string_view concept_id, std::string_view note_title,
                              const DerivedNode& node);

// What the vault asks for beyond its notes: the declaration's indexes, text
// indexes, ontology and embed targets, and under "obsidian" the skills and
// recipes of ".tessel/skills" and ".tessel/recipes" (files that link out of
// the vault are passed over). Refusals are report warnings; a refused
// ontology is a report error.
void install_vault_declarations(const std::string& root, Dialect dialect,
                                const std::optional<VaultDeclaration>& declaration, DirGraph& g, VaultReport& report);
// The regular "*.md" files directly in a directory (links followed), sorted;
// none when it cannot be read.
std::vector<std::string> list_md_files(const std::string& directory);
// "`.tessel/recipes/<file name>` was skipped: <message>"
std::string skipped_recipe_message(const std::string& path, const std::string& message);

// Resolves every note link (and every link of a derived node), sends "#"
// fragments to the derived node they name, writes the "Concept" nodes of
// dangling targets, then every pending edge.
std::optional<std::string> resolve_note_links(DirGraph& g, const std::vector<VaultNote>& notes,
                                              const VaultOptions& options, PendingEdges pending,
                                              const AnchorIndex& anchors, VaultReport& report);

}  // namespace tessel::vault
