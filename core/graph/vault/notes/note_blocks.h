// The block structure of one note body: headings with their sections and
// paths, blocks (paragraphs, code, quotations and callouts, lists, tables,
// HTML), "^id" block ids, "%%" comments, inline code spans and the
// "<!-- tessel key: value -->" comment markers. Every position is a byte
// offset into the body; a span is half-open. The parse never fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tessel::vault {

struct ByteSpan {
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const ByteSpan&, const ByteSpan&) = default;
};

struct HeadingBlock {
  std::string text;
  std::string raw_text;
  std::vector<std::string> path;  // enclosing headings' texts, then its own
  ByteSpan span;
  ByteSpan body;  // to the next heading of the same or a higher rank
  std::uint8_t level = 1;
};

struct Callout {
  std::string kind;  // ASCII lower-cased
  std::optional<std::string> title;
  std::optional<char> fold;  // '+' or '-'
};

struct TableCell {
  std::string text;
  ByteSpan span;
};

struct ListBlock;
struct ListItem {
  std::optional<ByteSpan> lead;
  std::vector<ListBlock> sublists;
  ByteSpan span;
};
struct ListBlock {
  std::optional<std::uint64_t> start;
  std::vector<ListItem> items;
  bool ordered = false;
};

struct ParagraphKind {};
struct CodeFenceKind {
  std::string info;
  std::optional<std::string> lang;
  ByteSpan content;
};
struct QuoteKind {
  std::optional<Callout> callout;
  ByteSpan body;
};
struct TableKind {
  std::vector<TableCell> header;
  std::vector<std::vector<TableCell>> rows;
};
struct HtmlKind {};
struct IndentedCodeKind {};

using BlockKind =
    std::variant<ParagraphKind, CodeFenceKind, QuoteKind, ListBlock, TableKind, HtmlKind, IndentedCodeKind>;

struct Block {
  std::optional<std::size_t> section;  // index into headings
  std::optional<std::size_t> parent;   // index into blocks
  BlockKind kind;
  ByteSpan span;
};

struct BlockIdMark {
  std::optional<std::size_t> target;
  std::string id;
  ByteSpan span;
  bool standalone = false;
};

struct CommentMarker {
  std::string key;
  std::optional<std::string> value;
  ByteSpan span;
  std::size_t block = 0;
};

struct NoteBlocks {
  std::vector<HeadingBlock> headings;
  std::vector<Block> blocks;
  std::vector<BlockIdMark> block_ids;
  std::vector<ByteSpan> comments;
  std::vector<ByteSpan> code_spans;
  std::vector<std::string> warnings;
  std::vector<CommentMarker> markers;
};

NoteBlocks parse_note_blocks(std::string_view body);

// Every item span of a list and of the lists nested in its items.
void collect_list_item_bounds(const ListBlock& list, std::vector<ByteSpan>& out);

}  // namespace tessel::vault
