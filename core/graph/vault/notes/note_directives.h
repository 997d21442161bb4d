// The directive comments of a note body ("<!-- tessel name: value -->"):
// each sets a property or adds links on the note, or on the derived node made
// from the block that carries it, or says why it states nothing.
#pragma once

#include <string_view>
#include <vector>

#include "graph/vault/build/vault_options.h"
#include "graph/vault/notes/note_blocks.h"
#include "graph/vault/notes/note_links.h"
#include "graph/vault/notes/note_structure.h"

namespace tessel::vault {

// What the directives of one note change; the note's own parts are passed
// apart so that note reading can run this before the note is assembled.
struct DirectiveTarget {
  PropEntries& properties;
  std::vector<VaultLink>& links;
  std::vector<std::string>& errors;
  NoteStructure& structure;
};

void apply_note_directives(DirectiveTarget target, const NoteBlocks& blocks, const VaultConfig& config,
                           std::string_view note_dir);

// The targets of the comma-separated pieces when every piece is one wikilink.
std::optional<std::vector<WikiTarget>> comma_wikilinks(std::string_view text);

}  // namespace tessel::vault
