/*
 * Turns the text indexes of one entity kind into a byte section and back. Encoding asks each index
 * for its save state and then writes its terms and postings, so the pending slots and the mark
 * travel with the documents they qualify. Decoding only parses: it gives plain records, or nothing
 * at all once a byte does not fit. Installing then judges each record by itself against the graph,
 * rebuilds a full index from its terms and hands it over with its pending slots. The payload
 * carries no field tags, so write_record and read_record must keep the same fields in the same
 * order.
 */
#include "graph/embeddings/text_index_section.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "datatypes/postcard.h"
#include "graph/dir_graph/type_id_index_entries.h"
#include "graph/embeddings/text_indexes.h"

namespace tessel::embeddings {
namespace {

// Both magics are eight characters without a closing zero, so they are copied and compared by size
// and must not be used as C strings.
constexpr char kNodeMagic[8] = {'T', 'Q', 'Z', 'T', 'I', 'D', 'X', '1'};
constexpr char kRelationshipMagic[8] = {'T', 'Q', 'Z', 'R', 'T', 'I', 'D', 'X'};

const char* magic_of(TextIndexEntity entity) {
  return entity == TextIndexEntity::Node ? kNodeMagic : kRelationshipMagic;
}
constexpr std::uint32_t kSectionVersion = 1;
// Written in place of an absent limit and turned back into none on install. A real limit of this
// value would behave the same, since no count can exceed it.
constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

void write_record(PostcardWriter& w, const std::string& type, const std::string& property, const NodeTextIndex& entry,
                  const TextIndexSaveState& state) ABSL_SHARED_LOCKS_REQUIRED(entry.mutex) {
  const text_index::TextIndex& index = entry.index();
  w.write_str(type);
  w.write_str(property);
  // This second copy fills the place read back as the column. install_text_indexes relies on the
  // two being equal for relationships.
  w.write_str(property);
  w.write_varint_u64(state.skipped);
  w.write_varint_u32(state.mark);
  w.write_varint_u64(entry.auto_refresh_limit.value_or(kNoLimit));
  w.write_length(state.dirty.size());
  for (std::uint32_t slot : state.dirty) w.write_varint_u32(slot);
  // The views point into the dictionary, which the entry's lock keeps still. Sorting by text makes
  // the bytes independent of the dictionary's own order. The ids only lead to the posting lists
  // and are not written, because a rebuilt index numbers its terms anew.
  std::vector<std::pair<std::string_view, std::uint32_t>> terms;
  terms.reserve(index.dictionary.size());
  for (const auto& [text, id] : index.dictionary) terms.emplace_back(text, id);
  std::sort(terms.begin(), terms.end());
  w.write_length(terms.size());
  for (const auto& [text, id] : terms) {
    w.write_str(text);
    const std::vector<text_index::Posting>& list = index.postings[id];
    w.write_length(list.size());
    for (const text_index::Posting& p : list) {
      w.write_varint_u32(p.slot);
      w.write_varint_u32(p.tf);
    }
  }
  // A document of length zero stands in no posting list. Without this list it would be lost on
  // loading and the document count would shrink.
  std::vector<std::uint32_t> empty;
  for (const auto& [slot, doc] : index.docs)
    if (doc.length == 0) empty.push_back(slot);
  std::sort(empty.begin(), empty.end());
  w.write_length(empty.size());
  for (std::uint32_t slot : empty) w.write_varint_u32(slot);
}

MessageOr<std::vector<std::uint32_t>> read_slots(PostcardReader& r) {
  const std::size_t n = TESSEL_TRY_MSG(r.read_length(1));
  std::vector<std::uint32_t> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(TESSEL_TRY_MSG(r.read_varint_u32()));
  return out;
}

// Values are taken as they come: whether the mark, the dirty slots and the column make sense is
// decided in install_text_indexes. A read that fails leaves at once, so no half-filled record gets
// out.
MessageOr<TextIndexRecord> read_record(PostcardReader& r) {
  TextIndexRecord rec;
  rec.type_name = std::string(TESSEL_TRY_MSG(r.read_str()));
  rec.property = std::string(TESSEL_TRY_MSG(r.read_str()));
  rec.column = std::string(TESSEL_TRY_MSG(r.read_str()));
  rec.skipped = TESSEL_TRY_MSG(r.read_varint_u64());
  rec.mark = TESSEL_TRY_MSG(r.read_varint_u32());
  rec.auto_refresh_limit = TESSEL_TRY_MSG(r.read_varint_u64());
  rec.dirty = TESSEL_TRY_MSG(read_slots(r));
  const std::size_t terms = TESSEL_TRY_MSG(r.read_length(2));
  rec.terms.reserve(terms);
  for (std::size_t i = 0; i < terms; ++i) {
    TextIndexTerm term;
    term.text = std::string(TESSEL_TRY_MSG(r.read_str()));
    const std::size_t postings = TESSEL_TRY_MSG(r.read_length(2));
    term.postings.reserve(postings);
    for (std::size_t j = 0; j < postings; ++j) {
      const std::uint32_t slot = TESSEL_TRY_MSG(r.read_varint_u32());
      const std::uint32_t tf = TESSEL_TRY_MSG(r.read_varint_u32());
      term.postings.push_back(text_index::Posting{slot, tf});
    }
    rec.terms.push_back(std::move(term));
  }
  rec.empty_docs = TESSEL_TRY_MSG(read_slots(r));
  return rec;
}

}  // namespace

MessageOr<std::optional<std::vector<std::uint8_t>>> encode_text_index_section(const DirGraph& g,
                                                                              TextIndexEntity entity) {
  const NodeTextIndexes& indexes =
      entity == TextIndexEntity::Node ? *g.node_text_indexes : *g.relationship_text_indexes;
  if (indexes.empty()) return std::optional<std::vector<std::uint8_t>>();
  const char* magic = magic_of(entity);
  std::vector<std::uint8_t> out(magic, magic + sizeof kNodeMagic);
  // The low byte goes first: version 1 becomes 1, 0, 0, 0.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(kSectionVersion >> (8 * i)));
  PostcardWriter w(out);
  w.write_length(indexes.size());
  for (const auto& [key, entry] : indexes) {
    // text_index_save_state takes the entry's reader lock itself, so it is called before the lock
    // below is held.
    const TextIndexSaveState state = text_index_save_state(g, *entry, entity, key.first, key.second);
    ReaderLock lock(entry->mutex);
    write_record(w, key.first, key.second, *entry, state);
  }
  // The 12 bytes are the magic (8) and the version (4). The decoder applies the same limit, so a
  // larger section is refused here instead of being written and then not read.
  const std::uint64_t payload = out.size() - 12;
  if (payload > kTextIndexPayloadLimit)
    return fail_text(fmt::format("payload is {} bytes; limit is {}", payload, kTextIndexPayloadLimit));
  return std::optional<std::vector<std::uint8_t>>(std::move(out));
}

std::optional<std::vector<TextIndexRecord>> decode_text_index_section(std::span<const std::uint8_t> bytes,
                                                                      TextIndexEntity entity) {
  // The size test has to come first: it keeps the comparison and the version bytes below inside
  // the buffer.
  if (bytes.size() < 12 || std::memcmp(bytes.data(), magic_of(entity), sizeof kNodeMagic) != 0) return std::nullopt;
  std::uint32_t version = 0;
  // Each byte is widened to 32 unsigned bits before the shift, so a high last byte cannot run into
  // the sign of an int.
  for (int i = 0; i < 4; ++i) version |= std::uint32_t{bytes[8 + i]} << (8 * i);
  if (version != kSectionVersion) return std::nullopt;
  const std::span<const std::uint8_t> payload = bytes.subspan(12);
  if (payload.size() > kTextIndexPayloadLimit) return std::nullopt;
  PostcardReader r(payload);
  auto count = r.read_length(1);
  if (!count.ok()) return std::nullopt;
  std::vector<TextIndexRecord> out;
  for (std::size_t i = 0; i < *count; ++i) {
    auto rec = read_record(r);
    if (!rec.ok()) return std::nullopt;
    out.push_back(std::move(*rec));
  }
  // Bytes left over after the last record make the whole section unreadable, even though every
  // record was parsed.
  if (!r.expect_end().ok()) return std::nullopt;
  return out;
}

// Gives each term with postings the next free id and builds the documents from the postings. For a
// in slots 0 (once) and 2 (twice) and b in slot 0 (once), a is 0, b is 1, and documents 0 and 2
// both get length 2.
text_index::TextIndex rebuild_text_index(const std::vector<TextIndexTerm>& terms,
                                         const std::vector<std::uint32_t>& empty_docs) {
  text_index::TextIndex index;
  for (const TextIndexTerm& term : terms) {
    // Skipping before an id is taken keeps ids equal to positions in names and postings.
    if (term.postings.empty()) continue;
    const auto id = static_cast<std::uint32_t>(index.names.size());
    index.names.emplace_back(term.text);
    index.postings.push_back(term.postings);
    index.dictionary.insert_or_assign(term.text, id);
    for (const text_index::Posting& p : term.postings) {
      text_index::DocumentEntry& doc = index.docs[p.slot];
      doc.terms.push_back(text_index::TermFrequency{id, p.tf});
      // The sum is made in 64 bits and held at the 32-bit maximum, so a huge document does not
      // wrap round to a short one.
      const std::uint64_t length = std::uint64_t{doc.length} + p.tf;
      doc.length = static_cast<std::uint32_t>(std::min<std::uint64_t>(length, UINT32_MAX));
    }
  }
  // A slot that already has a document from the postings keeps it; only missing ones are added,
  // with length zero.
  for (std::uint32_t slot : empty_docs) index.docs.try_emplace(slot);
  for (const auto& entry : index.docs) index.total_len += entry.second.length;
  // The file keeps no block bounds: they are made again from the postings.
  text_index::rebuild_posting_blocks(index);
  return index;
}

TextIndexInstall install_text_indexes(DirGraph& g, std::span<const std::uint8_t> bytes, TextIndexEntity entity,
                                      const RewrittenProperties& rewritten) {
  TextIndexInstall out;
  std::optional<std::vector<TextIndexRecord>> records = decode_text_index_section(bytes, entity);
  if (!records) return out;
  out.readable = true;
  for (TextIndexRecord& rec : *records) {
    const std::string key = fmt::format("{}.{}", rec.type_name, rec.property);
    // Relationships need no test of the column here, because the next check drops every record
    // whose column differs from its property.
    const bool over_rewritten = rewritten.contains({rec.type_name, rec.property}) ||
                                (entity == TextIndexEntity::Node && rewritten.contains({rec.type_name, rec.column}));
    if (over_rewritten) {
      out.dropped.emplace_back(key, "the load rewrote node references an older writer left in its text");
      continue;
    }
    if (entity == TextIndexEntity::Relationship && rec.column != rec.property) {
      out.dropped.emplace_back(key, fmt::format("it indexes the column '{}' under another name", rec.column));
      continue;
    }
    // Slots from the mark up count as new already, so a dirty one there contradicts the mark. With
    // mark 4, slot 3 passes and slot 4 drops the record.
    if (std::any_of(rec.dirty.begin(), rec.dirty.end(), [&](std::uint32_t s) { return s >= rec.mark; })) {
      out.dropped.emplace_back(key, "a pending slot lies beyond its mark");
      continue;
    }
    if (entity == TextIndexEntity::Node && !g.type_index.nodes_of_type(rec.type_name)) {
      out.dropped.emplace_back(key, "its node type is not in the graph");
      continue;
    }
    if (entity == TextIndexEntity::Relationship && !indexes::has_connection_type(g, rec.type_name)) {
      out.dropped.emplace_back(key, "its relationship type is not in the graph");
      continue;
    }
    text_index::TextIndex index = rebuild_text_index(rec.terms, rec.empty_docs);
    // The postings were taken in file order, so faults such as unsorted slots first show here. An
    // answer is the fault's text; none means the index is sound.
    if (auto fault = text_index::self_check(index)) {
      out.dropped.emplace_back(key, *fault);
      continue;
    }
    const std::optional<std::uint64_t> limit =
        rec.auto_refresh_limit == kNoLimit ? std::nullopt : std::optional<std::uint64_t>(rec.auto_refresh_limit);
    install_loaded_text_index(g, entity, rec.type_name, rec.property, std::move(index), limit, rec.dirty, rec.mark,
                              rec.skipped);
    ++out.installed;
  }
  return out;
}

}  // namespace tessel::embeddings
