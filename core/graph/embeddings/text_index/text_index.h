// TextIndex: the in-memory BM25 inverted index of one text index, the
// documents of one (type, text column) pair keyed by the entity's 32-bit
// slot. Documents and queries are cut into terms by the analyzer
// (analyzer.h); scores are Okapi BM25 with k1 = 1.2 and b = 0.75.
//
// Invariants (self_check verifies each): a document's terms are strictly
// ascending by term id with tf >= 1 and sum to its length; every forward
// (term, tf) has the posting (slot, tf) and every posting its forward entry;
// posting lists are strictly ascending by slot and never empty for a named
// id; a named id resolves back to itself through `dictionary`; freed ids have
// no name and no postings; named plus freed ids account for every id;
// `total_len` is the sum of the lengths; `lengths` gives each document's
// length by slot (0 for a slot without one).
//
// Each term's postings are cut into blocks by slot: a block covers the slots
// above the previous block's `last` up to its own, and bounds the postings
// there (every tf at most `max_tf`, every document at least `min_length`
// long, `count` postings). A term whose postings are out of slot order (read
// from an older file) has no blocks, and a query with such a term scores
// every candidate. Bounds only loosen as documents leave; a rebuild (after a
// load or a renumbering) makes them tight again.
//
// A document without terms (empty text, punctuation only) still counts in N
// with length 0 and is never retrieved.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/functional/function_ref.h>

namespace tessel::text_index {

struct Posting {
  std::uint32_t slot = 0;
  std::uint32_t tf = 0;
  friend bool operator==(const Posting&, const Posting&) = default;
};

struct TermFrequency {
  std::uint32_t term = 0;
  std::uint32_t tf = 0;
  friend bool operator==(const TermFrequency&, const TermFrequency&) = default;
};

struct DocumentEntry {
  std::vector<TermFrequency> terms;  // ascending by term id
  std::uint32_t length = 0;          // tokens in the document
  friend bool operator==(const DocumentEntry&, const DocumentEntry&) = default;
};

struct PostingBlock {
  std::uint32_t last = 0;
  std::uint32_t max_tf = 0;
  std::uint32_t min_length = 0;
  std::uint32_t count = 0;
  friend bool operator==(const PostingBlock&, const PostingBlock&) = default;
};

struct TextIndex {
  std::vector<std::optional<std::string>> names;  // by term id; empty once freed
  std::vector<std::vector<Posting>> postings;     // by term id, as long as `names`
  std::vector<std::vector<PostingBlock>> blocks;  // by term id, as long as `names`
  std::vector<std::uint32_t> lengths;             // by slot
  std::vector<std::uint32_t> free_ids;            // reused last in, first out
  absl::flat_hash_map<std::string, std::uint32_t> dictionary;
  absl::flat_hash_map<std::uint32_t, DocumentEntry> docs;
  std::uint64_t total_len = 0;

  std::size_t document_count() const { return docs.size(); }
  std::size_t term_count() const { return dictionary.size(); }
};

struct PreparedQuery {
  // A fixed average document length for scoring within a restricted set of
  // documents; absent: total_len / N.
  std::optional<double> avgdl;
  std::vector<std::pair<double, std::uint32_t>> terms;  // (idf, term id), first occurrence order
};

struct AnalyzedDocument {
  std::vector<TermFrequency> terms;  // ascending by term id
  std::uint32_t length = 0;
};

// Tokenizes the text and interns unseen terms; touches only the term tables.
AnalyzedDocument analyze_document(TextIndex& index, std::string_view text);
// Removes the slot's document; false when it had none.
bool remove_document(TextIndex& index, std::uint32_t slot);
// Makes `text` the slot's document, replacing any previous one.
void upsert_document(TextIndex& index, std::uint32_t slot, std::string_view text);
// One document of a batch: the slot's text now, or none when it has none.
struct DocumentChange {
  std::uint32_t slot = 0;
  std::optional<std::string> text;
};
// Replaces the documents of many slots at once (each slot at most once): a
// slot that keeps a term has its tf set in place, and a term that slots
// leave or join shifts its list once for each; only the blocks around the
// changed slots are cut again. A term left without postings is released.
void merge_documents(TextIndex& index, std::vector<DocumentChange> changes);
// Makes every term's blocks and the length table again from the postings
// and documents (after they were written directly).
void rebuild_posting_blocks(TextIndex& index);
// The first invariant violation found, or none.
std::optional<std::string> self_check(const TextIndex& index);

PreparedQuery prepare_query(const TextIndex& index, std::string_view text);

// The documents a restriction (a valid-time instant) lets a query see.
using VisibleSlot = absl::FunctionRef<bool(std::uint32_t)>;
struct VisibleDocuments {
  std::uint64_t count = 0;
  std::uint64_t total_len = 0;
};
VisibleDocuments visible_documents(const TextIndex& index, VisibleSlot visible);
// The query prepared for scoring within the visible documents: N, each
// term's document count and the average length are counted over them only
// (the average 0 when none is visible, so every score is 0); a term no
// visible document holds is left out.
PreparedQuery prepare_query_within(const TextIndex& index, std::string_view text, const VisibleDocuments& seen,
                                   VisibleSlot visible);
// The BM25 score of one document; 0 for a slot without a document.
double score_document(const TextIndex& index, std::uint32_t slot, const PreparedQuery& query);
// The best k documents that hold a query term: score descending, then slot
// ascending (scores in the IEEE-754 total order). Documents are visited in
// slot order and skipped where the terms' bounds show they cannot beat the
// k-th score so far; the answer is that of scoring every document.
std::vector<std::pair<double, std::uint32_t>> top_k(const TextIndex& index, const PreparedQuery& query, std::size_t k);
// The same answer from scoring every document that holds a query term.
std::vector<std::pair<double, std::uint32_t>> top_k_exhaustive(const TextIndex& index, const PreparedQuery& query,
                                                               std::size_t k);

}  // namespace tessel::text_index
