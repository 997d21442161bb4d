/*
 * Turns the parsed blocks of one note into derived nodes, edges, links and warnings, as far as a
 * structure profile asks for them. derive_note_structure builds a Derivation for one run, and
 * run() calls one pass per enabled rule; the passes append to a shared NoteStructure. Ids come
 * from one shared counter map, so the order of the passes decides which of two equal ids keeps its
 * plain form. The section pass goes before the others that make nodes, because they look up the id
 * of their enclosing section, and the heading key pass goes last because it rewrites finished
 * section nodes.
 */
#include "graph/vault/notes/note_structure.h"

#include <algorithm>
#include <map>

#include "graph/vault/export/export_files.h"
#include "graph/vault/notes/text_scan.h"
#include "graph/vault/yaml/scalar_text.h"

namespace tessel::vault {
namespace {

// Expects start <= end and a start within the body: substr throws beyond the end, and a reversed
// span would wrap the length.
std::string_view span_text(std::string_view body, ByteSpan span) {
  return body.substr(span.start, span.end - span.start);
}

// Walks forward by whole code points and remembers the end of the last one that is not a space, so
// multi-byte spaces are trimmed too. Text made of spaces alone gives an empty view.
std::string_view trailing_space_removed(std::string_view text) {
  std::size_t end = 0;
  for (std::size_t at = 0; at < text.size();) {
    auto [cp, n] = decode_at(text, at);
    at += n;
    if (!is_unicode_space(cp)) end = at;
  }
  return text.substr(0, end);
}

// Counts the steps from space to non-space, so runs of spaces add nothing: "a  b" is 2 and blank
// text is 0.
std::uint64_t words_in(std::string_view text) {
  std::uint64_t words = 0;
  bool in_word = false;
  for (std::size_t at = 0; at < text.size();) {
    auto [cp, n] = decode_at(text, at);
    at += n;
    const bool space = is_unicode_space(cp);
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return words;
}

bool is_blank_text(std::string_view text) { return trim_unicode_space(text).empty(); }

// The separator goes between parts only: {"A", "B"} with "#" gives "A#B", and no parts give an
// empty string.
std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

ValueList string_list(const std::vector<std::string>& items) {
  ValueList out;
  for (const std::string& s : items) out.emplace_back(s);
  return out;
}

// What a block's enclosing heading gives a derived node.
struct SectionContext {
  std::vector<std::string> heading_path;
  // Id of the section node, unset before the first heading and also when the section pass is off.
  std::optional<std::string> parent;
  std::optional<std::string> title;
};

struct ChunkSpan {
  // Set when a block id names the chunk; of a split block, the first piece alone carries it.
  std::optional<std::string> block_id;
  ByteSpan span;
};

// Drops the backslash of an escaped pipe, so a\|b becomes a|b. Other backslashes stay as written.
std::string table_cell_text(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\\' && i + 1 < raw.size() && raw[i + 1] == '|') continue;
    out += raw[i];
  }
  return out;
}

// Removes up to `depth` quotation markers ("  > ") from the front of a line.
std::string_view dequoted_line(std::string_view line, std::size_t depth) {
  // Each round takes one marker with its indent and at most one space after it: "> > x" gives "x"
  // at depth 2 and "> x" at depth 1. A line with fewer markers stops early and keeps the rest,
  // indent included, as happens with lazy continuation lines.
  for (std::size_t d = 0; d < depth; ++d) {
    std::size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size() || line[i] != '>') break;
    ++i;
    if (i < line.size() && line[i] == ' ') ++i;
    line.remove_prefix(i);
  }
  return line;
}

// Holds views and references to the caller's data, which must outlive it. It serves a single run,
// since run() moves the result out.
class Derivation {
 public:
  Derivation(std::string_view body, const NoteBlocks& blocks, std::string_view note_title, std::string_view note_label,
             const StructureProfile& profile)
      : body_(body), blocks_(blocks), note_title_(note_title), note_label_(note_label), profile_(profile) {
    // One slot per block, at the same index, so that a pass can store the name of the node it made
    // with block_names[b].
    out_.block_names.resize(blocks.blocks.size());
  }

  // sections() must come before the passes that use section_context(), or their nodes would have
  // no parent id. key_from_heading() needs the finished section nodes.
  NoteStructure run() {
    markers_without_key();
    if (profile_.sections) sections();
    if (profile_.chunks) chunks();
    if (profile_.callouts) callouts();
    if (profile_.code_fences) code_examples();
    if (profile_.ordered_lists) procedures();
    if (!profile_.tables.empty()) tables();
    if (profile_.key_from_heading) key_from_heading();
    return std::move(out_);
  }

 private:
  // The first use of an id keeps it and later ones get their count as a suffix: "#A", then "#A~2",
  // then "#A~3". The changed flag lets the caller word its own warning, as sections() does.
  std::string unique_id(const std::string& wanted, bool& changed) {
    const std::uint64_t count = ++used_[wanted];
    changed = count > 1;
    return changed ? wanted + "~" + std::to_string(count) : wanted;
  }

