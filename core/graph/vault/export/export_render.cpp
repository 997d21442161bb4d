// The text of one exported note: edge tables written, rewritten or removed
// under their headings, then the front matter (identity where the path and
// body do not imply it, properties, one link list per relationship type).
#include <algorithm>
#include <cstdint>
#include <limits>
#include <set>

#include "datatypes/unicode_chars.h"
#include "datatypes/value_text.h"
#include "graph/vault/build/vault_options.h"
#include "graph/vault/export/front_matter_writer.h"
#include "graph/vault/export/vault_export.h"
#include "graph/vault/notes/note_blocks.h"
#include "graph/vault/notes/note_links.h"
#include "graph/vault/notes/text_scan.h"
#include "graph/vault/yaml/scalar_text.h"

namespace tessel::vault {
namespace {

// One link found in a note body, ready for comparison: target_key is already lower-cased and has
// lost its ".md" ending, so whatever is compared with it must be lower-cased too.
struct BodyLink {
  std::string rel_type;
  std::string target_key;
};

// One table line. A missing row sorts after the numbered ones, and the map keeps the property
// columns in key order.
struct EdgeRow {
  std::optional<std::int64_t> row;
  std::string target;
  std::optional<std::string> anchor;
  std::optional<std::string> label;
  std::map<std::string, std::string> properties;
};

std::string lower_ascii(std::string_view s) { return ascii_lowered(s); }

// Gives the file name without folders and without one ".md": "a/b/Plan.md" becomes "Plan". The
// ending is matched in lower case only, and a name that is just ".md" gives an empty string.
std::string file_stem_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.size() >= 3 && name.ends_with(".md")) name.remove_suffix(3);
  return std::string(name);
}

// Like file_stem_of but keeps the folders, so "a/Plan.md" becomes "a/Plan".
std::string without_md(std::string_view path) {
  if (path.size() >= 3 && path.ends_with(".md")) path.remove_suffix(3);
  return std::string(path);
}

// Runs the vault's own note parser over the body, so an edge counts as present only if that parser
// finds the link. The note's folder is handed to the scan along with the body; a note at the top
// level passes an empty folder.
std::vector<BodyLink> body_link_keys(std::string_view note_path, std::string_view body) {
  std::vector<BodyLink> out;
  if (body.empty()) return out;
  const std::size_t slash = note_path.rfind('/');
  const std::string folder = slash == std::string_view::npos ? std::string() : std::string(note_path.substr(0, slash));
  // Built on the first call that has a body and shared by later ones. Links are therefore read
  // with the Obsidian defaults, whatever options a particular vault uses.
  static const VaultConfig config = default_vault_config(Dialect::Obsidian).config;
  const NoteBlocks blocks = parse_note_blocks(body);
  const BodyScan scan = scan_note_body(body, blocks, folder, config);
  for (const VaultLink& link : scan.links) {
    std::string key = link.target;
    while (key.ends_with(".md")) key.resize(key.size() - 3);
    out.push_back({link.edge_type, lower_ascii(key)});
  }
  return out;
}

// Tells whether the body already expresses this edge, so that it need not be written a second
// time. The relationship type must match exactly; the target is compared in lower case with the
// names a link could use for it.
bool edge_already_linked(const std::vector<BodyLink>& links, const ExportEdge& edge,
                         const std::vector<ExportNote>& notes) {
  for (const BodyLink& link : links) {
    if (link.rel_type != edge.rel_type) continue;
    if (const auto* dangling = std::get_if<EdgeTargetDangling>(&edge.target)) {
      if (lower_ascii(dangling->name) == link.target_key) return true;
      continue;
    }
    // The edge holds an index into notes, which is not range-checked here; callers must pass the
    // same list that the edges were built against.
    const ExportNote& n = notes[std::get<EdgeTargetNote>(edge.target).note];
    // A link may name a note by its stem, id, path or title. The title is tested only when set, so
    // an empty title cannot match an empty link target.
    if (lower_ascii(file_stem_of(n.output_path)) == link.target_key || lower_ascii(n.id_text) == link.target_key ||
        lower_ascii(without_md(n.output_path)) == link.target_key ||
        (!n.title_text.empty() && lower_ascii(n.title_text) == link.target_key))
      return true;
    for (const auto& [key, value] : n.properties) {
      if (key != "aliases") continue;
      if (const ValueList* list = value.as_list())
        for (const Value& item : *list)
          if (const std::string* s = item.as_string(); s != nullptr && lower_ascii(*s) == link.target_key) return true;
      break;
    }
  }
  return false;
}

