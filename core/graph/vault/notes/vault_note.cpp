/*
 * Reads the Markdown files of a vault into notes and gathers them, sorted by id, with the errors
 * and warnings met on the way. read_note handles one file: it takes id, type, title and link keys
 * out of the front-matter map step by step, keeps the rest as properties, and then adds body
 * links, derived structure, directives and tags. The order counts, because a key taken by one step
 * is gone for the next. collect_vault_notes runs read_note in parallel, then merges the outcomes
 * in file order and settles id collisions on one thread.
 */
#include "graph/vault/notes/vault_note.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "graph/parallel/query_pool.h"
#include "graph/vault/notes/note_blocks.h"
#include "graph/vault/notes/note_directives.h"
#include "graph/vault/notes/text_scan.h"
#include "graph/vault/yaml/yaml_values.h"

namespace tessel::vault {
namespace {

// At most one of `failure` and `too_large` is set, and `text` is meant for use when neither is.
// They are kept apart because an oversized note is set aside with a warning, while a failed read
// is an error.
struct FileText {
  std::string text;
  std::optional<std::string> failure;  // the reason
  bool too_large = false;
};

FileText read_note_file(const std::string& path) {
  FileText out;
  // Cleared first, so that an old error code from an earlier call is not reported as the reason.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    out.failure = errno != 0 ? std::strerror(errno) : "cannot open the file";
    return out;
  }
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  // The size is checked before the text is loaded, so an oversized file costs no memory. A file of
  // exactly the limit is still read.
  if (size > static_cast<std::streamoff>(kMaxVaultTextBytes)) {
    out.too_large = true;
    return out;
  }
  in.seekg(0, std::ios::beg);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) {
    out.failure = "the file could not be read";
    return out;
  }
  out.text = std::move(buffer).str();
  if (!is_valid_utf8(out.text)) out.failure = "stream did not contain valid UTF-8";
  return out;
}

// A key of the flat front-matter map, or nullptr.
const Value* entry_of(const PropEntries& map, std::string_view key) {
  for (const PropEntry& e : map)
    if (e.first == key) return &e.second;
  return nullptr;
}

// Removes the first entry with this key and hands over its value; the others keep their order.
// Pointers from entry_of should not be held across a call, since the erase can move entries.
std::optional<Value> take_entry(PropEntries& map, std::string_view key) {
  for (auto it = map.begin(); it != map.end(); ++it) {
    if (it->first != key) continue;
    Value v = std::move(it->second);
    map.erase(it);
    return v;
  }
  return std::nullopt;
}

std::string_view value_kind_name(const Value& v) { return builtin_value_type_name(v); }

// Turns an empty text into "no value", so that the caller's next choice applies instead of an
// empty id or label.
std::optional<std::string> nonempty(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// Inline tags go to the innermost derived node around them (its "tags"
// list); tags under a declared tag-label rule are kept with their owner,
// the inline ones first, then the front-matter ones.
void take_note_tags(VaultNote& note, const std::vector<TagSpan>& spans, const VaultConfig& config) {
  for (const TagSpan& span : spans) {
    DerivedNode* owner = nullptr;
    for (DerivedNode& node : note.structure.nodes) {
      // Spans are half-open: a tag at the node's start is inside it, one at its end is not.
      if (node.span.start > span.start || node.span.end <= span.start) continue;
      // The shortest span wins, and on a tie the later node. With a section at 0 to 100 and a
      // chunk at 20 to 40, a tag at 25 goes to the chunk.
      if (owner == nullptr || node.span.end - node.span.start <= owner->span.end - owner->span.start) owner = &node;
    }
    if (owner != nullptr) {
      auto tags = std::find_if(owner->properties.begin(), owner->properties.end(),
                               [](const PropEntry& p) { return p.first == "tags"; });
      if (tags == owner->properties.end()) {
        owner->properties.emplace_back("tags", Value(ValueList{}));
        tags = std::prev(owner->properties.end());
      }
      // A "tags" property that is not a list is left as it is.
      if (ValueList* list = tags->second.as_list()) {
        const Value tag(span.tag);
        // A tag repeated within one node is listed once.
        if (std::none_of(list->begin(), list->end(), [&](const Value& v) { return v == tag; })) list->push_back(tag);
      }
    }
    if (config.tag_labels.empty()) continue;
    if (auto match = match_tag_label_rule(config.tag_labels, span.tag))
      note.tag_refs.push_back({std::move(match->pattern), std::move(match->rest),
                               owner == nullptr ? std::nullopt : std::optional<std::string>(owner->name)});
  }
  if (config.tag_labels.empty()) return;
  // Front-matter tags belong to the note as a whole, so their references carry no owner. Items
  // that are not strings are passed over.
  for (const PropEntry& e : note.properties) {
    if (e.first != "tags") continue;
    if (const ValueList* list = e.second.as_list())
      for (const Value& item : *list)
        if (const std::string* text = item.as_string())
          if (auto match = match_tag_label_rule(config.tag_labels, *text))
            note.tag_refs.push_back({std::move(match->pattern), std::move(match->rest), std::nullopt});
  }
}

// The label rung a folder gives: the first component of the stem's folder.
std::optional<std::string> folder_rung(std::string_view stem, bool folder_note_detection) {
  std::string_view path = stem;
  const std::size_t last = stem.rfind('/');
  // A folder note counts as its folder. With detection on, `people/ann/ann` is read as
  // `people/ann` and gives `people`, while `people/people` is read as `people`, which has no
  // folder and gives no label.
  if (folder_note_detection && last != std::string_view::npos && last != 0) {
    const std::string_view parent = stem.substr(0, last);
    const std::size_t parent_slash = parent.rfind('/');
    const std::string_view parent_last =
        parent_slash == std::string_view::npos ? parent : parent.substr(parent_slash + 1);
    if (parent_last == stem.substr(last + 1)) path = parent;
  }
  const std::size_t first = path.find('/');
  if (first == std::string_view::npos) return std::nullopt;
  return std::string(path.substr(0, first));
}

}  // namespace

