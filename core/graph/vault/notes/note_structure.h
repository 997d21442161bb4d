// What the structure derivation makes of one note body: derived nodes
// (sections, chunks, callouts, code examples, procedure steps and their
// procedures, table rows, nodes keyed from headings), the edges between them
// and their note, and the links they own. The build writes them; a derived
// node's id is the note id followed by its name ("#Heading").
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "datatypes/prop_map.h"
#include "graph/vault/build/vault_declaration.h"
#include "graph/vault/notes/note_blocks.h"
#include "graph/vault/notes/note_links.h"

namespace tessel::vault {

struct DerivedNode {
  std::string name;  // begins with "#"
  std::string label;
  std::vector<std::string> heading_path;
  PropEntries properties;
  ByteSpan span;
  std::optional<std::string> section_name;
  std::optional<std::string> section_title;
  std::optional<std::string> text;
};

// A link owned by a derived node.
struct DerivedLink {
  std::string owner;
  VaultLink link;
};

// An edge between the note (no source name) or its derived nodes.
struct DerivedEdge {
  std::string edge_type;
  std::string target;
  std::optional<std::string> source;
};

struct NoteStructure {
  std::vector<DerivedNode> nodes;
  std::vector<VaultLink> note_links;
  std::vector<DerivedLink> derived_links;
  std::vector<DerivedEdge> edges;
  std::vector<std::string> block_names;  // per block index; empty when no node
  std::set<std::string> edge_table_types;
  std::uint64_t forced_splits = 0;
  std::vector<std::string> warnings;
};

}  // namespace tessel::vault

namespace tessel::vault {

// Whether the profile turns at least one derivation rule on.
bool profile_derives_anything(const StructureProfile& profile);

// The sections, chunks, callouts, code examples, procedures, table rows and
// edge-table links of one note body under the profile. Never fails: what
// the author should hear is in `warnings`.
NoteStructure derive_note_structure(std::string_view body, const NoteBlocks& blocks, std::string_view note_title,
                                    std::string_view note_label, const StructureProfile& profile);

// The span's text with the comment markers inside it cut out, trailing
// white space removed.
std::string text_without_markers(std::string_view body, const std::vector<CommentMarker>& markers, ByteSpan span);

// The lines of a span, each with its line feed; an empty span is one empty line.
std::vector<ByteSpan> line_spans(std::string_view body, ByteSpan span);

// Consecutive spans packed under a word and a byte budget; spans longer than
// the byte budget are cut at lines, then at character boundaries.
std::vector<ByteSpan> pack_spans(std::string_view body, const std::vector<ByteSpan>& spans, std::uint64_t max_words,
                                 std::uint64_t max_chars);

}  // namespace tessel::vault
