/*
 * Builds the options a vault is read under, in layers. A dialect preset comes first, then the
 * caller's keywords, and under obsidian the vault's own declaration, which is laid over the nested
 * configuration and leaves the keyword fields alone. The dialect's switches are fixed by the
 * preset. A separate function renders the keyword settings as a stable text.
 */
#include "graph/vault/build/vault_options.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "graph/vault/notes/text_scan.h"

namespace tessel::vault {

std::string_view dialect_name(Dialect dialect) {
  switch (dialect) {
    case Dialect::Mdv: return "mdv";
    case Dialect::Loose: return "loose";
    case Dialect::Obsidian: return "obsidian";
  }
  // Reached only by a value outside the enumerators. A new dialect needs a case here and a
  // matching name in parse_dialect.
  return "mdv";
}

std::optional<Dialect> parse_dialect(std::string_view name) {
  const std::string lowered = ascii_lowered(name);
  if (lowered == "mdv") return Dialect::Mdv;
  if (lowered == "loose") return Dialect::Loose;
  if (lowered == "obsidian") return Dialect::Obsidian;
  return std::nullopt;
}

// The member defaults in the header already describe mdv, so only the differences of the other
// dialects are set here.
VaultOptions default_vault_config(Dialect dialect) {
  VaultOptions options;
  options.dialect = dialect;
  VaultConfig& config = options.config;
  DialectSwitches& s = config.switches;
  config.hubs["tags"] = HubSpec{"Tag", "TAGGED", dialect == Dialect::Obsidian};
  if (dialect == Dialect::Loose) s.wiki_links = true;
  if (dialect == Dialect::Obsidian) {
    config.fallback_label = "Note";
    config.excluded_keys = {"cssclasses"};
    s.folder_index_notes = false;
    s.log_notes = false;
    s.metadata_type_label = false;
    s.folder_label = true;
    s.frontmatter_id = true;
    s.keep_structured_values = true;
    s.require_frontmatter = false;
    s.with_body = true;
    s.wiki_links = true;
    s.link_properties = true;
    s.embed_edges = true;
    s.typed_links = true;
    s.inline_tags = true;
    s.parent_edges = true;
    s.alias_links = true;
    s.folder_note_detection = true;
    s.typed_dates = true;
    s.collect_attachments = true;
    s.reserved_key_checks = true;
    s.path_checks = true;
  }
  // Copied after the dialect block, or obsidian would get the defaults true and false instead of
  // its own false and true. Keywords later change these copies, not the switches.
  options.require_frontmatter = s.require_frontmatter;
  options.with_body = s.with_body;
  return options;
}

VaultOptions vault_options_for_path(const VaultKeywords& keywords, Dialect dialect) {
  VaultOptions options = default_vault_config(dialect);
  // An unset keyword keeps the preset, while an explicit false overrides it. respect_skip and
  // skip_dirs are not optional and are copied as they are.
  if (keywords.require_frontmatter) options.require_frontmatter = *keywords.require_frontmatter;
  if (keywords.with_body) options.with_body = *keywords.with_body;
  options.respect_skip = keywords.respect_skip;
  options.skip_dirs = keywords.skip_dirs;
  return options;
}

std::string vault_options_signature(const VaultOptions& options) {
  const auto flag = [](bool b) { return b ? "true" : "false"; };
  std::vector<std::string> dirs = options.skip_dirs;
  // Sorting a copy makes the text independent of the caller's order: b,a and a,b both give
  // `skip_dirs=a,b`.
  std::sort(dirs.begin(), dirs.end());
  std::string out = std::string("require_frontmatter=") + flag(options.require_frontmatter) +
                    ";respect_skip=" + flag(options.respect_skip) + ";with_body=" + flag(options.with_body) +
                    ";skip_dirs=";
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    if (i > 0) out += ',';
    out += dirs[i];
  }
  return out;
}

std::optional<std::string> load_vault_declaration(const std::string& root, VaultOptions& options,
                                                  std::vector<std::string>& warnings,
                                                  std::optional<VaultDeclaration>* declaration) {
  if (options.dialect != Dialect::Obsidian) {
    const std::filesystem::path path = std::filesystem::path(root) / ".tessel" / "vault.yaml";
    std::error_code ec;
    // With the error code, a path that cannot be examined counts as no file instead of throwing.
    if (std::filesystem::is_regular_file(path, ec))
      warnings.push_back("`.tessel/vault.yaml` is a vault declaration and is ignored under the `" +
                         std::string(dialect_name(options.dialect)) +
                         "` dialect; build with dialect=\"obsidian\" to apply it");
    return std::nullopt;
  }
  auto read = read_vault_declaration(root, &warnings);
  if (!read.ok()) return read.message();
  // Must come before the move below, which empties the declaration. A failed read has already
  // returned, leaving the configuration unchanged.
  if (*read) apply_vault_declaration(**read, options.config);
  if (declaration != nullptr) *declaration = std::move(*read);
  return std::nullopt;
}

void apply_vault_declaration(const VaultDeclaration& declaration, VaultConfig& config) {
  if (declaration.default_label) config.default_label = declaration.default_label;
  if (declaration.body) config.body_property = *declaration.body;
  if (declaration.folder_notes_edge) config.folder_note_edge = *declaration.folder_notes_edge;
  if (declaration.label_from) config.label_from = *declaration.label_from;
  if (declaration.folder_notes_direction) config.folder_note_direction = *declaration.folder_notes_direction;
  if (declaration.skip_dirs) config.declared_skip_dirs = *declaration.skip_dirs;
  if (declaration.structure) {
    // The structure block is replaced whole, not merged part by part.
    config.structure = declaration.structure;
    config.has_structure = true;
  }
  // Merging stops at the key: a declared CITES entry in edge_defaults replaces the whole earlier
  // list for CITES, while other types keep theirs.
  for (const auto& [key, hub] : declaration.hubs) config.hubs.insert_or_assign(key, hub);
  for (const auto& [pattern, rule] : declaration.tag_labels) config.tag_labels.insert_or_assign(pattern, rule);
  for (const auto& [heading, edge] : declaration.heading_edges) config.heading_edges.insert_or_assign(heading, edge);
  for (const auto& [type, defaults] : declaration.edge_defaults) config.edge_defaults.insert_or_assign(type, defaults);
}

}  // namespace tessel::vault