  std::string unique_id_with_warning(const std::string& wanted) {
    bool changed = false;
    std::string id = unique_id(wanted, changed);
    if (changed) out_.warnings.push_back("duplicate derived id `" + wanted + "`: the second one takes `" + id + "`");
    return id;
  }

  // Returns a count from 1, since a new key starts at zero. The ids use it directly, while the
  // stored ordinals subtract 1.
  static std::uint64_t count_occurrence(std::map<std::string, std::uint64_t>& counters, const std::string& key) {
    return ++counters[key];
  }

  // A block before the first heading has no section and gets an empty context. With the section
  // pass off, section_ids_ is empty, so the path and title are filled but the parent is not.
  SectionContext section_context(std::optional<std::size_t> section) const {
    SectionContext s;
    if (!section || *section >= blocks_.headings.size()) return s;
    s.heading_path = blocks_.headings[*section].path;
    if (*section < section_ids_.size()) s.parent = section_ids_[*section];
    s.title = blocks_.headings[*section].text;
    return s;
  }

  // Mind the order: the target comes before the source. The source stays empty for an item with no
  // enclosing section or parent.
  void add_edge(const std::string& type, const std::string& target, std::optional<std::string> source) {
    out_.edges.push_back(DerivedEdge{type, target, std::move(source)});
  }

  // The reference points into out_.nodes and is invalid once another node is added, so callers
  // must finish filling it first.
  DerivedNode& add_node(std::string id, const std::string& label, const SectionContext& s, ByteSpan span) {
    DerivedNode node;
    node.name = std::move(id);
    node.label = label;
    node.heading_path = s.heading_path;
    node.section_name = s.parent;
    node.section_title = s.title;
    node.span = span;
    out_.nodes.push_back(std::move(node));
    return out_.nodes.back();
  }

  void markers_without_key() {
    for (const CommentMarker& marker : blocks_.markers)
      if (marker.key.empty())
        out_.warnings.emplace_back("`<!-- tessel -->` names no key; nothing was recorded (VAULT.md \u00a75.8)");
  }

  void sections() {
    const SectionsRule& rule = *profile_.sections;
    // State per parent heading: how many children came so far and the id of the latest one.
    // Top-level headings share the entry with the empty key.
    struct Siblings {
      std::int64_t count = 0;
      std::optional<std::string> last;
    };
    std::map<std::optional<std::size_t>, Siblings> siblings;
    const auto& headings = blocks_.headings;
    for (std::size_t i = 0; i < headings.size(); ++i) {
      const HeadingBlock& h = headings[i];
      std::optional<std::size_t> parent;
      // Searches backwards for the nearest heading of a lower level, so skipped levels still nest:
      // a level 3 directly after a level 1 becomes its child. The decrement in the condition
      // starts at i - 1 and stops after 0 without wrapping.
      for (std::size_t j = i; j-- > 0;)
        if (headings[j].level < h.level) {
          parent = j;
          break;
        }
      const std::string path = joined(h.path, "#");
      bool changed = false;
      std::string id = unique_id("#" + path, changed);
      if (changed)
        out_.warnings.push_back("duplicate heading path `" + path +
                                "`: a link cannot reach the second one, which takes "
                                "the id `" +
                                id + "` \u2014 give it a `^block-id` (VAULT.md \u00a75.7)");
      // Pushed once per heading, which keeps the indexes equal to those of headings. A parent has
      // a smaller index, so its id is already there when it is looked up below.
      section_ids_.push_back(id);
      Siblings& slot = siblings[parent];
      const std::int64_t ordinal = slot.count++;
      // Stores this id as the latest sibling and takes out the one before it in a single step.
      const std::optional<std::string> previous = std::exchange(slot.last, id);
      std::optional<std::string> parent_id;
      if (parent) parent_id = section_ids_[*parent];
      // The edges run from the parent to this section, from this section back to its parent, and
      // from the previous sibling to this one.
      add_edge(rule.edge, id, parent_id);
      if (parent_id) add_edge(rule.parent, *parent_id, id);
      if (previous) add_edge(rule.next, id, *previous);
      // Here the path and title are the section's own, while the parent is the enclosing section;
      // section_context() would name the section itself as its parent.
      SectionContext s{h.path, parent_id, h.text};
      // The span covers the heading line and its body; the maximum keeps the end from falling
      // before the start.
      DerivedNode& node = add_node(id, rule.label, s, {h.span.start, std::max(h.span.start, h.body.end)});
      node.text = text_without_markers(body_, blocks_.markers, h.body);
      node.properties = {{"title", Value(h.text)},
                         {"level", Value(std::int64_t{h.level})},
                         {"ordinal", Value(ordinal)},
                         {"path", Value(string_list(h.path))}};
    }
  }

  static std::string_view container_kind(const Block& block) {
    if (const auto* quote = std::get_if<QuoteKind>(&block.kind)) return quote->callout ? "callout" : "quotation";
    if (std::holds_alternative<ListBlock>(block.kind)) return "list";
    if (std::holds_alternative<TableKind>(block.kind)) return "table";
    return "block";
  }

