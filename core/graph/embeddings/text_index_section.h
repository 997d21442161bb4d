// The graph file's "text_index" and "edge_text_index" sections: every node
// (relationship) text index with its postings, so that a loaded graph ranks
// as the saved one did.
//
// Bytes: the magic "TQZTIDX1" ("TQZRTIDX" for relationships), the format
// version 1 (u32 little-endian),
// then a postcard payload: the record count and per index, in (type,
// property) order: type, property, column, skipped, mark (u32),
// auto_refresh_limit (u64; all ones for no limit), the ascending dirty
// slots, the terms ascending by text each with its (slot, tf) postings
// ascending by slot, and the ascending slots of empty documents.
//
// A document that differed from the graph when it was saved is written as
// dirty (slots at or above the mark count as new), so the first read after
// loading folds in exactly what the saved graph had not. An unreadable
// section restores nothing; a record that fails its checks is left out on
// its own. The loader says so for both: an index lost is never silent.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "graph/dir_graph/dir_graph.h"
#include "graph/embeddings/text_index/text_index.h"
#include "graph/embeddings/text_indexes.h"

namespace tessel::embeddings {

inline constexpr std::uint64_t kTextIndexPayloadLimit = std::uint64_t{1} << 31;

struct TextIndexTerm {
  std::string text;
  std::vector<text_index::Posting> postings;
};

struct TextIndexRecord {
  std::string type_name;
  std::string property;
  std::string column;
  std::uint64_t skipped = 0;
  std::uint32_t mark = 0;
  std::uint64_t auto_refresh_limit = 0;
  std::vector<std::uint32_t> dirty;
  std::vector<TextIndexTerm> terms;
  std::vector<std::uint32_t> empty_docs;
};

// None when the graph has no text index (no section is written); the
// message of a payload over the limit otherwise.
MessageOr<std::optional<std::vector<std::uint8_t>>> encode_text_index_section(
    const DirGraph& g, TextIndexEntity entity = TextIndexEntity::Node);
// None for bytes that are not a whole section of this kind.
std::optional<std::vector<TextIndexRecord>> decode_text_index_section(std::span<const std::uint8_t> bytes,
                                                                      TextIndexEntity entity = TextIndexEntity::Node);
// The index the record describes: term ids dense in record order.
text_index::TextIndex rebuild_text_index(const std::vector<TextIndexTerm>& terms,
                                         const std::vector<std::uint32_t>& empty_docs);
// What loading a section did: whether it read at all, and the keys
// ("Type.property") of the records it left out, with why.
struct TextIndexInstall {
  bool readable = false;
  std::size_t installed = 0;
  std::vector<std::pair<std::string, std::string>> dropped;
};
// (entity type, property) pairs whose stored values the load rewrote.
using RewrittenProperties = std::set<std::pair<std::string, std::string>>;
// Decodes, checks and installs each record that passes. A record over a
// rewritten property is left out: it indexes text the graph no longer holds
// (for nodes, its property or the column it names inside; for
// relationships, its property); so is a relationship record whose inner
// column differs from its property.
TextIndexInstall install_text_indexes(DirGraph& g, std::span<const std::uint8_t> bytes, TextIndexEntity entity,
                                      const RewrittenProperties& rewritten = {});
inline TextIndexInstall install_node_text_indexes(DirGraph& g, std::span<const std::uint8_t> bytes) {
  return install_text_indexes(g, bytes, TextIndexEntity::Node);
}

}  // namespace tessel::embeddings