// Returns the body after the front matter. Unlike read_note_file it sets no size limit, and its
// errors name the path because they go straight to the caller.
Expected<std::string, std::string> note_source(const std::string& path) {
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return unexpected("reading " + path + ": " + (errno != 0 ? std::strerror(errno) : "cannot open the file"));
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return unexpected("reading " + path + ": the file could not be read");
  const std::string text = std::move(buffer).str();
  if (!is_valid_utf8(text)) return unexpected("reading " + path + ": stream did not contain valid UTF-8");
  return split_frontmatter(text).body;
}

// One whole-text wikilink naming a note: the name without its trailing
// ".md"s, none when nothing is left.
static std::optional<WikiTarget> frontmatter_wikilink(std::string_view text) {
  auto link = whole_value_wiki_link(text);
  if (!link) return std::nullopt;
  while (link->name.ends_with(".md")) link->name.resize(link->name.size() - 3);
  if (link->name.empty()) return std::nullopt;
  return link;
}

// All or nothing: a list counts as links when each item is one whole wikilink. A single other
// item, such as a plain word or a number, makes the entire value an ordinary property.
std::optional<std::vector<WikiTarget>> wikilinks_of_value(const Value& value) {
  if (const std::string* text = value.as_string()) {
    if (auto link = frontmatter_wikilink(*text)) return std::vector<WikiTarget>{std::move(*link)};
    return std::nullopt;
  }
  if (const ValueList* list = value.as_list()) {
    // An empty list must not count as links, or its key would be taken out of the properties and
    // yield no edge.
    if (list->empty()) return std::nullopt;
    std::vector<WikiTarget> out;
    for (const Value& item : *list) {
      const std::string* text = item.as_string();
      if (text == nullptr) return std::nullopt;
      auto link = frontmatter_wikilink(*text);
      if (!link) return std::nullopt;
      out.push_back(std::move(*link));
    }
    return out;
  }
  return std::nullopt;
}