  // Works in three steps: collect runs of top-level blocks under one heading, pack each run into
  // spans within the limits, then turn the spans into nodes linked in order.
  void chunks() {
    const ChunksRule& rule = *profile_.chunks;
    // Negative limits become 0 before the cast, which would otherwise turn them into huge ones.
    // With 0 characters, any non-empty block counts as oversized.
    const std::uint64_t max_words = static_cast<std::uint64_t>(std::max<std::int64_t>(0, rule.max_words));
    const std::uint64_t max_chars = static_cast<std::uint64_t>(std::max<std::int64_t>(0, rule.max_chars));
    const auto& blocks = blocks_.blocks;
    std::vector<bool> marker_block(blocks.size(), false);
    for (const CommentMarker& marker : blocks_.markers) {
      // Blocks that hold a marker are kept out of the chunks, whatever the key of the marker.
      if (marker.block < blocks.size()) marker_block[marker.block] = true;
      if (marker.key != "chunk" || marker.block >= blocks.size()) continue;
      const auto parent = blocks[marker.block].parent;
      if (parent && *parent < blocks.size())
        out_.warnings.push_back("`<!-- tessel chunk -->` inside a " + std::string(container_kind(blocks[*parent])) +
                                " has no chunk to split (VAULT.md \u00a77.1)");
    }
    // Groups: consecutive top-level text blocks under one heading.
    std::vector<std::pair<std::optional<std::size_t>, std::vector<std::size_t>>> groups;
    for (std::size_t b = 0; b < blocks.size(); ++b) {
      const Block& block = blocks[b];
      // Nested blocks are skipped because their text already lies within the span of their
      // top-level ancestor.
      if (block.parent || marker_block[b] || block.span.end <= block.span.start) continue;
      // A paragraph that is nothing but a block id names another block and would otherwise become
      // a chunk of its own.
      bool lone_mark = false;
      for (const BlockIdMark& mark : blocks_.block_ids)
        if (mark.standalone && mark.span.start >= block.span.start && mark.span.end <= block.span.end) lone_mark = true;
      if (lone_mark) continue;
      // Blocks come in order, so comparing with the last group is enough to start a new one at a
      // heading.
      if (groups.empty() || groups.back().first != block.section)
        groups.emplace_back(block.section, std::vector<std::size_t>{});
      groups.back().second.push_back(b);
    }
    // Lives across the groups: with the section pass off, the groups all count under the empty
    // parent, so the numbers run on instead of starting again at 1.
    std::map<std::string, std::uint64_t> counters;
    for (const auto& [section, members] : groups) {
      std::vector<ChunkSpan> spans;
      std::optional<std::size_t> open_start;
      std::uint64_t open_words = 0;
      std::size_t previous_end = 0;
      // Ends the open chunk at previous_end, the end of the last block handled, so this has to run
      // before previous_end moves on. With nothing open it does nothing.
      const auto close_open = [&] {
        if (open_start) spans.push_back({std::nullopt, {*open_start, previous_end}});
        open_start.reset();
      };
      for (std::size_t k = 0; k < members.size(); ++k) {
        const std::size_t b = members[k];
        const std::size_t s = blocks[b].span.start, e = blocks[b].span.end;
        if (open_start) {
          // A top-level chunk marker between the previous block and this one forces a split, even
          // where both would fit into one chunk.
          for (const CommentMarker& marker : blocks_.markers) {
            if (marker.key != "chunk" || marker.block >= blocks.size() || blocks[marker.block].parent) continue;
            if (marker.span.start >= previous_end && marker.span.end <= s) {
              close_open();
              break;
            }
          }
        }
        const std::uint64_t w = words_in(body_.substr(s, e - s));
        std::optional<std::string> block_id;
        for (const BlockIdMark& mark : blocks_.block_ids)
          if (mark.target == b) {
            block_id = mark.id;
            break;
          }
        // The character limit is compared with a length in bytes, so a two-byte letter counts as
        // 2.
        const bool oversized = w > max_words || e - s > max_chars;
        // A block with an id stands alone, so that the id names exactly that text, and an
        // oversized one is cut up. Neither is merged with its neighbours.
        if (block_id || oversized) {
          close_open();
          std::vector<ByteSpan> pieces;
          if (oversized) {
            std::vector<ByteSpan> cuts;
            // An oversized list is cut where its items start, other blocks at their lines.
            if (const auto* list = std::get_if<ListBlock>(&blocks[b].kind)) {
              std::vector<std::size_t> points = {s};
              // The guard keeps the points rising, so the first item, which may start at s itself,
              // adds no empty cut.
              for (const ListItem& item : list->items)
                if (item.span.start > points.back() && item.span.start < e) points.push_back(item.span.start);
              points.push_back(e);
              for (std::size_t p = 0; p + 1 < points.size(); ++p) cuts.push_back({points[p], points[p + 1]});
            } else {
              cuts = line_spans(body_, {s, e});
            }
            for (const ByteSpan& packed : pack_spans(body_, cuts, max_words, max_chars)) {
              // A blank piece is joined to the one before it rather than becoming a chunk without
              // words.
              if (!pieces.empty() && is_blank_text(span_text(body_, packed)))
                pieces.back().end = packed.end;
              else
                pieces.push_back(packed);
            }
            // A blank first piece had no predecessor to join, so the second piece takes over its
            // start.
            if (pieces.size() >= 2 && is_blank_text(span_text(body_, pieces.front()))) {
              pieces[1].start = pieces.front().start;
              pieces.erase(pieces.begin());
            }
            // Counts the extra pieces: a block cut into three adds 2.
            if (!pieces.empty()) out_.forced_splits += pieces.size() - 1;
          } else {
            pieces.push_back({s, e});
          }
          for (std::size_t p = 0; p < pieces.size(); ++p)
            spans.push_back({p == 0 ? block_id : std::nullopt, pieces[p]});
        } else if (!open_start) {
          // Opens a chunk with this block. Later blocks join while both limits hold: with a limit
          // of 100 words, 60 open words and a block of 50 make 110, so the open chunk is closed
          // and the block starts the next one.
          open_start = s;
          open_words = w;
        } else if (open_words + w > max_words || e - *open_start > max_chars) {
          close_open();
          open_start = s;
          open_words = w;
        } else {
          open_words += w;
        }
        // Also set after a block that stood alone, so that the next search for a marker starts
        // from the right place.
        previous_end = e;
      }
      close_open();
      // The chunk nodes of the group.
      const SectionContext context = section_context(section);
      const std::string parent_part = context.parent.value_or("");
      std::optional<std::string> previous;
      for (const ChunkSpan& chunk : spans) {
        // Counted for chunks with a block id as well, so the numbers give the position:
        // "#A~chunk1", "#^abc", "#A~chunk3".
        const std::uint64_t n = count_occurrence(counters, parent_part);
        const std::string wanted = chunk.block_id ? "#^" + *chunk.block_id : parent_part + "~chunk" + std::to_string(n);
        std::string id = unique_id_with_warning(wanted);
        std::string text = text_without_markers(body_, blocks_.markers, chunk.span);
        add_edge(rule.edge, id, context.parent);
        // Order edges stay within one group, because previous starts empty for each.
        if (previous) add_edge(rule.next, id, *previous);
        previous = id;
        DerivedNode& node = add_node(id, rule.label, context, chunk.span);
        // The digest is taken from the text without markers and has to be computed before the text
        // is moved into the node.
        node.properties = {{"ordinal", Value(static_cast<std::int64_t>(n - 1))},
                           {"chunk_hash", Value(content_digest(text))}};
        node.text = std::move(text);
      }
    }
  }

