/*
 * Applies the comment markers of a note body in their order, so a later property replaces an
 * earlier one of the same name. For each marker, apply_note_directives filters the name, climbs
 * from the marker's block to find the derived node that owns it, and then decides whether the
 * value is wikilinks or plain data. The structure's block_names and nodes must be filled before
 * the call, because the owner is looked up in both. Names and values that cannot be used become
 * errors or warnings, and the loop goes on.
 */
#include "graph/vault/notes/note_directives.h"

#include <array>

#include "graph/vault/notes/vault_note.h"
#include "graph/vault/yaml/scalar_text.h"
#include "graph/vault/yaml/yaml_values.h"

namespace tessel::vault {
namespace {

// The array size is part of the type, so a name added here needs the 23 raised with it or the code
// does not compile.
constexpr std::array<std::string_view, 23> kReservedDirectiveNames = {
    "id",      "text",      "tags",      "path",       "kind",       "fold",       "lang",      "code",
    "type",    "title",     "level",     "parent",     "ordinal",    "note_id",    "caption",   "aliases",
    "kg_skip", "signature", "file_path", "section_id", "chunk_hash", "step_count", "concept_id"};

bool is_reserved_directive(std::string_view name, const VaultConfig& config) {
  if (name == config.body_property) return true;
  for (std::string_view reserved : kReservedDirectiveNames)
    if (name == reserved) return true;
  return false;
}

// Sets `key` on a property list: replaced in place (with the repeat warning)
// or appended after what is there.
void set_directive_property(PropEntries& properties, const std::string& key, Value value,
                            std::vector<std::string>& warnings) {
  for (PropEntry& entry : properties) {
    if (entry.first != key) continue;
    entry.second = std::move(value);
    warnings.push_back("`" + key + "` is stated more than once on the same node; the last `<!-- tessel " + key +
                       ": \u2026 -->` wins (VAULT.md \u00a75.8)");
    return;
  }
  properties.emplace_back(key, std::move(value));
}

}  // namespace

// Splits at each comma, even one inside a link's alias. A trailing comma leaves an empty last
// piece, which must pass the same test and is not skipped.
std::optional<std::vector<WikiTarget>> comma_wikilinks(std::string_view text) {
  std::vector<WikiTarget> out;
  std::size_t from = 0;
  while (true) {
    const std::size_t comma = text.find(',', from);
    const std::string_view piece =
        trim_unicode_space(text.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from));
    auto targets = wikilinks_of_value(Value(piece));
    if (!targets) return std::nullopt;
    out.push_back(std::move(targets->front()));
    if (comma == std::string_view::npos) break;
    from = comma + 1;
  }
  return out;
}

void apply_note_directives(DirectiveTarget target, const NoteBlocks& blocks, const VaultConfig& config,
                           std::string_view note_dir) {
  NoteStructure& structure = target.structure;
  for (const CommentMarker& directive : blocks.markers) {
    const std::string& name = directive.key;
    if (name == "chunk" || name == "heading") continue;
    if (is_reserved_directive(name, config)) {
      target.errors.push_back("`<!-- tessel " + name + ": \u2026 -->` names `" + name +
                              "`, which a note or a derived node defines itself (VAULT.md \u00a74.1, \u00a75.8, "
                              "\u00a77.1)");
      continue;
    }
    const std::string_view value = directive.value ? trim_unicode_space(*directive.value) : std::string_view();
    if (value.empty()) {
      structure.warnings.push_back("`<!-- tessel " + name +
                                   " -->` carries no value, so it states nothing (VAULT.md "
                                   "\u00a75.8)");
      continue;
    }
    // The derived node made from the block that carries the comment (or
    // from a block around it); the note itself otherwise.
    const std::string* owner = nullptr;
    // Climbs through parent until a block with a name is found. With block 5 unnamed and its
    // parent 3 named, the owner is the node of block 3. The second bound is there because
    // block_names may be shorter than blocks.
    for (std::optional<std::size_t> b = directive.block; b && *b < blocks.blocks.size(); b = blocks.blocks[*b].parent)
      if (*b < structure.block_names.size() && !structure.block_names[*b].empty()) {
        owner = &structure.block_names[*b];
        break;
      }

    // The whole value is tried first; commas split it only when it does not read as links by
    // itself.
    std::optional<std::vector<WikiTarget>> targets = wikilinks_of_value(Value(value));
    if (!targets && value.find(',') != std::string_view::npos) targets = comma_wikilinks(value);
    Value stated;
    if (!targets) {
      // Text that fails to parse, or reads as null or a map, is kept as written: "see: this" is a
      // YAML map but stays a string here. Other results, such as a list, are tested for wikilinks
      // once more.
      auto read = yaml_text_to_value(value);
      if (!read.ok() || read->is_null() || read->tag() == ValueTag::Map)
        stated = Value(value);
      else
        stated = std::move(*read);
      targets = wikilinks_of_value(stated);
    }
    if (targets) {
      // The name is empty when the directive's name holds no letter or digit, as in "--".
      const std::string edge_type = relation_type_name(name);
      if (edge_type.empty()) {
        structure.warnings.push_back("`<!-- tessel " + name +
                                     ": \u2026 -->` names no edge type, so its wikilinks state nothing (VAULT.md "
                                     "\u00a75.3)");
        continue;
      }
      for (const WikiTarget& t : *targets) {
        if (config.switches.path_checks && (t.name.find('/') != std::string::npos || is_absolute_path(t.name)))
          check_link_path(target.errors, t.name, note_dir);
        VaultLink link{t.name, edge_type, {}, false, false};
        if (owner == nullptr)
          push_unique_link(target.links, std::move(link));
        else
          structure.derived_links.push_back({*owner, std::move(link)});
      }
      continue;
    }
    if (config.switches.typed_dates) stated = promote_temporal_text(std::move(stated));
    if (owner == nullptr) {
      set_directive_property(target.properties, name, std::move(stated), structure.warnings);
      continue;
    }
    for (DerivedNode& node : structure.nodes) {
      if (node.name != *owner) continue;
      // Moving stated inside the loop works only because the break follows at once.
      set_directive_property(node.properties, name, std::move(stated), structure.warnings);
      break;
    }
  }
}

}  // namespace tessel::vault