// Gives one of four outcomes: a note, a skipped file, a file set aside with a warning, or an
// unreadable one. Problems inside a readable note do not stop it; they are collected in the note's
// own errors and warnings.
NoteOutcome read_note(const VaultFile& file, const VaultOptions& options) {
  const VaultConfig& config = options.config;
  const DialectSwitches& sw = config.switches;
  FileText read = read_note_file(file.path);
  if (read.too_large) return NoteSetAside{"skipped: the note is larger than 16 MiB"};
  if (read.failure) return NoteUnreadable{*read.failure};
  const FrontMatterSplit split = split_frontmatter(read.text);
  if (!split.front_matter && options.require_frontmatter) return NoteSkipped{};

  VaultNote note;
  note.path = file.rel_path;
  // For `a/b.md` the stem is `a/b`, the file stem `b` and the folder `a`; a note at the root has
  // an empty folder.
  const std::string stem =
      file.rel_path.ends_with(".md") ? file.rel_path.substr(0, file.rel_path.size() - 3) : file.rel_path;
  const std::size_t last_slash = stem.rfind('/');
  const std::string file_stem = last_slash == std::string::npos ? stem : stem.substr(last_slash + 1);
  const std::string note_dir = last_slash == std::string::npos ? std::string() : stem.substr(0, last_slash);
  const std::string& body = split.body;
  const NoteBlocks blocks = parse_note_blocks(body);

  PropEntries map;
  // Front matter that does not parse leaves the map empty. The note is kept with an error, and its
  // id, label and title come from the fallbacks below.
  if (auto parsed = parse_frontmatter(read.text); parsed.ok())
    map = std::move(*parsed);
  else
    note.errors.push_back(parsed.error());

  // These checks report a wrong type but leave the value in place. They run before the excluded
  // keys are removed, so an excluded reserved key is checked as well.
  if (sw.reserved_key_checks) {
    struct Reserved {
      const char* key;
      ValueTag tag;
      const char* wording;
    };
    for (const Reserved& r :
         {Reserved{"id", ValueTag::String, "a string"}, Reserved{"type", ValueTag::String, "a string"},
          Reserved{"tags", ValueTag::List, "a list"}, Reserved{"aliases", ValueTag::List, "a list"},
          Reserved{"kg_skip", ValueTag::Boolean, "a boolean"}}) {
      const Value* v = entry_of(map, r.key);
      if (v != nullptr && v->tag() != r.tag)
        note.errors.push_back(std::string("reserved key `") + r.key + ":` must be " + r.wording + ", not " +
                              std::string(value_kind_name(*v)));
    }
  }
  // A note is skipped on a real boolean true; the string "true" does not skip it. Errors gathered
  // so far are dropped with the note.
  if (options.respect_skip) {
    const Value* skip = entry_of(map, "kg_skip");
    if (skip != nullptr && skip->as_bool() != nullptr && *skip->as_bool()) return NoteSkipped{};
  }
  for (const std::string& excluded : config.excluded_keys)
    std::erase_if(map, [&](const PropEntry& e) {
      // Drops the key and its dotted children: `meta` removes `meta` and `meta.type`, but not
      // `metadata`. Since this comes before the steps below, an excluded `id` or `title` has no
      // effect on them either.
      return e.first == excluded ||
             (e.first.size() > excluded.size() && e.first.starts_with(excluded) && e.first[excluded.size()] == '.');
    });

  // With the switch off the path stem is the id, and an `id` key stays in the map as an ordinary
  // property.
  if (sw.frontmatter_id) {
    std::optional<Value> id = take_entry(map, "id");
    note.id = id ? nonempty(frontmatter_value_text(*id)).value_or(file_stem) : file_stem;
  } else {
    note.id = stem;
  }
  std::optional<std::string> type_rung;
  // Taken out whatever the label order, so `type` does not turn up among the properties.
  // `metadata.type` is merely read and stays.
  if (std::optional<Value> type = take_entry(map, "type")) type_rung = nonempty(frontmatter_value_text(*type));
  std::optional<std::string> metadata_rung;
  if (sw.metadata_type_label)
    if (const Value* v = entry_of(map, "metadata.type")) metadata_rung = nonempty(frontmatter_value_text(*v));
  std::optional<std::string> folder;
  if (sw.folder_label) folder = folder_rung(stem, sw.folder_note_detection);
  // The two orders differ in the place of the folder: last, after the default label, or first.
  const std::optional<std::string> rungs_type_first[] = {type_rung, metadata_rung, config.default_label, folder};
  const std::optional<std::string> rungs_folder_first[] = {folder, type_rung, metadata_rung, config.default_label};
  note.label = config.fallback_label;
  // The first rung with a value wins; when none has one, the fallback label set above stands.
  for (const auto& rung : config.label_from == LabelFrom::FolderFirst ? rungs_folder_first : rungs_type_first) {
    if (rung) {
      note.label = *rung;
      break;
    }
  }
  // `title` leaves the map even when it is empty, whereas `name` is read and stays a property.
  // After them come the first heading with text and finally the file name.
  if (std::optional<Value> title = take_entry(map, "title"); title && !frontmatter_value_text(*title).empty()) {
    note.title = frontmatter_value_text(*title);
  } else if (const Value* name = entry_of(map, "name"); name != nullptr && !frontmatter_value_text(*name).empty()) {
    note.title = frontmatter_value_text(*name);
  } else {
    for (const HeadingBlock& h : blocks.headings) {
      if (h.text.empty()) continue;
      note.title = h.text;
      break;
    }
    if (note.title.empty()) note.title = file_stem;
  }

  // A bare note name holds no path to check; a target with a slash or an absolute path does.
  const auto checked_path = [&](const std::string& target) {
    if (sw.path_checks && (target.find('/') != std::string::npos || is_absolute_path(target)))
      check_link_path(note.errors, target, note_dir);
  };
  std::vector<VaultLink> front_links;
  // Has to come before the link keys are gathered, or `parent` would become a typed edge named
  // after its key.
  if (sw.parent_edges) {
    if (std::optional<Value> parent = take_entry(map, "parent")) {
      if (auto targets = wikilinks_of_value(*parent)) {
        for (const WikiTarget& t : *targets) {
          checked_path(t.name);
          // The link is written in the child's note, so the last field records whether the
          // configured edge runs from parent to child instead.
          front_links.push_back(VaultLink{t.name,
                                          config.folder_note_edge,
                                          {},
                                          false,
                                          config.folder_note_direction == FolderNoteDirection::ParentToChild});
        }
      }
    }
  }
  // Keys are gathered first and taken afterwards, because take_entry erases from the map and would
  // upset a loop over it.
  std::vector<std::string> link_keys;
  for (const PropEntry& e : map) {
    if (e.first == "tags" || e.first == "aliases" || e.first == "kg_skip") continue;
    if (wikilinks_of_value(e.second)) link_keys.push_back(e.first);
  }
  for (const std::string& key : link_keys) {
    const std::string edge_type = relation_type_name(key);
    std::optional<Value> value = take_entry(map, key);
    if (edge_type.empty() || !value) continue;
    // Remembered for collect_vault_notes, which warns that such a key gives typed edges and no
    // hub.
    if (config.hubs.contains(key)) note.hub_link_keys.push_back(key);
    const std::optional<std::vector<WikiTarget>> targets = wikilinks_of_value(*value);
    for (const WikiTarget& t : targets.value_or(std::vector<WikiTarget>{})) {
      checked_path(t.name);
      front_links.push_back(VaultLink{t.name, edge_type, {}, false, false});
    }
  }
  // Whatever no earlier step has taken becomes a property, in the order of the map.
  for (PropEntry& e : map) {
    if (sw.typed_dates) e.second = promote_temporal_text(std::move(e.second));
    note.properties.push_back(std::move(e));
  }

  std::vector<ByteSpan> directive_spans;
  for (const CommentMarker& marker : blocks.markers) directive_spans.push_back(marker.span);
  BodyScan scan = scan_note_body(body, blocks, note_dir, config, directive_spans);
  note.links = std::move(scan.links);
  note.tags = std::move(scan.tags);
  note.attachment_refs = std::move(scan.attachment_refs);
  for (std::string& f : scan.path_findings) note.errors.push_back(std::move(f));
  note.warnings = blocks.warnings;
  for (std::string& f : scan.link_type_findings) note.warnings.push_back(std::move(f));
  // Links are added in a fixed order: those of the body, then the front matter, then the derived
  // edge tables.
  for (VaultLink& link : front_links) push_unique_link(note.links, std::move(link));
  if (config.structure && profile_derives_anything(*config.structure)) {
    // Title and label must be settled by now, since both feed the derivation.
    note.structure = derive_note_structure(body, blocks, note.title, note.label, *config.structure);
    for (VaultLink& link : note.structure.note_links) push_unique_link(note.links, std::move(link));
    // The links have been moved into note.links, so the emptied entries are cleared away.
    note.structure.note_links.clear();
  }
  // Works on the properties, links and structure together, so all three have to be filled first.
  apply_note_directives({note.properties, note.links, note.errors, note.structure}, blocks, config, note_dir);
  // Copied after the directives, which are handed the structure too, so that a warning added there
  // is carried along.
  for (const std::string& w : note.structure.warnings) note.warnings.push_back(w);
  // Needs the derived nodes as owners and the finished properties for the front-matter tags.
  take_note_tags(note, scan.tag_spans, config);
  if (options.with_body) {
    // Line ends as "\n", the final one dropped, as for a body after front matter.
    std::string normalised;
    normalised.reserve(body.size());
    // Drops a carriage return just before a line feed and keeps a lone one: `a\r\nb\r\n` becomes
    // `a\nb` once the last line feed is cut.
    for (std::size_t i = 0; i < body.size(); ++i)
      if (!(body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n')) normalised += body[i];
    if (normalised.ends_with('\n')) normalised.pop_back();
    note.body = std::move(normalised);
  }
  return note;
}

CollectedNotes collect_vault_notes(const std::vector<VaultFile>& files, const VaultOptions& options) {
  // One slot per file, sized up front: each task writes to its own index, so no lock is needed and
  // the result does not depend on which task ends first.
  std::vector<NoteOutcome> outcomes(files.size());
  run_in_query_pool([&] {
    tessel::for_each_index(files.size(), [&](std::size_t i) { outcomes[i] = read_note(files[i], options); });
  });
  CollectedNotes out;
  // A note that cannot be read is lost to the graph: an error, so a check fails.
  std::vector<std::string> read_errors;
  std::vector<std::string> read_warnings;
  // A skipped note matches none of the branches and leaves no message.
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (auto* note = std::get_if<VaultNote>(&outcomes[i])) {
      out.notes.push_back(std::move(*note));
    } else if (auto* bad = std::get_if<NoteUnreadable>(&outcomes[i])) {
      read_errors.push_back(files[i].rel_path + ": reading: " + bad->reason);
    } else if (auto* aside = std::get_if<NoteSetAside>(&outcomes[i])) {
      read_warnings.push_back(files[i].rel_path + ": " + aside->warning);
    }
  }
  const auto by_id = [](const VaultNote& a, const VaultNote& b) { return a.id < b.id; };
  // Stable, so notes with equal ids stay in the order of the files.
  std::stable_sort(out.notes.begin(), out.notes.end(), by_id);
  out.errors = std::move(read_errors);
  bool changed_ids = false;
  if (options.config.switches.frontmatter_id) {
    // A fallback id can collide in turn. `a/x.md` and `b/x.md` with the id `x` become `a/x` and
    // `b/x`; if `c.md` declares the id `a/x`, the second pass finds that pair and `c.md` becomes
    // `c`. The loop ends early once a pass finds no collision.
    for (int pass = 0; pass < 3; ++pass) {
      // An ordered map, so the messages come out sorted by id.
      std::map<std::string, std::vector<std::size_t>> groups;
      for (std::size_t i = 0; i < out.notes.size(); ++i) groups[out.notes[i].id].push_back(i);
      bool any = false;
      for (const auto& [id, members] : groups) {
        if (members.size() < 2) continue;
        any = true;
        std::string paths;
        for (std::size_t m : members) paths += (paths.empty() ? "" : ", ") + out.notes[m].path;
        out.errors.push_back("id collision: " + std::to_string(members.size()) + " notes resolve to id `" + id + "` (" +
                             paths + "); each falls back to its path-relative id");
        for (std::size_t m : members) {
          const std::string& p = out.notes[m].path;
          out.notes[m].id = p.size() >= 3 && p.ends_with(".md") ? p.substr(0, p.size() - 3) : p;
        }
        changed_ids = true;
      }
      if (!any) break;
    }
    std::map<std::string, std::vector<std::size_t>> folded;
    for (std::size_t i = 0; i < out.notes.size(); ++i) folded[unicode_lowered(out.notes[i].id)].push_back(i);
    for (const auto& [key, members] : folded) {
      std::map<std::string, std::string> distinct;
      // Keyed by the exact id, so notes that share one id count once. `Ann` and `ann` are two
      // entries and give a warning, but both keep their ids.
      for (std::size_t m : members) distinct[out.notes[m].id] = out.notes[m].path;
      if (distinct.size() < 2) continue;
      std::string list;
      for (const auto& [id, path] : distinct) list += (list.empty() ? "`" : ", `") + id + "` (" + path + ")";
      out.warnings.push_back("case-insensitive id collision: " + list);
    }
  }
  // Note errors follow the read errors and the id collisions, so problems with whole files come
  // first.
  for (const VaultNote& n : out.notes)
    for (const std::string& e : n.errors) out.errors.push_back(n.path + ": " + e);
  for (std::string& w : read_warnings) out.warnings.push_back(std::move(w));
  for (const VaultNote& n : out.notes)
    for (const std::string& w : n.warnings) out.warnings.push_back(n.path + ": " + w);
  std::map<std::string, std::pair<std::size_t, std::string>> hub_keys;
  for (const VaultNote& n : out.notes)
    for (const std::string& key : n.hub_link_keys) {
      // The path is stored at the first sighting alone; later notes just raise the count. As the
      // notes are sorted, "first" means first in the id order before any fallback.
      auto [it, fresh] = hub_keys.try_emplace(key, 0, n.path);
      ++it->second.first;
    }
  for (const auto& [key, seen] : hub_keys)
    out.warnings.push_back("hub key `" + key + "` holds wikilinks in " + std::to_string(seen.first) +
                           " note(s) (first: " + seen.second + "); the typed-edge rule wins and they join no hub");
  // Fallback ids may have broken the order, so it is restored here, after the messages were
  // written in the earlier order.
  if (changed_ids && out.notes.size() >= 2) std::stable_sort(out.notes.begin(), out.notes.end(), by_id);
  return out;
}

}  // namespace tessel::vault