  // Climbs the parents and returns the nearest callout that already has an id. This relies on an
  // outer block coming before its inner ones in the block list.
  std::optional<std::string> enclosing_callout(std::size_t b,
                                               const std::map<std::size_t, std::string>& callouts) const {
    for (auto p = blocks_.blocks[b].parent; p && *p < blocks_.blocks.size(); p = blocks_.blocks[*p].parent)
      if (auto it = callouts.find(*p); it != callouts.end()) return it->second;
    return std::nullopt;
  }

  void callouts() {
    const CalloutsRule& rule = *profile_.callouts;
    std::map<std::string, std::uint64_t> counters;
    std::map<std::size_t, std::string> made;
    for (std::size_t b = 0; b < blocks_.blocks.size(); ++b) {
      const Block& block = blocks_.blocks[b];
      const auto* quote = std::get_if<QuoteKind>(&block.kind);
      if (quote == nullptr || !quote->callout) continue;
      const SectionContext s = section_context(block.section);
      const std::optional<std::string> enclosing = enclosing_callout(b, made);
      // A nested callout is numbered within its outer one, as in "#A~note1~note2", and its edge
      // starts there rather than at the section.
      const std::string parent_part = enclosing ? *enclosing : s.parent.value_or("");
      const std::uint64_t n = count_occurrence(counters, parent_part);
      std::string id = unique_id_with_warning(parent_part + "~note" + std::to_string(n));
      add_edge(rule.edge, id, enclosing ? enclosing : s.parent);
      // Plain quotations around the callout count too, since each puts one more marker in front of
      // the lines.
      std::size_t depth = 1;
      for (auto p = block.parent; p && *p < blocks_.blocks.size(); p = blocks_.blocks[*p].parent)
        if (std::holds_alternative<QuoteKind>(blocks_.blocks[*p].kind)) ++depth;
      std::string text;
      for (const ByteSpan& line : line_spans(body_, quote->body)) text += dequoted_line(span_text(body_, line), depth);
      DerivedNode& node = add_node(id, rule.label, s, block.span);
      node.text = std::string(trailing_space_removed(text));
      node.properties = {{"kind", Value(ascii_lowered(quote->callout->kind))},
                         {"ordinal", Value(static_cast<std::int64_t>(n - 1))}};
      if (quote->callout->title) node.properties.emplace_back("title", Value(*quote->callout->title));
      if (quote->callout->fold) node.properties.emplace_back("fold", Value(std::string(1, *quote->callout->fold)));
      // Copied here because the next line moves the id into made, where inner callouts look it up.
      out_.block_names[b] = id;
      made.emplace(b, std::move(id));
    }
  }

