/*
 * Parses the markdown body of a note into blocks, headings, code spans, comments, block ids and
 * markers, each located by byte offsets into the body. cmark supplies the tree, and Parse walks
 * its events, reading the source again wherever the tree lacks a detail or an exact position.
 * Several passes then refine the shared result in a fixed order. Results refer to each other by
 * index, so blocks are not removed or moved once added, and a change to the list of headings is
 * followed by a rebuild of paths, bodies and sections.
 */
#include "graph/vault/notes/note_blocks.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>

#include "graph/vault/notes/text_scan.h"
#include "graph/vault/yaml/scalar_text.h"

namespace tessel::vault {
namespace {

constexpr std::string_view kPromoteWarning =
    "`<!-- tessel heading -->` is not followed by a paragraph, so there is no line to promote (VAULT.md §5.8)";

// Byte offsets of the starts of the lines of a text.
struct LineTable {
  // Entry k is the start of line k + 1. The first entry is 0, even for an empty text, and a text
  // ending in a line break has a last entry equal to its size.
  std::vector<std::size_t> starts;
  std::size_t size = 0;

  // A CR LF pair counts once, at its LF: "a\r\nb" gives the starts 0 and 3.
  explicit LineTable(std::string_view text) : size(text.size()) {
    starts.push_back(0);
    // Lines end as the parser ends them: at LF, CR LF, or a lone CR.
    for (std::size_t i = 0; i < text.size(); ++i)
      if (text[i] == '\n' || (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')))
        starts.push_back(i + 1);
  }
  // A 1-based line and 1-based byte column; column 0 is the line's start.
  std::size_t at(int line, int column) const {
    // Positions out of range are clamped: a line below 1 gives 0, a line past the last gives the
    // size. The result is thus a valid offset or the end of the text.
    if (line < 1) return 0;
    if (static_cast<std::size_t>(line) > starts.size()) return size;
    const std::size_t base = starts[static_cast<std::size_t>(line) - 1];
    return std::min(size, base + static_cast<std::size_t>(std::max(column, 1)) - 1);
  }
};

// A list that is still being read; nested lists stack up as frames. The item counts only while
// item_open is set, and item_has_block records that the item already holds something, so that a
// later paragraph is not taken for its lead.
struct ListFrame {
  ListBlock list;
  bool item_open = false;
  ListItem item;
  bool item_has_block = false;
  bool tight = false;
};

// Compares plain characters, so bytes above 127 need none of the casting that isspace would.
bool is_space_char(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view first_line(std::string_view s) {
  const std::size_t nl = s.find('\n');
  std::string_view line = nl == std::string_view::npos ? s : s.substr(0, nl);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// The callout line "> [!kind]+ title".
std::optional<Callout> match_callout(std::string_view line) {
  // For example, "> [!Note]- Read me" gives the kind "note", the fold '-' and the title "Read me".
  // An ordinary quote line gives none.
  std::size_t i = 0;
  while (i < line.size() && is_space_char(line[i])) ++i;
  if (i >= line.size() || line[i] != '>') return std::nullopt;
  ++i;
  while (i < line.size() && is_space_char(line[i])) ++i;
  // i is at most the length of the line here, so substr cannot throw; a line that is too short
  // just compares unequal.
  if (line.substr(i, 2) != "[!") return std::nullopt;
  i += 2;
  const std::size_t kind_from = i;
  while (i < line.size() && (is_ascii_alnum(line[i]) || line[i] == '_' || line[i] == '-')) ++i;
  // The kind needs at least one character and must be closed by the bracket directly after it.
  if (i == kind_from || i >= line.size() || line[i] != ']') return std::nullopt;
  Callout callout;
  for (char c : line.substr(kind_from, i - kind_from)) callout.kind.push_back(ascii_lower(c));
  ++i;
  if (i < line.size() && (line[i] == '+' || line[i] == '-')) callout.fold = line[i++];
  const std::string_view title = trim_unicode_space(line.substr(i));
  if (!title.empty()) callout.title = std::string(title);
  return callout;
}

// Heading text and raw text from its trimmed source.
void heading_texts(std::string_view source, std::string& text, std::string& raw) {
  // "## Title ##" gives the raw text "Title ##" and the text "Title". "## C#" keeps "C#" in both,
  // since a closing run counts only after white space.
  std::string_view s = trim_unicode_space(source);
  if (s.starts_with('#')) {
    while (s.starts_with('#')) s.remove_prefix(1);
    s = trim_unicode_space(s);
    raw = std::string(s);
    std::size_t run = 0;
    while (run < s.size() && s[s.size() - 1 - run] == '#') ++run;
    // Nothing but '#' is left, or nothing at all. This must be tested first, because the index in
    // the next test would wrap below zero.
    if (run == s.size()) {
      text.clear();
    } else if (run > 0 && is_space_char(s[s.size() - 1 - run])) {
      text = std::string(trim_unicode_space(s.substr(0, s.size() - run)));
    } else {
      text = raw;
    }
  } else {
    // A heading without a leading '#' is underlined, so its source includes the underline; just
    // its first line is taken.
    raw = std::string(trim_unicode_space(first_line(s)));
    text = raw;
  }
}

// Table cells of one row line: split at pipes that are neither escaped nor
// inside backticks, the outer pipes dropped.
std::vector<TableCell> split_row(std::string_view body, std::size_t line_start, std::size_t line_end) {
  // The row "| a | b |" is cut into four parts; the two blank outer ones are dropped and the cells
  // "a" and "b" remain. At most one part goes on each side, so blank cells further in keep their
  // column.
  std::vector<TableCell> cells;
  std::vector<ByteSpan> parts;
  std::size_t from = line_start;
  std::size_t i = line_start;
  while (i < line_end) {
    const char c = body[i];
    // Skips the escaped character too, so an escaped pipe does not split. The cell text keeps the
    // backslash.
    if (c == '\\') {
      i += 2;
      continue;
    }
    if (c == '`') {
      std::size_t run = 0;
      while (i + run < line_end && body[i + run] == '`') ++run;
      // The search stops at the end of the line, so code cannot run on into the next row. A run
      // without a partner is plain text, and pipes after it split as usual.
      const std::size_t close = find_backtick_run(body.substr(0, line_end), i + run, run);
      i = close == std::string_view::npos ? i + run : close + run;
      continue;
    }
    if (c == '|') {
      parts.push_back({from, i});
      from = i + 1;
    }
    ++i;
  }
  parts.push_back({from, std::min(line_end, body.size())});
  // Outer pipes leave empty first and last parts.
  if (!parts.empty() &&
      trim_unicode_space(body.substr(parts.front().start, parts.front().end - parts.front().start)).empty())
    parts.erase(parts.begin());
  if (!parts.empty() &&
      trim_unicode_space(body.substr(parts.back().start, parts.back().end - parts.back().start)).empty())
    parts.pop_back();
  for (const ByteSpan& part : parts) {
    const std::string_view raw = body.substr(part.start, part.end - part.start);
    const std::string_view trimmed = trim_unicode_space(raw);
    // The trimmed view points into body, so the difference of the pointers is its offset. A blank
    // cell has no text to point at and takes the start of its part.
    const std::size_t start = trimmed.empty() ? part.start : static_cast<std::size_t>(trimmed.data() - body.data());
    cells.push_back({std::string(trimmed), {start, start + trimmed.size()}});
  }
  return cells;
}

TableKind read_table(std::string_view body, ByteSpan span) {
  TableKind table;
  std::size_t line = 0;
  std::size_t at = span.start;
  while (at < span.end) {
    std::size_t end = body.find('\n', at);
    // The last line may have no line feed within the span, so it ends where the span does.
    if (end == std::string_view::npos || end > span.end) end = span.end;
    std::size_t content_end = end;
    if (content_end > at && body[content_end - 1] == '\r') --content_end;
    if (line == 0)
      table.header = split_row(body, at, content_end);
    else if (line > 1 && !trim_unicode_space(body.substr(at, content_end - at)).empty())
      table.rows.push_back(split_row(body, at, content_end));
    ++line;
    at = end + 1;
  }
  return table;
}

// A fence opened with "```cpp title" gives the info "cpp title" and the language "cpp". The
// content is kept as a range of the body, not as a copy.
CodeFenceKind read_fence(std::string_view body, ByteSpan span) {
  CodeFenceKind fence;
  std::string_view source = body.substr(span.start, span.end - span.start);
  std::size_t lead = 0;
  while (lead < source.size() && is_space_char(source[lead])) ++lead;
  std::string_view line = first_line(source.substr(lead));
  std::size_t run = 0;
  while (run < line.size() && (line[run] == '`' || line[run] == '~')) ++run;
  const char fence_char = run > 0 ? line[0] : '`';
  for (char c : trim_unicode_space(line.substr(run)))
    if (c != '\r') fence.info.push_back(c);
  const std::string_view info = fence.info;
  std::size_t word_end = 0;
  while (word_end < info.size() && !is_space_char(info[word_end])) ++word_end;
  if (word_end > 0) fence.lang = std::string(info.substr(0, word_end));
  const std::size_t first_nl = source.find('\n', lead);
  // The opening line is all there is, so the content is an empty range at the end.
  if (first_nl == std::string_view::npos) {
    fence.content = {span.end, span.end};
    return fence;
  }
  std::size_t content_start = span.start + first_nl + 1;
  std::size_t content_end = span.end;
  // A closing fence line ends the content.
  const std::size_t last_nl = source.rfind('\n', source.size() > 0 ? source.size() - 1 : 0);
  // The last line closes the fence only if it holds nothing but the opening character, at least as
  // many times: three backticks do not close a fence of four. The content keeps the line feed
  // before the closing line; without a closing line it runs to the end of the span.
  if (last_nl != std::string_view::npos && last_nl >= first_nl) {
    const std::string_view last = trim_unicode_space(source.substr(last_nl + 1));
    std::size_t closing = 0;
    while (closing < last.size() && last[closing] == fence_char) ++closing;
    if (closing >= run && run > 0 && closing == last.size() && span.start + last_nl + 1 > content_start - 1)
      content_end = span.start + last_nl + 1;
  }
  if (content_end < content_start) content_end = content_start;
  fence.content = {content_start, content_end};
  return fence;
}

// The static makes registration and lookup happen once, even with several threads. Registration
// has to come first, or the lookup finds nothing. On null, event_pass parses without tables.
cmark_syntax_extension* table_extension() {
  static cmark_syntax_extension* extension = [] {
    cmark_gfm_core_extensions_ensure_registered();
    return cmark_find_syntax_extension("table");
  }();
  return extension;
}

// One parse of one body. It keeps a view, so the body must outlive it, and run moves the result
// out, so an object serves for a single run.
class Parse {
 public:
  explicit Parse(std::string_view body) : body_(body), lines_(body) {}

  // The order matters. Comments need the code blocks from the event pass, so that "%%" inside code
  // is ignored, and promotion needs the markers. Block ids are read before promotion because that
  // cuts the first line off a paragraph: a single line "Title ^x" would be left empty and its id
  // lost.
  NoteBlocks run() {
    event_pass();
    comments_pass();
    drop_headings_in_comments();
    block_id_pass();
    marker_pass();
    promote_pass();
    return std::move(out_);
  }

 private:
  // The LF (or lone CR) ending the line that holds `at`, or the body's end.
  std::size_t line_end_at(std::size_t at) const {
    // For CR LF this is the position of the LF, so the result plus one is the start of the next
    // line for each kind of ending.
    for (std::size_t p = at; p < body_.size(); ++p)
      if (body_[p] == '\n' || (body_[p] == '\r' && (p + 1 == body_.size() || body_[p + 1] != '\n'))) return p;
    return body_.size();
  }

  // The end of a setext heading's underline, the first line after its first
  // that holds only '=' or only '-' (after any quote markers). The parser may report the line after
  // the underline as the heading's end; the body's end when there is none.
  std::size_t setext_underline_end(std::size_t start) const {
    for (std::size_t at = line_end_at(start) + 1; at < body_.size();) {
      const std::size_t eol = line_end_at(at);
      std::string_view line = trim_unicode_space(body_.substr(at, eol - at));
      while (line.starts_with('>')) line = trim_unicode_space(line.substr(1));  // inside a quote
      if (!line.empty() && (line.find_first_not_of('=') == std::string_view::npos ||
                            line.find_first_not_of('-') == std::string_view::npos))
        return eol;
      at = eol + 1;
    }
    return body_.size();
  }

  // Gives a half-open byte range. The start comes straight from the parser; the end depends on the
  // type of node and is then clamped, trimmed and moved to a character boundary.
  ByteSpan span_of(cmark_node* node) const {
    const std::size_t start = lines_.at(cmark_node_get_start_line(node), cmark_node_get_start_column(node));
    std::size_t end = 0;
    const cmark_node_type type = cmark_node_get_type(node);
    if (type == CMARK_NODE_HTML_BLOCK) {
      // The parser leaves an HTML block's end unset: a comment runs to the
      // line holding its "-->", anything else to the next blank line.
      const std::string_view rest = body_.substr(start);
      std::size_t stop = std::string_view::npos;
      if (trim_unicode_space(rest).starts_with("<!--")) {
        // A comment without its "-->" leaves stop unset and falls under the blank line rule below.
        const std::size_t close = rest.find("-->");
        if (close != std::string_view::npos) stop = line_end_at(start + close);
      }
      if (stop == std::string_view::npos) {
        std::size_t at = start;
        stop = body_.size();
        while (at < body_.size()) {
          const std::size_t eol = line_end_at(at);
          if (trim_unicode_space(body_.substr(at, eol - at)).empty()) {
            stop = at;
            break;
          }
          at = eol + 1;
        }
      }
      end = stop;
    } else if (type == CMARK_NODE_HEADING && body_.substr(start).find_first_not_of(' ') != std::string_view::npos &&
               body_[start + body_.substr(start).find_first_not_of(' ')] == '#') {
      end = line_end_at(start);  // an ATX heading is its whole line, closing run included
    } else {
      // The parser's end column is 1-based and inclusive, hence the added one: "abc" ends at
      // column 3, which is offset 2, so the exclusive end is 3.
      end = lines_.at(cmark_node_get_end_line(node), cmark_node_get_end_column(node)) + 1;
      if (type == CMARK_NODE_HEADING) end = std::min(end, setext_underline_end(start));
    }
    // The added one can reach past the body, and the trimming loop reads the byte before end.
    end = std::min(end, body_.size());
    // A block ends before its final line feed.
    while (end > start && (body_[end - 1] == '\n' || body_[end - 1] == '\r')) --end;
    // The parser's columns count bytes and may stop inside a character; a
    // span always ends on a character boundary.
    while (end < body_.size() && (static_cast<unsigned char>(body_[end]) & 0xC0) == 0x80) ++end;
    return {start, std::max(start, end)};
  }

  // The section is the innermost open heading and the parent the innermost open block. The kind is
  // filled in by close_block, so each call needs a matching close or later blocks get the wrong
  // parent.
  std::size_t open_block(ByteSpan span) {
    Block block;
    block.span = span;
    if (!heading_stack_.empty()) block.section = heading_stack_.back().second;
    if (!open_.empty()) block.parent = open_.back();
    out_.blocks.push_back(std::move(block));
    open_.push_back(out_.blocks.size() - 1);
    return out_.blocks.size() - 1;
  }
  void close_block(BlockKind kind) {
    if (open_.empty()) return;
    out_.blocks[open_.back()].kind = std::move(kind);
    open_.pop_back();
  }
  // Called for content other than paragraphs. An item that starts with a code block therefore gets
  // no lead from a paragraph further down.
  void mark_item() {
    if (!lists_.empty() && lists_.back().item_open) lists_.back().item_has_block = true;
  }

  void enter(cmark_node* node) {
    const cmark_node_type type = cmark_node_get_type(node);
    const std::string_view type_name = cmark_node_get_type_string(node);
    const ByteSpan span = span_of(node);
    // Compared by name because the node types of extensions are assigned at run time and cannot be
    // case labels.
    if (type_name == "table") {
      mark_item();
      open_block(span);
      return;
    }
    switch (type) {
      case CMARK_NODE_PARAGRAPH: {
        // Only a paragraph directly under the item counts; one inside a quote within the item
        // belongs to the quote.
        const bool in_item = !lists_.empty() && lists_.back().item_open && cmark_node_parent(node) != nullptr &&
                             cmark_node_get_type(cmark_node_parent(node)) == CMARK_NODE_ITEM;
        if (in_item) {
          ListFrame& frame = lists_.back();
          if (!frame.item_has_block && !frame.item.lead) frame.item.lead = span;
          frame.item_has_block = true;
          // Paragraphs of a tight list get no block of their own. The node is remembered so that
          // its exit does not close the block around it.
          if (frame.tight) {
            skipped_paragraphs_.push_back(node);
            collect_code_spans(span);
            return;
          }
        }
        open_block(span);
        collect_code_spans(span);
        return;
      }
      case CMARK_NODE_HEADING: {
        mark_item();
        const auto level = static_cast<std::uint8_t>(cmark_node_get_heading_level(node));
        HeadingBlock heading;
        heading.level = level;
        heading.span = span;
        // Runs to the end of the body for now; the next heading of the same or a higher rank cuts
        // it short.
        heading.body = {span.end, body_.size()};
        heading_texts(body_.substr(span.start, span.end - span.start), heading.text, heading.raw_text);
        out_.headings.push_back(std::move(heading));
        collect_code_spans(span);
        return;
      }
      case CMARK_NODE_BLOCK_QUOTE:
        mark_item();
        open_block(span);
        return;
      case CMARK_NODE_HTML_BLOCK:
        mark_item();
        open_block(span);
        // cmark sends no exit event for HTML and code blocks, so they are closed as soon as they
        // are opened.
        close_block(HtmlKind{});
        return;
      case CMARK_NODE_CODE_BLOCK: {
        mark_item();
        open_block(span);
        // The three values are required by the call but not used; its result alone tells fenced
        // code from indented code.
        int fence_length = 0, fence_offset = 0;
        char fence_char = 0;
        if (cmark_node_get_fenced(node, &fence_length, &fence_offset, &fence_char))
          close_block(read_fence(body_, span));
        else
          close_block(IndentedCodeKind{});
        return;
      }
      case CMARK_NODE_LIST: {
        // Only an outermost list becomes a block. A nested one is stored in the item that holds
        // it, and counts as content of that item.
        if (lists_.empty())
          open_block(span);
        else
          mark_item();
        ListFrame frame;
        if (cmark_node_get_list_type(node) == CMARK_ORDERED_LIST) {
          frame.list.start = static_cast<std::uint64_t>(std::max(0, cmark_node_get_list_start(node)));
          frame.list.ordered = true;
        }
        frame.tight = cmark_node_get_list_tight(node) != 0;
        lists_.push_back(std::move(frame));
        return;
      }
      case CMARK_NODE_ITEM: {
        if (lists_.empty()) return;
        ListFrame& frame = lists_.back();
        frame.item_open = true;
        frame.item = ListItem{};
        frame.item.span = span;
        frame.item_has_block = false;
        return;
      }
      // A rule yields no block, but it still rules out a lead after it.
      case CMARK_NODE_THEMATIC_BREAK: mark_item(); return;
      default: return;
    }
  }

  // Must close exactly what enter opened. Node types without a block, such as headings, end in the
  // default case.
  void exit(cmark_node* node) {
    const cmark_node_type type = cmark_node_get_type(node);
    const std::string_view type_name = cmark_node_get_type_string(node);
    if (type_name == "table") {
      // Rows and cells open no blocks, so the innermost open block is still the table itself.
      close_block(read_table(body_, out_.blocks[open_.back()].span));
      return;
    }
    switch (type) {
      case CMARK_NODE_PARAGRAPH:
        if (!skipped_paragraphs_.empty() && skipped_paragraphs_.back() == node) {
          skipped_paragraphs_.pop_back();
          return;
        }
        close_block(ParagraphKind{});
        return;
      case CMARK_NODE_BLOCK_QUOTE: {
        const ByteSpan span = out_.blocks[open_.back()].span;
        const std::string_view source = body_.substr(span.start, span.end - span.start);
        QuoteKind quote;
        quote.callout = match_callout(first_line(source));
        // A plain quote keeps its whole span as body. A callout's body starts after its first line
        // and is empty when there is no second line.
        if (!quote.callout) {
          quote.body = span;
        } else {
          const std::size_t nl = source.find('\n');
          quote.body = {nl == std::string_view::npos ? span.end : span.start + nl + 1, span.end};
        }
        close_block(std::move(quote));
        return;
      }
      case CMARK_NODE_LIST: {
        if (lists_.empty()) return;
        // The frame is popped first, so that back() is then the list around this one, whose open
        // item takes it as a sublist.
        ListBlock done = std::move(lists_.back().list);
        lists_.pop_back();
        if (lists_.empty())
          close_block(std::move(done));
        else if (lists_.back().item_open)
          lists_.back().item.sublists.push_back(std::move(done));
        return;
      }
      case CMARK_NODE_ITEM: {
        if (lists_.empty() || !lists_.back().item_open) return;
        ListFrame& frame = lists_.back();
        // Items are added on exit, when their lead and sublists are complete.
        frame.list.items.push_back(std::move(frame.item));
        frame.item = ListItem{};
        frame.item_open = false;
        return;
      }
      default: return;
    }
  }

  void event_pass() {
    std::unique_ptr<cmark_parser, decltype(&cmark_parser_free)> parser(cmark_parser_new(CMARK_OPT_DEFAULT),
                                                                       &cmark_parser_free);
    // Extensions have to be attached before any text is fed.
    if (cmark_syntax_extension* table = table_extension()) cmark_parser_attach_syntax_extension(parser.get(), table);
    // cmark reads a NUL as U+FFFD, three bytes for one, which would shift
    // every position after it; it is fed an ordinary byte in its place, as
    // positions index the body itself.
    std::string without_nul;
    // The copy is declared outside the if because fed still points into it when the parser is fed.
    std::string_view fed = body_;
    if (body_.find('\0') != std::string_view::npos) {
      without_nul.assign(body_);
      std::replace(without_nul.begin(), without_nul.end(), '\0', '?');
      fed = without_nul;
    }
    cmark_parser_feed(parser.get(), fed.data(), fed.size());
    std::unique_ptr<cmark_node, decltype(&cmark_node_free)> document(cmark_parser_finish(parser.get()),
                                                                     &cmark_node_free);
    // Declared after the document so that it is freed before the tree it walks.
    std::unique_ptr<cmark_iter, decltype(&cmark_iter_free)> iter(cmark_iter_new(document.get()), &cmark_iter_free);
    cmark_event_type event;
    while ((event = cmark_iter_next(iter.get())) != CMARK_EVENT_DONE) {
      cmark_node* node = cmark_iter_get_node(iter.get());
      if (node == document.get()) continue;
      if (event == CMARK_EVENT_ENTER) {
        // A heading closes the sections of every heading of its rank or lower.
        if (cmark_node_get_type(node) == CMARK_NODE_HEADING) {
          const int level = cmark_node_get_heading_level(node);
          const std::size_t start = span_of(node).start;
          // Done before the new heading is added, so the stack then holds just its ancestors.
          // After "A" at level 1 and "B" at level 2, a level 2 heading "C" closes "B" and gets the
          // path "A", "C".
          while (!heading_stack_.empty() && heading_stack_.back().first >= level) {
            out_.headings[heading_stack_.back().second].body.end = start;
            heading_stack_.pop_back();
          }
          enter(node);
          HeadingBlock& heading = out_.headings.back();
          for (const auto& [lvl, index] : heading_stack_) heading.path.push_back(out_.headings[index].text);
          heading.path.push_back(heading.text);
          heading_stack_.emplace_back(level, out_.headings.size() - 1);
          continue;
        }
        enter(node);
      } else if (event == CMARK_EVENT_EXIT) {
        exit(node);
      }
    }
  }

  // Inline code inside a paragraph, heading or table: a run of N backticks
  // to the next run of exactly N.
  void collect_code_spans(ByteSpan span) {
    std::size_t i = span.start;
    // Cut at the end of the span, so a run in a later block cannot close this one. Offsets stay
    // those of the body.
    const std::string_view text = body_.substr(0, span.end);
    while (i < span.end) {
      if (body_[i] == '\\') {
        i += 2;
        continue;
      }
      if (body_[i] != '`') {
        ++i;
        continue;
      }
      std::size_t run = 0;
      while (i + run < span.end && body_[i + run] == '`') ++run;
      const std::size_t close = find_backtick_run(text, i + run, run);
      // A run without a partner is literal text; the scan goes on behind it.
      if (close == std::string_view::npos) {
        i += run;
        continue;
      }
      // The span includes the backticks on both sides: "``a`b``" at offset 0 gives 0 to 7.
      out_.code_spans.push_back({i, close + run});
      i = close + run;
    }
  }

  // Code inside lists and quotes is found as well, since it is a block like the rest.
  bool inside_code_block(std::size_t at) const {
    for (const Block& block : out_.blocks) {
      const bool code =
          std::holds_alternative<CodeFenceKind>(block.kind) || std::holds_alternative<IndentedCodeKind>(block.kind);
      if (code && block.span.start <= at && at < block.span.end) return true;
    }
    return false;
  }

  // Marks are paired in the order they occur: in "a %%b%% c" the comment runs from 2 to 7, marks
  // included. An opening mark without a partner makes no comment and ends the search.
  void comments_pass() {
    std::size_t from = 0;
    while (true) {
      const std::size_t open = body_.find("%%", from);
      if (open == std::string_view::npos) break;
      const std::size_t close = body_.find("%%", open + 2);
      if (close == std::string_view::npos) break;
      if (!inside_code_block(open)) out_.comments.push_back({open, close + 2});
      from = close + 2;
    }
    std::sort(out_.code_spans.begin(), out_.code_spans.end(),
              [](const ByteSpan& a, const ByteSpan& b) { return a.start < b.start; });
  }

  // A heading goes only if it lies wholly within one comment.
  void drop_headings_in_comments() {
    if (out_.comments.empty()) return;
    const auto inside = [&](const HeadingBlock& h) {
      for (const ByteSpan& c : out_.comments)
        if (c.start <= h.span.start && h.span.end <= c.end) return true;
      return false;
    };
    const std::size_t before = out_.headings.size();
    out_.headings.erase(std::remove_if(out_.headings.begin(), out_.headings.end(), inside), out_.headings.end());
    // Erasing shifts the indices that blocks hold as their section, and bodies may have ended at a
    // heading that is now gone.
    if (out_.headings.size() != before) rebuild_headings();
  }

  // Recomputes paths, bodies and sections from spans and levels alone. The sort is needed because
  // promote_pass appends its headings at the end.
  void rebuild_headings() {
    std::stable_sort(out_.headings.begin(), out_.headings.end(),
                     [](const HeadingBlock& a, const HeadingBlock& b) { return a.span.start < b.span.start; });
    std::vector<std::pair<int, std::size_t>> stack;
    for (std::size_t i = 0; i < out_.headings.size(); ++i) {
      HeadingBlock& h = out_.headings[i];
      // Headings of the same or a lower rank end where this one starts. Their bodies were set to
      // the end of the body text when they were visited.
      while (!stack.empty() && stack.back().first >= h.level) {
        out_.headings[stack.back().second].body.end = h.span.start;
        stack.pop_back();
      }
      h.path.clear();
      for (const auto& [level, index] : stack) h.path.push_back(out_.headings[index].text);
      h.path.push_back(h.text);
      h.body = {h.span.end, body_.size()};
      stack.emplace_back(h.level, i);
    }
    for (Block& block : out_.blocks) {
      // Counts the headings that start at or before the block, which relies on the sorting above.
      // With headings at 0 and 20, a block at 25 counts two and gets section 1; a count of zero
      // means no section.
      const auto count = static_cast<std::size_t>(
          std::upper_bound(out_.headings.begin(), out_.headings.end(), block.span.start,
                           [](std::size_t at, const HeadingBlock& h) { return at < h.span.start; }) -
          out_.headings.begin());
      block.section = count == 0 ? std::nullopt : std::optional<std::size_t>(count - 1);
    }
  }

  // "^id" at the end of a text (after white space or at its start).
  std::optional<ByteSpan> block_id_at_end(ByteSpan span) const {
    std::string_view s = body_.substr(span.start, span.end - span.start);
    while (!s.empty() && is_space_char(s.back())) s.remove_suffix(1);
    // Walks back over the characters of the id to the caret. "Some text ^abc-1" gives the range of
    // "^abc-1", caret included.
    std::size_t i = s.size();
    while (i > 0 && (is_ascii_alnum(s[i - 1]) || s[i - 1] == '-')) --i;
    // Covers a text with no id characters at its end, one made up of them entirely, and one where
    // something other than a caret precedes them.
    if (i == s.size() || i == 0 || s[i - 1] != '^') return std::nullopt;
    const std::size_t caret = i - 1;
    // Keeps "x^2" from being read as the id "2".
    if (caret > 0 && !is_space_char(s[caret - 1]) &&
        trim_unicode_space(s.substr(0, caret)).size() == s.substr(0, caret).size())
      return std::nullopt;
    return ByteSpan{span.start + caret, span.start + s.size()};
  }

  // An id is looked for in the lead of each item, however deeply nested. All of them point at the
  // block of the outermost list, because nested lists have none.
  void list_marks(const ListBlock& list, std::size_t block) {
    for (const ListItem& item : list.items) {
      if (item.lead) {
        if (auto mark = block_id_at_end(*item.lead))
          out_.block_ids.push_back(
              {block, std::string(body_.substr(mark->start + 1, mark->end - mark->start - 1)), *mark, false});
      }
      for (const ListBlock& sub : item.sublists) list_marks(sub, block);
    }
  }

  void block_id_pass() {
    for (std::size_t b = 0; b < out_.blocks.size(); ++b) {
      const Block& block = out_.blocks[b];
      if (std::holds_alternative<ParagraphKind>(block.kind)) {
        auto mark = block_id_at_end(block.span);
        if (!mark) continue;
        BlockIdMark id;
        id.id = std::string(body_.substr(mark->start + 1, mark->end - mark->start - 1));
        id.span = *mark;
        const std::string_view whole =
            trim_unicode_space(body_.substr(block.span.start, block.span.end - block.span.start));
        // The paragraph is nothing but the id. Such a paragraph names the block before it, as
        // "^tbl" below a table does; otherwise the id names its own paragraph.
        id.standalone = whole.size() == mark->end - mark->start &&
                        static_cast<std::size_t>(whole.data() - body_.data()) == mark->start;
        if (id.standalone) {
          // Walks back to the nearest earlier block with the same parent, passing over blocks
          // nested in others. The target stays unset if there is none.
          for (std::size_t p = b; p-- > 0;) {
            if (out_.blocks[p].parent == block.parent) {
              id.target = p;
              break;
            }
          }
        } else {
          id.target = b;
        }
        out_.block_ids.push_back(std::move(id));
      } else if (const auto* list = std::get_if<ListBlock>(&block.kind)) {
        list_marks(*list, b);
      }
    }
    // A list adds the ids of all its items before the blocks inside those items are visited, so
    // text order has to be restored.
    std::stable_sort(out_.block_ids.begin(), out_.block_ids.end(),
                     [](const BlockIdMark& a, const BlockIdMark& b) { return a.span.start < b.span.start; });
  }

  void marker_pass() {
    for (std::size_t b = 0; b < out_.blocks.size(); ++b) {
      const Block& block = out_.blocks[b];
      if (!std::holds_alternative<HtmlKind>(block.kind)) continue;
      const std::string_view s = trim_unicode_space(body_.substr(block.span.start, block.span.end - block.span.start));
      // Seven is the length of both delimiters together. "<!-->" passes the other two tests with
      // overlapping delimiters, and the subtraction below would wrap.
      if (s.size() < 7 || !s.starts_with("<!--") || !s.ends_with("-->")) continue;
      std::string_view inner = s.substr(4, s.size() - 7);
      while (!inner.empty() && is_space_char(inner.front())) inner.remove_prefix(1);
      if (!inner.starts_with("tessel")) continue;
      std::string_view rest = inner.substr(6);
      if (!rest.empty() && trim_unicode_space(rest).size() == rest.size()) continue;  // "tessel" glued to more
      const std::string_view content = trim_unicode_space(rest);
      CommentMarker marker;
      marker.span = block.span;
      marker.block = b;
      // "<!-- tessel heading -->" gives the key "heading" without a value; text after a colon
      // becomes the value. A bare "tessel" is still recorded, with no key set.
      if (!content.empty()) {
        const std::size_t colon = content.find(':');
        const std::string_view key =
            trim_unicode_space(colon == std::string_view::npos ? content : content.substr(0, colon));
        // A comment whose key is not accepted is left as ordinary HTML, without a warning.
        if (!is_marker_key(key)) continue;
        marker.key = std::string(key);
        if (colon != std::string_view::npos) marker.value = std::string(trim_unicode_space(content.substr(colon + 1)));
      }
      out_.markers.push_back(std::move(marker));
    }
  }

  // Turns the first line of the paragraph after a heading marker into a heading. A marker that
  // does not meet the conditions adds a warning and changes nothing.
  void promote_pass() {
    bool promoted = false;
    // Levels are taken from the headings as they were before any promotion: two promoted lines
    // under the same level 2 heading both get level 3, not 3 and 4.
    const std::vector<HeadingBlock> before = out_.headings;
    for (const CommentMarker& marker : out_.markers) {
      if (marker.key != "heading") continue;
      const std::size_t h = marker.block;
      const std::size_t p = h + 1;
      // Marker and paragraph must both be at the top level and be neighbours in the list of
      // blocks.
      bool ok = !out_.blocks[h].parent && p < out_.blocks.size() &&
                std::holds_alternative<ParagraphKind>(out_.blocks[p].kind) && !out_.blocks[p].parent;
      if (ok) {
        // Headings are not blocks, so one may stand between two neighbouring blocks and must be
        // looked for separately.
        for (const HeadingBlock& heading : before)
          if (heading.span.start >= out_.blocks[h].span.end && heading.span.start < out_.blocks[p].span.start)
            ok = false;
      }
      std::size_t line_end = 0;
      std::string_view raw;
      if (ok) {
        Block& para = out_.blocks[p];
        const std::string_view source = body_.substr(para.span.start, para.span.end - para.span.start);
        const std::size_t nl = source.find('\n');
        // The line feed belongs to the heading's line, so the rest of the paragraph starts cleanly
        // on the next one.
        line_end = nl == std::string_view::npos ? para.span.end : para.span.start + nl + 1;
        raw = trim_unicode_space(body_.substr(para.span.start, line_end - para.span.start));
        ok = !raw.empty();
      }
      if (!ok) {
        out_.warnings.emplace_back(kPromoteWarning);
        continue;
      }
      Block& para = out_.blocks[p];
      HeadingBlock heading;
      heading.raw_text = std::string(raw);
      heading.text = heading.raw_text;
      // A line that is bold as a whole loses its stars in the text: "**Name**" becomes "Name",
      // while the raw text keeps them. "**a** and **b**" stays as it is, because more stars occur
      // in between.
      if (raw.size() > 4 && raw.starts_with("**") && raw.ends_with("**") &&
          raw.substr(2, raw.size() - 4).find("**") == std::string_view::npos)
        heading.text = std::string(raw.substr(2, raw.size() - 4));
      // One below the last heading before the paragraph, at most 6, or 1 if there is none. The
      // loop overwrites its result, so it depends on the headings being in text order.
      std::uint8_t level = 1;
      for (const HeadingBlock& earlier : before)
        if (earlier.span.start < para.span.start) level = static_cast<std::uint8_t>(std::min(6, earlier.level + 1));
      heading.level = level;
      heading.span = {para.span.start, line_end};
      heading.body = {line_end, body_.size()};
      // The paragraph keeps its remaining lines. One of a single line becomes empty but stays in
      // the list, as ids, parents and markers refer to blocks by index.
      para.span.start = std::min(line_end, para.span.end);
      out_.headings.push_back(std::move(heading));
      promoted = true;
    }
    // Once after the loop is enough, as the loop reads the saved copy and not the rebuilt list.
    if (promoted) rebuild_headings();
  }

  std::string_view body_;
  LineTable lines_;
  NoteBlocks out_;
  // Level and index of each open heading, outermost first, with levels strictly rising.
  std::vector<std::pair<int, std::size_t>> heading_stack_;
  // Indices rather than pointers, since adding a block may move the others in memory.
  std::vector<std::size_t> open_;
  std::vector<ListFrame> lists_;
  // Used only to recognise a node on its exit; the nodes are freed when event_pass returns.
  std::vector<cmark_node*> skipped_paragraphs_;
};

}  // namespace

NoteBlocks parse_note_blocks(std::string_view body) { return Parse(body).run(); }

// Appends to out without clearing it, each item before the items nested in it, so an outer span
// comes ahead of the spans it contains.
void collect_list_item_bounds(const ListBlock& list, std::vector<ByteSpan>& out) {
  for (const ListItem& item : list.items) {
    out.push_back(item.span);
    for (const ListBlock& sub : item.sublists) collect_list_item_bounds(sub, out);
  }
}

}  // namespace tessel::vault
