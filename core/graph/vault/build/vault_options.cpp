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
  return "mdv";
}

std::optional<Dialect> parse_dialect(std::string_view name) {
  const std::string lowered = ascii_lowered(name);
  if (lowered == "mdv") return Dialect::Mdv;
  if (lowered == "loose") return Dialect::Loose;
  if (lowered == "obsidian") return Dialect::Obsidian;
  return std::nullopt;
}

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
  options.require_frontmatter = s.require_frontmatter;
  options.with_body = s.with_body;
  return options;
}

VaultOptions vault_options_for_path(const VaultKeywords& keywords, Dialect dialect) {
  VaultOptions options = default_vault_config(dialect);
  if (keywords.require_frontmatter) options.require_frontmatter = *keywords.require_frontmatter;
  if (keywords.with_body) options.with_body = *keywords.with_body;
  options.respect_skip = keywords.respect_skip;
  options.skip_dirs = keywords.skip_dirs;
  return options;
}

std::string vault_options_signature(const VaultOptions& options) {
  const auto flag = [](bool b) { return b ? "true" : "false"; };
  std::vector<std::string> dirs = options.skip_dirs;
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
                                                  std::vector<std::string>& warnings) {
  const std::filesystem::path declaration = std::filesystem::path(root) / ".tessel" / "vault.yaml";
  std::error_code ec;
  const bool present = std::filesystem::is_regular_file(declaration, ec);
  if (options.dialect != Dialect::Obsidian) {
    if (present)
      warnings.push_back("`.tessel/vault.yaml` is a vault declaration and is ignored under the `" +
                         std::string(dialect_name(options.dialect)) +
                         "` dialect; build with dialect=\"obsidian\" to apply it");
    return std::nullopt;
  }
  // The obsidian preset reads the declaration; without one the preset stands.
  if (present)
    return declaration.string() +
           ": vault declarations are read only by the vault declaration reader, which this "
           "build does not have yet";
  return std::nullopt;
}

}  // namespace tessel::vault