  void code_examples() {
    const CodeFencesRule& rule = *profile_.code_fences;
    std::map<std::string, std::uint64_t> counters;
    for (std::size_t b = 0; b < blocks_.blocks.size(); ++b) {
      const Block& block = blocks_.blocks[b];
      const auto* fence = std::get_if<CodeFenceKind>(&block.kind);
      if (fence == nullptr) continue;
      std::optional<std::string> lang;
      // Only the fence's language is lower-cased, so an entry in rule.langs has to be lower-case
      // to match.
      if (fence->lang) lang = ascii_lowered(*fence->lang);
      // With a language list in force, a fence that names no language is left out as well.
      if (rule.langs && (!lang || std::find(rule.langs->begin(), rule.langs->end(), *lang) == rule.langs->end()))
        continue;
      const SectionContext s = section_context(block.section);
      const std::string parent_part = s.parent.value_or("");
      const std::uint64_t n = count_occurrence(counters, parent_part);
      std::string id = unique_id_with_warning(parent_part + "~example" + std::to_string(n));
      add_edge(rule.edge, id, s.parent);
      // Looks for the line break before the fence to measure its indent. A fence at offset 0, or
      // with no break before it, has its line start at 0.
      std::size_t line_start = body_.rfind('\n', block.span.start == 0 ? 0 : block.span.start - 1);
      line_start = line_start == std::string_view::npos || block.span.start == 0 ? 0 : line_start + 1;
      std::size_t indent = 0;
      for (std::size_t i = line_start; i < block.span.start && (body_[i] == ' ' || body_[i] == '\t'); ++i) ++indent;
      std::string code;
      if (indent == 0) {
        code = std::string(span_text(body_, fence->content));
      } else {
        // Removes at most the fence's own indent from each line, so relative indentation survives:
        // with an indent of 2, a line indented by 4 keeps 2. A line with less loses just what it
        // has.
        for (const ByteSpan& line : line_spans(body_, fence->content)) {
          std::string_view l = span_text(body_, line);
          std::size_t cut = 0;
          while (cut < indent && cut < l.size() && (l[cut] == ' ' || l[cut] == '\t')) ++cut;
          code += l.substr(cut);
        }
      }
      std::optional<std::string> caption;
      // A paragraph directly before the fence, in the same container and ending in a colon, serves
      // as its caption; the colon is kept.
      if (b > 0) {
        const Block& before = blocks_.blocks[b - 1];
        if (std::holds_alternative<ParagraphKind>(before.kind) && before.parent == block.parent) {
          const std::string_view t = trim_unicode_space(span_text(body_, before.span));
          if (t.ends_with(':')) caption = std::string(t);
        }
      }
      DerivedNode& node = add_node(id, rule.label, s, block.span);
      node.properties = {{"code", Value(std::move(code))}, {"ordinal", Value(static_cast<std::int64_t>(n - 1))}};
      if (lang) node.properties.emplace_back("lang", Value(*lang));
      if (caption) node.properties.emplace_back("caption", Value(*caption));
      out_.block_names[b] = std::move(id);
    }
  }

  // Makes one node per item and recurses into sublists, with ids that grow by a part per level:
  // "#A~list1~step2~step1". Ids count from 1, the ordinal property from 0.
  void list_steps(const ListBlock& list, const std::string& parent_id, std::int64_t level, const SectionContext& s) {
    const OrderedListsRule& rule = *profile_.ordered_lists;
    std::optional<std::string> previous;
    for (std::size_t i = 0; i < list.items.size(); ++i) {
      const ListItem& item = list.items[i];
      std::string id = unique_id_with_warning(parent_id + "~step" + std::to_string(i + 1));
      add_edge(rule.edge, id, parent_id);
      if (previous) add_edge(rule.next, id, *previous);
      previous = id;
      // Starts at the item's text where there is one, which leaves out the list marker.
      const std::size_t start = item.lead ? item.lead->start : item.span.start;
      std::size_t end = item.span.end;
      // Stops the text at the earliest nested item, since the sublists become steps of their own.
      for (const ListBlock& sub : item.sublists)
        if (!sub.items.empty()) end = std::min(end, sub.items.front().span.start);
      DerivedNode& node = add_node(id, rule.label, s, item.span);
      // The comparison guards the unsigned subtraction, which would wrap if a sublist began before
      // the text.
      node.text = end < start ? std::string() : std::string(trailing_space_removed(body_.substr(start, end - start)));
      node.properties = {{"ordinal", Value(static_cast<std::int64_t>(i))}, {"level", Value(level)}};
      // Nested lists are followed whether ordered or not. This comes after the node is filled,
      // because the recursion adds nodes and invalidates the reference.
      for (const ListBlock& sub : item.sublists)
        if (!sub.items.empty()) list_steps(sub, id, level + 1, s);
    }
  }

