// The links of a note body: markdown links and images, wiki links and
// embeds, with their edge types, and the inline tags. The body is cut into
// segments along its blocks; code, "%%" comments and directives are left out.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "datatypes/value.h"
#include "graph/vault/build/vault_options.h"
#include "graph/vault/notes/note_blocks.h"

namespace tessel::vault {

struct VaultLink {
  std::string target;
  std::string edge_type;
  std::vector<std::pair<std::string, Value>> properties;  // section, anchor, label
  bool external = false;
  bool reversed = false;
};
bool operator==(const VaultLink& a, const VaultLink& b);

struct AttachmentRef {
  std::string path;
  std::optional<std::string> alt;
  std::optional<std::string> section;
};

struct WikiTarget {
  std::string name;
  std::optional<std::string> heading;
  std::optional<std::string> alias;
};

struct TagSpan {
  std::string tag;
  std::size_t start = 0;  // the "#"
  std::size_t end = 0;
};

struct BodyScan {
  std::vector<VaultLink> links;
  std::vector<std::string> tags;
  std::vector<AttachmentRef> attachment_refs;
  std::vector<std::string> path_findings;
  std::vector<std::string> link_type_findings;
  std::vector<TagSpan> tag_spans;
};

// The body's links, tags and attachment references. Directive spans, when
// given, are left out like comments.
BodyScan scan_note_body(std::string_view body, const NoteBlocks& blocks, std::string_view note_dir,
                        const VaultConfig& config, const std::vector<ByteSpan>& directive_spans = {});

WikiTarget parse_wiki_target(std::string_view target, std::optional<std::string_view> alias);
// The first wiki link of a text that is not an embed.
std::optional<WikiTarget> first_wiki_link(std::string_view text);
// The targets when the whole text is one wiki link.
std::optional<WikiTarget> whole_value_wiki_link(std::string_view text);
// "depends on" -> "DEPENDS_ON": letters and digits upper-cased, runs of
// anything else one "_" between kept characters.
std::string relation_type_name(std::string_view name);
// Letters and digits kept (upper- or lower-cased in full), every run of
// other characters one "_" between two kept ones.
std::string alnum_runs_joined(std::string_view text, bool upper);
// The pieces of a path between its "/" separators, empty ones included.
std::vector<std::string_view> path_components(std::string_view path);
bool is_note_reference(std::string_view path);
std::string percent_decode(std::string_view text);
bool is_absolute_path(std::string_view path);
void check_link_path(std::vector<std::string>& findings, std::string_view path, std::string_view note_dir);
void push_unique_link(std::vector<VaultLink>& links, VaultLink link);
std::string normalise_vault_path(const std::vector<std::string_view>& components);

}  // namespace tessel::vault
