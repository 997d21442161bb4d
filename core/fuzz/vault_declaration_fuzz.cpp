// libFuzzer target: any bytes as a vault declaration (".tessel/vault.yaml").
// It reads into a record or is refused with a message, however deep it nests;
// what reads lays over a dialect's configuration, and its structure profile
// derives a small note body (the declared patterns matched under their
// budget) with every derived node named and every edge end naming a node.
//
//   build/fuzz/core/fuzz/vault_declaration_fuzz -max_total_time=180 corpus/
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "graph/vault/build/vault_declaration.h"
#include "graph/vault/build/vault_options.h"
#include "graph/vault/notes/note_blocks.h"
#include "graph/vault/notes/note_structure.h"

namespace {

constexpr std::string_view kNoteBody =
    "# Intro\n\nSome text ^intro\n\n<!-- tessel chunk -->\n\n## api.Client.connect(url) \xE2\x86\x92 Handle\n\n"
    "> [!note] Title\n> body\n\n```python\nprint(1)\n```\n\n1. one\n   1. nested\n2. two\n\n"
    "# Team\n\n| Name | Role |\n| --- | --- |\n| [[alice]] | lead |\n| bob | |\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessel;
  using namespace tessel::vault;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = parse_vault_declaration(text);
  if (!parsed.ok()) {
    if (parsed.message().empty()) std::abort();
    return 0;
  }
  VaultOptions options = default_vault_config(Dialect::Obsidian);
  apply_vault_declaration(*parsed, options.config);
  for (const auto& [pattern, rule] : parsed->tag_labels)
    (void)match_tag_label_rule(parsed->tag_labels, rule.prefix + "x");
  if (!parsed->structure) return 0;
  const StructureProfile& profile = *parsed->structure;
  for (const TableRule& rule : profile.tables) (void)declared_pattern_matches(rule.under_heading, text);
  const NoteBlocks blocks = parse_note_blocks(kNoteBody);
  for (const std::string_view label : {std::string_view("Concept"), std::string_view("Api")}) {
    const NoteStructure s = derive_note_structure(kNoteBody, blocks, "Note", label, profile);
    std::set<std::string> names;
    for (const DerivedNode& node : s.nodes) {
      if (node.name.empty() || node.span.start > node.span.end || node.span.end > kNoteBody.size()) std::abort();
      names.insert(node.name);
    }
    for (const DerivedEdge& edge : s.edges)
      if (!names.contains(edge.target) || (edge.source && !names.contains(*edge.source))) std::abort();
  }
  return 0;
}
