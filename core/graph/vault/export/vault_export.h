// A graph written out as a vault: one note per exported node (front matter,
// body, edge tables), the graph's skills and recipes under ".tessel/", and
// attachments copied from the vault the graph was built from. Repeated
// exports into one directory replace or remove only what an export wrote.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "datatypes/value.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/schema/expected.h"
#include "graph/vault/build/vault_report.h"

#include "graph/vault/build/vault_declaration.h"

namespace tessel::vault {

struct ExportOptions {
  std::string target;
  std::string body_key = "body";
  std::optional<std::string> source_root;          // none: the graph's own source root
  std::map<std::string, std::string> edge_tables;  // relationship type -> heading
  bool force = false;
};

struct ExportNote {
  std::string type_name;
  std::string id_text;
  std::string title_text;
  std::vector<std::pair<std::string, Value>> properties;
  std::string output_path;
  std::optional<std::string> file_path;
  std::optional<std::string> body;
  std::uint32_t node = 0;
};

struct EdgeTargetNote {
  std::size_t note = 0;
};
struct EdgeTargetDangling {
  std::string name;
};
struct ExportEdge {
  std::string rel_type;
  std::vector<std::pair<std::string, Value>> properties;
  std::variant<EdgeTargetNote, EdgeTargetDangling> target;
};

Expected<ExportReport, std::string> export_vault(const DirGraph& graph, const ExportOptions& options);

// The complete text of one exported note.
std::string render_export_note(const ExportNote& note, const std::vector<ExportNote>& notes,
                               const std::map<std::string, std::size_t>& stem_counts,
                               const std::vector<ExportEdge>& edges,
                               const std::map<std::string, std::string>& edge_tables);

// One message per edge table that the source vault would read back as prose:
// no `structure.tables` rule with `edges: true`, that edge type and a heading
// pattern matching the table's heading (every table without a profile).
std::vector<std::string> edge_table_prose_warnings(const std::map<std::string, std::string>& edge_tables,
                                                   const StructureProfile* profile);

}  // namespace tessel::vault