  void procedures() {
    const OrderedListsRule& rule = *profile_.ordered_lists;
    std::map<std::string, std::uint64_t> counters;
    // A container called "Procedure" gives the edge type HAS_PROCEDURE.
    const std::string edge = "HAS_" + alnum_runs_joined(rule.container, true);
    for (std::size_t b = 0; b < blocks_.blocks.size(); ++b) {
      const Block& block = blocks_.blocks[b];
      const auto* list = std::get_if<ListBlock>(&block.kind);
      if (list == nullptr || !list->ordered || static_cast<std::int64_t>(list->items.size()) < rule.min_items) continue;
      const SectionContext s = section_context(block.section);
      // With a heading pattern declared, a list before the first heading cannot match and is
      // skipped.
      if (rule.under_heading && (!s.title || !declared_pattern_matches(*rule.under_heading, *s.title))) continue;
      const std::string parent_part = s.parent.value_or("");
      const std::uint64_t n = count_occurrence(counters, parent_part);
      std::string id = unique_id_with_warning(parent_part + "~list" + std::to_string(n));
      add_edge(edge, id, s.parent);
      DerivedNode& node = add_node(id, rule.container, s, block.span);
      // Without a heading, the note's title stands in.
      node.properties = {{"title", Value(s.title.value_or(std::string(note_title_)))},
                         {"ordinal", Value(static_cast<std::int64_t>(n - 1))},
                         {"step_count", Value(static_cast<std::int64_t>(list->items.size()))}};
      out_.block_names[b] = id;
      list_steps(*list, id, 0, s);
    }
  }

  // An empty header becomes an unset name instead of being dropped, so the indexes still line up
  // with the cells of a row.
  static std::vector<std::optional<std::string>> column_names(const TableKind& table) {
    std::vector<std::optional<std::string>> names;
    for (const TableCell& cell : table.header) {
      std::string name = table_cell_text(cell.text);
      names.push_back(name.empty() ? std::nullopt : std::optional<std::string>(std::move(name)));
    }
    return names;
  }

  void tables() {
    // Shared by the tables of the note: after a table with three rows, the next one in the same
    // section starts at "~row4".
    std::map<std::string, std::uint64_t> counters;
    for (const Block& block : blocks_.blocks) {
      const auto* table = std::get_if<TableKind>(&block.kind);
      if (table == nullptr) continue;
      const SectionContext s = section_context(block.section);
      if (!s.title) continue;
      const TableRule* rule = nullptr;
      // The first rule whose pattern matches wins, so the order in the profile matters.
      for (const TableRule& r : profile_.tables)
        if (declared_pattern_matches(r.under_heading, *s.title)) {
          rule = &r;
          break;
        }
      if (rule == nullptr) continue;
      const auto names = column_names(*table);
      if (rule->edges)
        edge_table(*table, names, *rule, s);
      else
        row_nodes(*table, names, *rule, s, counters);
    }
  }

  void row_nodes(const TableKind& table, const std::vector<std::optional<std::string>>& names, const TableRule& rule,
                 const SectionContext& s, std::map<std::string, std::uint64_t>& counters) {
    // Column 0 is the key unless a declared column is found in the header; a missing one is
    // reported and falls back to it.
    std::size_t key_column = 0;
    if (rule.key_column) {
      auto it = std::find(names.begin(), names.end(), std::optional<std::string>(*rule.key_column));
      if (it == names.end())
        out_.warnings.push_back("table under `" + *s.title + "` has no column `" + *rule.key_column +
                                "`; its rows key on the first column");
      else
        key_column = static_cast<std::size_t>(it - names.begin());
    }
    const std::string parent_part = s.parent.value_or("");
    // Covers one table. A key repeated in another table of the section is caught by the id
    // counter, which appends "~2".
    std::set<std::string> used_keys;
    for (std::size_t r = 0; r < table.rows.size(); ++r) {
      const std::vector<TableCell>& row = table.rows[r];
      // Counted for keyed rows too, so a fallback id shows the row's real position.
      const std::uint64_t n = count_occurrence(counters, parent_part);
      const std::string position = "~row" + std::to_string(n);
      std::string wanted;
      // A row too short to reach the key column is treated like one with an empty key.
      const std::string key = key_column < row.size() ? table_cell_text(row[key_column].text) : std::string();
      if (key.empty()) {
        out_.warnings.push_back("table under `" + *s.title + "` has an empty key in row " + std::to_string(r + 1) +
                                "; it keys on its position instead (`" + position + "`)");
        wanted = parent_part + position;
      } else if (!used_keys.insert(key).second) {
        out_.warnings.push_back("table under `" + *s.title + "` repeats the key `" + key + "`; row " +
                                std::to_string(r + 1) + " keys on its position instead (`" + position + "`)");
        wanted = parent_part + position;
      } else {
        wanted = parent_part + "~" + key;
      }
      std::string id = unique_id_with_warning(wanted);
      add_edge(rule.edge, id, s.parent);
      // A row without cells keeps the default span.
      ByteSpan span;
      if (!row.empty()) span = {row.front().span.start, std::max(row.front().span.start, row.back().span.end)};
      DerivedNode& node = add_node(std::move(id), *rule.label, s, span);
      // Cells beyond the header, or under an unnamed header, have no property name and are
      // dropped, as are empty ones.
      for (std::size_t j = 0; j < row.size() && j < names.size(); ++j) {
        if (!names[j]) continue;
        std::string text = table_cell_text(row[j].text);
        if (!text.empty()) node.properties.emplace_back(*names[j], Value(std::move(text)));
      }
    }
  }