// Picks the shortest link text that stays unambiguous. The keys of stem_counts must be lower-cased
// stems: with "a/Plan.md" and "b/plan.md" the count for "plan" is 2, so the link becomes "a/Plan";
// with a count of 1 it is just "Plan".
std::string link_target_text(const std::map<std::string, std::size_t>& stem_counts, std::string_view output_path) {
  const std::string stem = file_stem_of(output_path);
  auto it = stem_counts.find(lower_ascii(stem));
  if (it != stem_counts.end() && it->second >= 2) return without_md(output_path);
  return stem;
}

// Builds [[target#anchor|label]], leaving out the parts that are not set.
std::string edge_row_link(const EdgeRow& row) {
  std::string out = "[[" + row.target;
  if (row.anchor) out += "#" + *row.anchor;
  if (row.label) out += "|" + *row.label;
  return out + "]]";
}

std::string target_text(const ExportEdge& edge, const std::vector<ExportNote>& notes,
                        const std::map<std::string, std::size_t>& stem_counts) {
  if (const auto* dangling = std::get_if<EdgeTargetDangling>(&edge.target)) return dangling->name;
  return link_target_text(stem_counts, notes[std::get<EdgeTargetNote>(edge.target).note].output_path);
}

// Collects the rows for one relationship type, skipping edges the body already links. The property
// keys row, label, anchor and section are not turned into columns; the other keys are.
std::vector<EdgeRow> edge_rows(const std::vector<ExportEdge>& edges, const std::string& type,
                               const std::vector<BodyLink>& links, const std::vector<ExportNote>& notes,
                               const std::map<std::string, std::size_t>& stem_counts) {
  std::vector<EdgeRow> rows;
  for (const ExportEdge& edge : edges) {
    if (edge.rel_type != type || edge_already_linked(links, edge, notes)) continue;
    EdgeRow row;
    row.target = target_text(edge, notes, stem_counts);
    for (const auto& [key, property_value] : edge.properties) {
      const Value& value = property_value;
      // Null and empty text both count as unset, so edge_row_link never writes a bare "#" or "|"
      // with nothing after it.
      const auto optional_text = [&]() -> std::optional<std::string> {
        if (value.is_null()) return std::nullopt;
        std::string text = value.as_string() ? *value.as_string() : value_to_text(value);
        if (text.empty()) return std::nullopt;
        return text;
      };
      if (key == "row") {
        if (const std::int64_t* i = value.as_int()) row.row = *i;
      } else if (key == "label") {
        row.label = optional_text();
      } else if (key == "anchor") {
        row.anchor = optional_text();
      } else if (key != "section") {
        // A null property becomes an empty cell but keeps its key, so its column still appears in
        // the table.
        row.properties[key] = value.as_string() ? *value.as_string() : value.is_null() ? "" : value_to_text(value);
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// Keeps a text inside one cell of one line: line breaks become spaces and "a|b" becomes "a\|b".
// Trimming comes last, so spaces made from outer line breaks go too.
std::string escape_table_cell(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\r' || c == '\n')
      out += ' ';
    else if (c == '|')
      out += "\\|";
    else
      out += c;
  }
  return std::string(trim_unicode_space(out));
}

// Takes the rows by value because it sorts them. The first column holds the link, followed by one
// column per property key used by at least one row.
std::string render_edge_table(const std::string& first_header, std::vector<EdgeRow> rows) {
  const auto props_key = [](const EdgeRow& r) {
    std::string out;
    for (const auto& [k, v] : r.properties) {
      if (!out.empty()) out += '\x1f';
      out += k + "=" + v;
    }
    return out;
  };
  // Orders by row number, then link text, then properties. Rows that still tie print the same
  // cells, so the table does not depend on the order in which the edges arrive.
  std::stable_sort(rows.begin(), rows.end(), [&](const EdgeRow& a, const EdgeRow& b) {
    const std::int64_t ra = a.row.value_or(std::numeric_limits<std::int64_t>::max());
    const std::int64_t rb = b.row.value_or(std::numeric_limits<std::int64_t>::max());
    if (ra != rb) return ra < rb;
    const std::string la = edge_row_link(a), lb = edge_row_link(b);
    if (la != lb) return la < lb;
    return props_key(a) < props_key(b);
  });
  std::set<std::string> keys;
  for (const EdgeRow& r : rows)
    for (const auto& [k, v] : r.properties) keys.insert(k);
  std::string out = "| " + escape_table_cell(first_header) + " |";
  for (const std::string& k : keys) out += " " + escape_table_cell(k) + " |";
  out += "\n|";
  // The bound is inclusive because the link column comes before the property columns: two keys
  // need three separators.
  for (std::size_t i = 0; i <= keys.size(); ++i) out += " --- |";
  out += "\n";
  for (const EdgeRow& r : rows) {
    // The whole link goes through the cell escape, so the bar before a label is written as "\|"
    // and does not split the cell.
    out += "| " + escape_table_cell(edge_row_link(r)) + " |";
    for (const std::string& k : keys) {
      auto it = r.properties.find(k);
      out += " " + (it == r.properties.end() ? std::string() : escape_table_cell(it->second)) + " |";
    }
    out += "\n";
  }
  // The table is returned without its last newline; rewrite_body and splice_section decide what
  // follows it.
  out.pop_back();
  return out;
}

// What a heading lookup found. Table fills first_header and span, Section fills end, and Missing
// fills nothing, so read the fields only after checking kind.
struct HeadingTable {
  enum Kind { Table, Section, Missing } kind = Missing;
  std::string first_header;
  ByteSpan span;
  std::size_t end = 0;
};

// Uses the first heading whose trimmed text equals the wanted one, case included, and the first
// table in that section. Offsets refer to exactly the body passed in and go stale once it is
// edited.
HeadingTable find_heading_table(std::string_view body, std::string_view heading) {
  const NoteBlocks blocks = parse_note_blocks(body);
  const std::string_view wanted = trim_unicode_space(heading);
  for (std::size_t h = 0; h < blocks.headings.size(); ++h) {
    if (trim_unicode_space(blocks.headings[h].text) != wanted) continue;
    for (const Block& b : blocks.blocks) {
      const auto* table = std::get_if<TableKind>(&b.kind);
      if (table == nullptr || b.section != h) continue;
      HeadingTable out;
      out.kind = HeadingTable::Table;
      out.first_header = table->header.empty() ? std::string() : table->header.front().text;
      out.span = b.span;
      return out;
    }
    HeadingTable out;
    out.kind = HeadingTable::Section;
    // The section ends at the next heading of whatever level, so a new table lands before any
    // subheading.
    out.end = h + 1 < blocks.headings.size() ? blocks.headings[h + 1].span.start : body.size();
    return out;
  }
  return {};
}

std::string trim_end(std::string_view s) {
  while (!s.empty()) {
    const char c = s.back();
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') break;
    s.remove_suffix(1);
  }
  return std::string(s);
}

// Strips newlines only, so the indentation of the first remaining line survives.
std::string_view drop_leading_newlines(std::string_view s) {
  while (!s.empty() && s.front() == '\n') s.remove_prefix(1);
  return s;
}

// Inserts text at an offset with one blank line on each side: "A\n\n\nB" with "T" at offset 3
// becomes "A\n\nT\n\nB". When nothing follows, the result ends in a single newline.
std::string splice_section(std::string_view body, std::size_t at, std::string_view text) {
  std::string out = trim_end(body.substr(0, at));
  if (!out.empty()) out += "\n\n";
  out += trim_end(text);
  const std::string_view rest = drop_leading_newlines(body.substr(at));
  if (rest.empty())
    out += "\n";
  else
    out += "\n\n" + std::string(rest);
  return out;
}

// Brings the table under one heading in line with the rows. It looks the heading up again on each
// call, because an earlier rewrite may have moved the offsets.
std::string rewrite_body(std::string body, const std::string& heading, const std::vector<EdgeRow>& rows) {
  const HeadingTable m = find_heading_table(body, heading);
  if (rows.empty()) {
    if (m.kind != HeadingTable::Table) return body;
    // With no rows left the table goes but its heading stays, and the text around the gap closes
    // up to one blank line.
    const std::string head = trim_end(std::string_view(body).substr(0, m.span.start));
    const std::string tail(drop_leading_newlines(std::string_view(body).substr(m.span.end)));
    if (head.empty()) return tail;
    if (tail.empty()) return head + "\n";
    return head + "\n\n" + tail;
  }
  if (m.kind == HeadingTable::Table) {
    std::string out = body.substr(0, m.span.start) + render_edge_table(m.first_header, rows);
    // The rendered table has no final newline, so one is put back if the replaced span included
    // it; otherwise the next line would join the last row.
    if (m.span.end > m.span.start && body[m.span.end - 1] == '\n') out += "\n";
    return out + body.substr(m.span.end);
  }
  if (m.kind == HeadingTable::Section) return splice_section(body, m.end, render_edge_table("target", rows));
  return splice_section(body, body.size(), "## " + heading + "\n\n" + render_edge_table("target", rows));
}

// HAS_PART -> has_part.
std::string link_list_key(std::string_view type) { return alnum_runs_joined(type, false); }

}  // namespace

// The order matters: table rows are settled against the original body, then the body is rewritten,
// and only then is the front matter built, because the implied title and the link lists depend on
// the final body.
std::string render_export_note(const ExportNote& note, const std::vector<ExportNote>& notes,
                               const std::map<std::string, std::size_t>& stem_counts,
                               const std::vector<ExportEdge>& edges,
                               const std::map<std::string, std::string>& edge_tables) {
  std::string body = note.body.value_or("");
  std::vector<std::pair<std::string, std::string>> chosen;
  for (const auto& [type, heading] : edge_tables) {
    const std::string& table_type = type;
    const bool has_edge =
        std::any_of(edges.begin(), edges.end(), [&](const ExportEdge& e) { return e.rel_type == table_type; });
    // A type without edges is still taken if its heading text occurs in the body, so that a table
    // left from earlier edges gets removed. This is a cheap text search; find_heading_table later
    // decides whether it is a real heading.
    if (has_edge || body.find(heading) != std::string::npos) chosen.emplace_back(type, heading);
  }
  if (!chosen.empty()) {
    std::vector<ByteSpan> spans;
    for (const auto& [type, heading] : chosen) {
      const HeadingTable m = find_heading_table(body, heading);
      if (m.kind == HeadingTable::Table) spans.push_back(m.span);
    }
    // The spans were gathered in order of relationship type, but the cutting loop below needs them
    // in order of position.
    std::sort(spans.begin(), spans.end(), [](const ByteSpan& a, const ByteSpan& b) { return a.start < b.start; });
    // The body with the edge tables cut out. If their links were counted, each edge already listed
    // in a table would look linked, get no row, and vanish when the table is rewritten.
    std::string outside;
    std::size_t at = 0;
    for (const ByteSpan& s : spans) {
      // Two types may share a heading and so yield the same span; it is cut only once.
      if (s.start < at) continue;
      outside += body.substr(at, s.start - at);
      at = s.end;
    }
    outside += body.substr(std::min(at, body.size()));
    const std::vector<BodyLink> links = body_link_keys(note.output_path, spans.empty() ? body : outside);
    std::vector<std::vector<EdgeRow>> rows;
    for (const auto& [type, heading] : chosen) rows.push_back(edge_rows(edges, type, links, notes, stem_counts));
    for (std::size_t i = 0; i < chosen.size(); ++i) body = rewrite_body(std::move(body), chosen[i].second, rows[i]);
  }

  FrontMatter front;
  const std::string stem = file_stem_of(note.output_path);
  // Written only when the file name does not already give the id; the comparison respects case.
  if (note.id_text != stem) insert_front_matter_path(front, "id", FrontMatterValue{Value(note.id_text)});
  if (!note.title_text.empty()) {
    // The title a reader would infer: the name property, else the first non-empty heading, else
    // the file stem. The title is written only when it differs from that.
    std::string implied;
    for (const auto& [key, value] : note.properties) {
      if (key != "name") continue;
      if (const std::string* s = value.as_string())
        implied = *s;
      else
        implied = value_to_text(value);
      break;
    }
    if (implied.empty()) {
      // This parses the rewritten body, so a heading that rewrite_body has just added can supply
      // the title as well.
      for (const HeadingBlock& h : parse_note_blocks(body).headings)
        if (!h.text.empty()) {
          implied = h.text;
          break;
        }
    }
    if (implied.empty()) implied = stem;
    if (note.title_text != implied) insert_front_matter_path(front, "title", FrontMatterValue{Value(note.title_text)});
  }
  // Inserted after id and title, so a plain property with the same key takes their place.
  for (const auto& [key, value] : note.properties) insert_front_matter_path(front, key, FrontMatterValue{value});
  if (!edges.empty()) {
    const std::vector<BodyLink> links = body_link_keys(note.output_path, body);
    // Sets sort the targets and drop repeats: two edges of one type to the same note give one
    // item.
    std::map<std::string, std::set<std::string>> lists;
    for (const ExportEdge& edge : edges) {
      // Types that have a table stay out of the lists altogether, as do edges the body links
      // itself.
      if (edge_tables.contains(edge.rel_type) || edge_already_linked(links, edge, notes)) continue;
      lists[link_list_key(edge.rel_type)].insert(target_text(edge, notes, stem_counts));
    }
    for (auto& [key, targets] : lists)
      insert_front_matter_path(
          front, key, FrontMatterValue{FrontMatterLinks{std::vector<std::string>(targets.begin(), targets.end())}});
  }
  if (!body.empty() && body.back() != '\n') body += '\n';
  // With nothing to record the note is its body alone, without an empty pair of "---" lines.
  if (front.empty()) return body;
  std::string out = "---\n";
  write_front_matter(front, 0, out);
  out += "---\n";
  return out + body;
}

}  // namespace tessel::vault
