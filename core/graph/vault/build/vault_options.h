// What a vault is read under: the dialect ("mdv", "loose", "obsidian"), its
// settings and switches, and the caller's keywords laid over them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "datatypes/value.h"
#include "graph/vault/build/vault_declaration.h"

namespace tessel::vault {

enum class Dialect : std::uint8_t { Mdv = 0, Loose = 1, Obsidian = 2 };

std::string_view dialect_name(Dialect dialect);
// ASCII letters compared without case; anything else is none.
std::optional<Dialect> parse_dialect(std::string_view name);

// The switches a dialect fixes; no declaration changes them.
struct DialectSwitches {
  bool folder_index_notes = true;
  bool log_notes = true;
  bool metadata_type_label = true;
  bool folder_label = false;
  bool frontmatter_id = false;
  bool keep_structured_values = false;
  bool require_frontmatter = true;  // the default of the keyword
  bool with_body = false;           // the default of the keyword
  bool wiki_links = false;
  bool link_properties = false;
  bool embed_edges = false;
  bool typed_links = false;
  bool inline_tags = false;
  bool parent_edges = false;
  bool alias_links = false;
  bool folder_note_detection = false;
  bool typed_dates = false;
  bool collect_attachments = false;
  bool reserved_key_checks = false;
  bool path_checks = false;
};

struct VaultConfig {
  std::string fallback_label = "Concept";
  std::string folder_note_edge = "CHILD_OF";
  std::string body_property = "body";
  std::vector<std::string> declared_skip_dirs;
  std::optional<std::string> default_label;
  bool has_structure = false;  // the declaration states a `structure` block
  std::optional<StructureProfile> structure;
  std::vector<std::string> excluded_keys;
  std::map<std::string, HubSpec> hubs;
  std::map<std::string, TagLabelRule> tag_labels;
  std::map<std::string, std::string> heading_edges;
  std::map<std::string, std::vector<std::pair<std::string, Value>>> edge_defaults;
  LabelFrom label_from = LabelFrom::TypeFirst;
  FolderNoteDirection folder_note_direction = FolderNoteDirection::ChildToParent;
  DialectSwitches switches;
};

struct VaultOptions {
  VaultConfig config;
  std::vector<std::string> skip_dirs;
  bool require_frontmatter = true;
  bool respect_skip = true;
  bool with_body = false;
  Dialect dialect = Dialect::Mdv;
};

struct VaultKeywords {
  std::optional<Dialect> dialect;
  std::optional<bool> require_frontmatter;
  bool respect_skip = true;
  std::vector<std::string> skip_dirs;
  std::optional<bool> with_body;
};

VaultOptions default_vault_config(Dialect dialect);
VaultOptions vault_options_for_path(const VaultKeywords& keywords, Dialect dialect);

// "require_frontmatter=true;respect_skip=true;with_body=false;skip_dirs=a,b"
std::string vault_options_signature(const VaultOptions& options);

// Takes the vault's declaration into the options before a walk and hands
// the declaration itself to `declaration` when asked. Under "mdv" and
// "loose" a ".tessel/vault.yaml" is never read, only warned about. The
// failure is the declaration reader's text.
std::optional<std::string> load_vault_declaration(const std::string& root, VaultOptions& options,
                                                  std::vector<std::string>& warnings,
                                                  std::optional<VaultDeclaration>* declaration = nullptr);

// Lays the declaration's settings over the configuration: stated keys
// replace, hubs, tag labels, heading edges and edge defaults merge by key.
void apply_vault_declaration(const VaultDeclaration& declaration, VaultConfig& config);

}  // namespace tessel::vault