  void edge_table(const TableKind& table, const std::vector<std::optional<std::string>>& names, const TableRule& rule,
                  const SectionContext& s) {
    // A declared column must exist under that exact name. Without a declaration, the leftmost
    // column with a wiki link in some row is taken, so plain text in the first row does not rule a
    // column out.
    std::optional<std::size_t> target_column;
    if (rule.key_column) {
      auto it = std::find(names.begin(), names.end(), std::optional<std::string>(*rule.key_column));
      if (it != names.end()) target_column = static_cast<std::size_t>(it - names.begin());
    } else {
      std::size_t longest = 0;
      for (const auto& row : table.rows) longest = std::max(longest, row.size());
      for (std::size_t c = 0; c < longest && !target_column; ++c)
        for (const auto& row : table.rows)
          if (c < row.size() && first_wiki_link(row[c].text)) {
            target_column = c;
            break;
          }
    }
    if (!target_column) {
      out_.warnings.push_back(
          "edge table under `" + *s.title +
          "` names no target column: declare `key_column:`, or write the targets as `[[wikilinks]]`");
      return;
    }
    for (std::size_t r = 0; r < table.rows.size(); ++r) {
      const std::vector<TableCell>& row = table.rows[r];
      if (*target_column >= row.size()) continue;
      const std::string& raw = row[*target_column].text;
      std::string target;
      std::optional<std::string> anchor, label;
      // A wiki link anywhere in the cell gives the target, anchor and label; otherwise the whole
      // cell text is the target.
      if (auto link = first_wiki_link(raw)) {
        target = link->name;
        if (link->heading && !link->heading->empty()) anchor = link->heading;
        label = link->alias;
      } else {
        target = table_cell_text(raw);
      }
      if (target.empty()) continue;
      // The link's own properties go in first, so a column with the same name finds its place
      // taken and is dropped with a warning. Anchor and label block a column only in rows where
      // the link has them.
      std::vector<std::pair<std::string, Value>> properties = {{"section", Value(*s.title)}};
      if (anchor) properties.emplace_back("anchor", Value(*anchor));
      if (label) properties.emplace_back("label", Value(*label));
      // Counts table rows from 1 without the header, and includes skipped rows.
      properties.emplace_back("row", Value(static_cast<std::int64_t>(r + 1)));
      for (std::size_t j = 0; j < row.size() && j < names.size(); ++j) {
        if (j == *target_column || !names[j]) continue;
        std::string text = table_cell_text(row[j].text);
        if (text.empty()) continue;
        const bool taken =
            std::any_of(properties.begin(), properties.end(), [&](const auto& p) { return p.first == *names[j]; });
        if (taken) {
          out_.warnings.push_back("edge table under `" + *s.title + "` has a column `" + *names[j] +
                                  "`, which is the edge property the link itself carries; the column is dropped");
          continue;
        }
        properties.emplace_back(*names[j], Value(std::move(text)));
      }
      while (target.ends_with(".md")) target.resize(target.size() - 3);
      out_.note_links.push_back(VaultLink{target, rule.edge, std::move(properties), false, false});
      out_.edge_table_types.insert(rule.edge);
    }
  }

  void key_from_heading() {
    const KeyFromHeadingRule& rule = *profile_.key_from_heading;
    // Applies to notes with one given label, and needs the section rule, whose label picks out the
    // nodes to rewrite.
    if (note_label_ != rule.under_label || !profile_.sections) return;
    for (DerivedNode& node : out_.nodes) {
      if (node.label != profile_.sections->label) continue;
      const std::string* title = nullptr;
      for (const PropEntry& p : node.properties)
        if (p.first == "title") {
          title = p.second.as_string();
          break;
        }
      if (title == nullptr) continue;
      // A copy, since title points into node.properties and the additions below may move its
      // storage; the key and signature are views into the copy.
      const std::string t = *title;
      // Headings without a dot or an opening parenthesis are left alone even where the pattern
      // matches.
      if (t.find('.') == std::string::npos && t.find('(') == std::string::npos) continue;
      if (!declared_pattern_matches(rule.when_matches, t)) continue;
      node.label = rule.label;
      // Takes whichever of the parenthesis and the arrow comes first; npos is the largest value,
      // so a missing one loses. "Map.get(key)" gives the key "Map.get" and the signature "(key)".
      // With neither, the key is the whole title and no signature is added.
      const std::size_t cut = std::min(t.find('('), t.find("\u2192"));
      const std::string_view text(t);
      const std::string_view key = trailing_space_removed(text.substr(0, cut));
      const std::string_view signature =
          cut == std::string::npos ? std::string_view() : trim_unicode_space(text.substr(cut));
      node.properties.emplace_back(rule.property, Value(key));
      if (!signature.empty()) node.properties.emplace_back("signature", Value(signature));
    }
  }

