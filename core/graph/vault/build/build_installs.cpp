/*
 * Applies a vault's declarations to a graph that already holds its notes: property and text
 * indexes, an ontology, embedding targets, and the skills and recipes kept as Markdown under
 * ".tessel". install_vault_declarations is the entry point and runs the steps in a fixed order,
 * with counts and messages gathered in one shared VaultReport. It returns no failure: a refused
 * ontology becomes an error in the report, other refusals become warnings, and the work goes on.
 * Skill and recipe files pass through list_md_files and read_vault_file before they are parsed and
 * stored.
 */
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "graph/embeddings/text_indexes.h"
#include "graph/mutation/ontology_declaration.h"
#include "graph/recipes/graph_files.h"
#include "graph/recipes/recipe_records.h"
#include "graph/recipes/skills.h"
#include "graph/schema/index_declarations.h"
#include "graph/vault/build/vault_phases.h"
#include "graph/vault/notes/text_scan.h"
#include "graph/vault/yaml/scalar_text.h"
#include "graph/vault/yaml/yaml_values.h"

namespace tessel::vault {
namespace {

namespace fs = std::filesystem;

// A label that is indexed but has no nodes counts as unknown, the same as one absent from the type
// index.
bool vault_type_known(const DirGraph& g, const std::string& type) {
  auto slice = g.type_index.nodes_of_type(type);
  return slice && !slice->to_vector().empty();
}

// Properties {a, b} on type T read as "T.(a,b)" for Composite, while Equality and Range show the
// first property alone. The list must not be empty, since front() on an empty vector is undefined.
std::string index_description(const std::string& type, const DeclaredIndex& index) {
  switch (index.kind) {
    case DeclaredIndexKind::Equality: return fmt::format("`{}.{}`", type, index.properties.front());
    case DeclaredIndexKind::Range: return fmt::format("`{}.{}` (range)", type, index.properties.front());
    case DeclaredIndexKind::Composite: return fmt::format("`{}.({})`", type, fmt::join(index.properties, ","));
  }
  return {};
}

// A failed index becomes a warning and the loop moves on, so one bad declaration does not hold
// back the rest. An unknown label gives one warning for the whole type, not one per index.
void install_indexes(DirGraph& g, const VaultDeclaration& declaration, VaultReport& report) {
  for (const auto& [type, indexes] : declaration.indexes) {
    if (!vault_type_known(g, type)) {
      report.warnings.push_back(
          fmt::format("`vault.yaml` declares indexes on `{}`, but no note carries that label", type));
      continue;
    }
    for (const DeclaredIndex& index : indexes) {
      // Has to come before index_description and the builders, which read front().
      if (index.properties.empty()) continue;
      const std::string description = index_description(type, index);
      std::uint64_t values = 0;
      // Covers both ways to fail: an error from the call, or a successful call whose value is an
      // IndexRefusal. Unset means the index was installed.
      std::optional<std::string> failure;
      switch (index.kind) {
        case DeclaredIndexKind::Equality: {
          auto built = build_property_index(g, type, index.properties.front());
          if (!built.ok())
            failure = built.error().to_string();
          else if (const auto* refusal = std::get_if<IndexRefusal>(&*built))
            failure = refusal->message;
          else
            values = std::get<PropertyIndexReport>(*built).unique_values;
          break;
        }
        case DeclaredIndexKind::Range:
        case DeclaredIndexKind::Composite: {
          // Both creators return the same type, so one result is unpacked for the two kinds. A
          // kind with another result type needs its own case, as Equality has.
          auto built = index.kind == DeclaredIndexKind::Range ? create_range_index(g, type, index.properties.front())
                                                              : create_composite_index(g, type, index.properties);
          if (!built.ok())
            failure = built.error().to_string();
          else if (const auto* refusal = std::get_if<IndexRefusal>(&*built))
            failure = refusal->message;
          else
            values = std::get<std::uint64_t>(*built);
          break;
        }
      }
      if (failure) {
        report.warnings.push_back(fmt::format("`vault.yaml` index {} was not installed: {}", description, *failure));
        continue;
      }
      // An index that holds no value still counts as declared; the warning below comes on top of
      // the count.
      ++report.indexes_declared;
      if (values == 0)
        report.warnings.push_back(
            fmt::format("`vault.yaml` index {} indexed no value \u2014 no note of label `{}` carries that property yet",
                        description, type));
    }
  }
}

void install_text_indexes(DirGraph& g, const VaultDeclaration& declaration, VaultReport& report) {
  for (const auto& [type, properties] : declaration.text_indexes)
    for (const std::string& property : properties) {
      auto built = embeddings::build_node_text_index(g, type, property, std::nullopt);
      if (built.ok())
        ++report.text_indexes_built;
      else
        report.warnings.push_back(
            fmt::format("`vault.yaml` text index `{}.{}` was not built: {}", type, property, built.message()));
    }
}

// Failure has two forms, an error from the call or a refusal inside a successful result. Both are
// reported as errors and return before the warnings are copied.
void install_ontology(DirGraph& g, const VaultDeclaration& declaration, VaultReport& report) {
  if (!declaration.ontology) return;
  auto declared = declare_ontology(g, *declaration.ontology);
  if (!declared.ok()) {
    report.errors.push_back("`vault.yaml` ontology was not installed: " + declared.error().to_string());
    return;
  }
  if (declared->refusal) {
    report.errors.push_back("`vault.yaml` ontology was not installed: " + *declared->refusal);
    return;
  }
  for (const std::string& w : declared->warnings) report.warnings.push_back("`vault.yaml` ontology: " + w);
}

// Records the targets and computes no embeddings. The list is cleared first, so a second run with
// the same report replaces the targets instead of doubling them. A target with an unknown label is
// still recorded.
void record_embed_targets(const DirGraph& g, const VaultDeclaration& declaration, VaultReport& report) {
  report.embed_targets.clear();
  for (const EmbedTarget& target : declaration.embed) {
    report.embed_targets.emplace_back(target.node_type, target.text_column);
    if (!vault_type_known(g, target.node_type))
      report.warnings.push_back(fmt::format("`vault.yaml` declares `embed: {}.{}`, but no note carries the label `{}`",
                                            target.node_type, target.text_column, target.node_type));
  }
}

// Compares whole path components, so "/v/notes2" is outside "/v/notes" although the strings begin
// alike; the root itself counts as inside. Both paths must already be canonical. An empty root
// would match every path, which is why read_vault_file tests for that first.
bool inside_root(const fs::path& real_root, const fs::path& real_path) {
  auto r = real_root.begin();
  auto p = real_path.begin();
  for (; r != real_root.end(); ++r, ++p)
    if (p == real_path.end() || *r != *p) return false;
  return true;
}

// A file of ".tessel/skills" or ".tessel/recipes": its text, or why it was
// passed over (a link out of the vault, over 16 MiB, unreadable).
Expected<std::string, std::string> read_vault_file(const fs::path& real_root, const std::string& path) {
  std::error_code ec;
  // canonical needs the file to exist, so a dangling link sets ec and gets the same message as a
  // link that leads outside.
  const fs::path real_path = fs::canonical(path, ec);
  if (ec || real_root.empty() || !inside_root(real_root, real_path))
    return unexpected(std::string("the file links outside the vault"));
  // If the size cannot be read, the code goes on and leaves the outcome to read_text_file.
  const auto size = fs::file_size(real_path, ec);
  if (!ec && size > kMaxVaultTextBytes) return unexpected(std::string("the file is larger than 16 MiB"));
  auto text = recipes::read_text_file(real_path.string());
  if (!text.ok()) return unexpected(text.error().to_string());
  return std::move(*text);
}

std::string file_name_of(const std::string& path) { return fs::path(path).filename().string(); }

// A file that fails to read, parse or store is skipped with a warning and left out of
// skills_imported. A vault without the folder yields an empty list and no warning.
void import_skills(DirGraph& g, const fs::path& real_root, const std::string& root, VaultReport& report) {
  for (const std::string& path : list_md_files((fs::path(root) / ".tessel" / "skills").string())) {
    const auto skipped = [&](const std::string& why) {
      report.warnings.push_back(fmt::format("`.tessel/skills/{}` was skipped: {}", file_name_of(path), why));
    };
    auto text = read_vault_file(real_root, path);
    if (!text.ok()) {
      skipped(text.error());
      continue;
    }
    auto skill = recipes::parse_skill_markdown(*text);
    if (!skill.ok()) {
      skipped(skill.error().to_string());
      continue;
    }
    auto stored = recipes::set_skill(g, *skill);
    if (!stored.ok()) {
      skipped(stored.error().to_string());
      continue;
    }
    ++report.skills_imported;
  }
}

// Works in two passes, because a description may come from a file later in the order. If a.md and
// b.md both belong to recipe R and b.md alone has a description, a.md is given that text before it
// is stored.
void import_recipes(DirGraph& g, const fs::path& real_root, const std::string& root, VaultReport& report) {
  std::vector<std::pair<std::string, recipes::RecipeRecord>> parsed;
  for (const std::string& path : list_md_files((fs::path(root) / ".tessel" / "recipes").string())) {
    auto text = read_vault_file(real_root, path);
    if (!text.ok()) {
      report.warnings.push_back(skipped_recipe_message(path, text.error()));
      continue;
    }
    auto recipe = recipes::parse_recipe_markdown(*text);
    if (!recipe.ok()) {
      report.warnings.push_back(skipped_recipe_message(path, recipe.error().to_string()));
      continue;
    }
    parsed.emplace_back(path, std::move(*recipe));
  }
  // A recipe without its group's description takes it from another recipe
  // of the group, read here or already stored.
  std::map<std::string, std::string> described;
  bool missing = false;
  for (const auto& entry : parsed) {
    const recipes::RecipeRecord& r = entry.second;
    if (trim_unicode_space(r.recipe_description).empty())
      missing = true;
    else
      described.emplace(r.recipe, r.recipe_description);
  }
  // Stored recipes are read after the files, and emplace does not overwrite, so a description from
  // a file wins over a stored one and an earlier file wins over a later one.
  if (missing)
    for (const recipes::RecipeRecord& r : recipes::list_recipes(g))
      if (!trim_unicode_space(r.recipe_description).empty()) described.emplace(r.recipe, r.recipe_description);
  for (auto& entry : parsed) {
    recipes::RecipeRecord& r = entry.second;
    if (trim_unicode_space(r.recipe_description).empty())
      if (auto it = described.find(r.recipe); it != described.end()) r.recipe_description = it->second;
    auto stored = recipes::set_recipe(g, r);
    if (!stored.ok()) {
      report.warnings.push_back(skipped_recipe_message(entry.first, stored.error().to_string()));
      continue;
    }
    ++report.recipes_imported;
  }
}

}  // namespace

// Looks at the directory itself and does not enter subfolders. A directory that cannot be opened
// gives an empty list, so callers treat a missing folder as one without files.
std::vector<std::string> list_md_files(const std::string& directory) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(directory, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    const std::string name = path.filename().string();
    // The size test drops a file named just ".md", which has no stem.
    if (name.size() <= 3 || !name.ends_with(".md")) continue;
    std::error_code type_ec;
    // is_regular_file follows links, so a link to a file is listed here; read_vault_file checks
    // where it leads.
    if (!fs::is_regular_file(path, type_ec) || type_ec) continue;
    out.push_back(path.string());
  }
  // Directory iteration order is unspecified. Sorting fixes the order of warnings and which
  // description import_recipes meets first.
  std::sort(out.begin(), out.end());
  return out;
}

std::string skipped_recipe_message(const std::string& path, const std::string& message) {
  return fmt::format("`.tessel/recipes/{}` was skipped: {}", file_name_of(path), message);
}

// The notes have to be in the graph before this runs, since the label checks look at its nodes.
// Declarations apply whatever the dialect; skills and recipes are read for Obsidian alone.
void install_vault_declarations(const std::string& root, Dialect dialect,
                                const std::optional<VaultDeclaration>& declaration, DirGraph& g, VaultReport& report) {
  if (declaration) {
    install_indexes(g, *declaration, report);
    install_text_indexes(g, *declaration, report);
    install_ontology(g, *declaration, report);
    record_embed_targets(g, *declaration, report);
  }
  if (dialect != Dialect::Obsidian) return;
  std::error_code ec;
  fs::path real_root = fs::canonical(root, ec);
  // read_vault_file takes an empty root as a reason to refuse, so each skill and recipe file is
  // then skipped with a warning.
  if (ec) real_root.clear();
  import_skills(g, real_root, root, report);
  import_recipes(g, real_root, root, report);
}

}  // namespace tessel::vault
