// One note file read into what the build writes: id, label, title,
// properties, links, tags, errors and warnings; and all notes of a walk read
// in parallel with their ids settled.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "datatypes/prop_map.h"
#include "graph/schema/expected.h"
#include "graph/vault/build/vault_options.h"
#include "graph/vault/build/vault_walk.h"
#include "graph/vault/notes/note_links.h"
#include "graph/vault/notes/note_structure.h"

namespace tessel::vault {

// A tag under a declared tag-label rule: the rule's pattern, the rest of the
// tag as written, and the derived node it was written in (none: the note).
struct NoteTag {
  std::string pattern;
  std::string value;
  std::optional<std::string> owner;
};

struct VaultNote {
  std::string id;
  std::string path;  // vault-relative, with ".md"
  std::string label;
  std::string title;
  PropEntries properties;  // sorted by key
  std::vector<VaultLink> links;
  std::vector<std::string> tags;
  std::vector<std::string> hub_link_keys;
  std::vector<AttachmentRef> attachment_refs;
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
  std::optional<std::string> body;
  NoteStructure structure;        // empty without a `structure` declaration
  std::vector<NoteTag> tag_refs;  // inline tags in body order, then front-matter tags
};

struct NoteSkipped {};
// The note could not be read; the reason without the path.
struct NoteUnreadable {
  std::string reason;
};
// The note was left out for a reason its author should hear.
struct NoteSetAside {
  std::string warning;
};
using NoteOutcome = std::variant<VaultNote, NoteSkipped, NoteUnreadable, NoteSetAside>;

NoteOutcome read_note(const VaultFile& file, const VaultOptions& options);

struct CollectedNotes {
  std::vector<VaultNote> notes;  // ordered by id
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
};

CollectedNotes collect_vault_notes(const std::vector<VaultFile>& files, const VaultOptions& options);

// The text a front-matter value stands for, and the wikilink targets a value
// states: one whole-value wikilink, or a list of nothing but them.
std::optional<std::vector<WikiTarget>> wikilinks_of_value(const Value& value);

// The text of the note at `path` without its front matter, which is dropped
// unparsed (a note with broken YAML still has a source); "reading {path}:
// {reason}" when the file cannot be read or is not UTF-8.
Expected<std::string, std::string> note_source(const std::string& path);

}  // namespace tessel::vault