  std::string_view body_;
  const NoteBlocks& blocks_;
  std::string_view note_title_;
  std::string_view note_label_;
  const StructureProfile& profile_;
  // Uses per wanted id, shared by the passes, so that ids of different node kinds cannot silently
  // take the same plain form.
  std::map<std::string, std::uint64_t> used_;
  // Runs parallel to blocks_.headings and stays empty when the section pass is off.
  std::vector<std::string> section_ids_;
  NoteStructure out_;
};

}  // namespace

// Lists the same rules as run(), so a new pass there needs its rule here as well.
bool profile_derives_anything(const StructureProfile& profile) {
  return profile.sections || profile.chunks || profile.callouts || profile.code_fences || profile.ordered_lists ||
         profile.key_from_heading || !profile.tables.empty();
}

// Copies the text between the markers and trims the end. The markers have to be in order of
// position, because one that starts before the copied part is skipped.
std::string text_without_markers(std::string_view body, const std::vector<CommentMarker>& markers, ByteSpan span) {
  std::string out;
  std::size_t from = span.start;
  for (const CommentMarker& marker : markers) {
    // A marker that lies partly outside the span is left in the text.
    if (marker.span.start < span.start || marker.span.end > span.end || marker.span.start < from) continue;
    out += body.substr(from, marker.span.start - from);
    from = marker.span.end;
  }
  if (from < span.end) out += body.substr(from, span.end - from);
  out.resize(trailing_space_removed(out).size());
  return out;
}

// Lines keep their line break, so the spans join without gaps: "ab\ncd" gives 0 to 3 and 3 to 5.
// An empty span yields one empty line, so the result is not empty.
std::vector<ByteSpan> line_spans(std::string_view body, ByteSpan span) {
  std::vector<ByteSpan> out;
  std::size_t from = span.start;
  while (from < span.end) {
    const std::size_t nl = body.find('\n', from);
    const std::size_t end = nl == std::string_view::npos || nl >= span.end ? span.end : nl + 1;
    out.push_back({from, end});
    from = end;
  }
  if (out.empty()) out.push_back({span.start, span.start});
  return out;
}

// Joins neighbouring spans greedily while both limits hold. Only the character limit cuts a span
// open; one with too many words but few enough characters stays whole in a group of its own.
std::vector<ByteSpan> pack_spans(std::string_view body, const std::vector<ByteSpan>& spans, std::uint64_t max_words,
                                 std::uint64_t max_chars) {
  std::vector<ByteSpan> out;
  bool group_open = false;
  std::size_t group_start = 0;
  std::uint64_t group_words = 0;
  std::size_t previous_end = 0;
  const auto emit_group = [&] {
    if (group_open) out.push_back({group_start, previous_end});
    group_open = false;
  };
  for (const ByteSpan& span : spans) {
    const std::size_t a = span.start, b = span.end;
    if (b - a <= max_chars) {
      const std::uint64_t n = words_in(body.substr(a, b - a));
      // The length runs from the start of the group, so gaps between the spans count towards the
      // limit.
      if (group_open && (group_words + n > max_words || b - group_start > max_chars)) {
        emit_group();
      } else if (group_open) {
        group_words += n;
        previous_end = b;
        continue;
      }
      group_open = true;
      group_start = a;
      group_words = n;
      previous_end = b;
      continue;
    }
    // Emits the waiting group before the pieces of the long span, which keeps the output in text
    // order.
    emit_group();
    const std::vector<ByteSpan> lines = line_spans(body, span);
    if (lines.size() >= 2) {
      // The recursion goes one level deep: a single line cannot be divided into lines again and
      // takes the branch below.
      for (const ByteSpan& packed : pack_spans(body, lines, max_words, max_chars)) out.push_back(packed);
    } else {
      // At least 1, or the loop below would make no progress.
      const std::size_t limit = max_chars == 0 ? 1 : max_chars;
      std::size_t p = a;
      const auto boundary = [&](std::size_t at) {
        return at >= b || (static_cast<unsigned char>(body[at]) & 0xC0) != 0x80;
      };
      while (b - p > limit) {
        // Backs up to the start of a character: with a limit of 4 and three-byte characters, the
        // cut falls after 3 bytes.
        std::size_t cut = p + limit;
        while (cut > p && !boundary(cut)) --cut;
        // The character is longer than the limit, so it is taken whole and the piece exceeds the
        // limit rather than splitting it.
        if (cut == p) {
          cut = p + 1;
          while (cut < b && !boundary(cut)) ++cut;
        }
        out.push_back({p, cut});
        p = cut;
      }
      if (p < b || p == a) out.push_back({p, b});
    }
    previous_end = b;
  }
  emit_group();
  return out;
}

// The blocks must come from parsing this same body, since their spans are offsets into it.
NoteStructure derive_note_structure(std::string_view body, const NoteBlocks& blocks, std::string_view note_title,
                                    std::string_view note_label, const StructureProfile& profile) {
  return Derivation(body, blocks, note_title, note_label, profile).run();
}

}  // namespace tessel::vault
