/*
 * Ranks documents for a text query with BM25 over an inverted index that can be edited in place.
 * Terms are interned to small ids; each id has a posting list ordered by slot, and each document
 * keeps the reverse list of its own terms, so removal visits only the lists it touches. Both
 * views, the running length total and the free-id list must change together, and self_check
 * compares them. A search first turns text into weighted term ids, then gathers the slots in their
 * posting lists and scores each one.
 */
#include "graph/algorithms/text_index/text_index.h"
#include "graph/algorithms/text_index/masked_top_k.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "graph/algorithms/text_index/analyzer.h"
#include "graph/embeddings/top_k.h"

namespace tessel::text_index {
namespace {

// The dictionary's lookup key without a copy of the text.
absl::string_view key_of(std::string_view term) { return absl::string_view(term.data(), term.size()); }

// Returns the term's id, creating one if needed. A freed id is reused before the tables grow; its
// posting list is still in place and empty, because release_term is reached only once the list has
// run out. A new id is the current table size, which works for both tables because names and
// postings grow as a pair.
std::uint32_t intern_term(TextIndex& index, std::string_view term) {
  if (auto it = index.dictionary.find(key_of(term)); it != index.dictionary.end()) return it->second;
  std::uint32_t id = 0;
  if (!index.free_ids.empty()) {
    id = index.free_ids.back();
    index.free_ids.pop_back();
    index.names[id] = std::string(term);
  } else {
    id = static_cast<std::uint32_t>(index.postings.size());
    index.names.emplace_back(std::string(term));
    index.postings.emplace_back();
  }
  index.dictionary.emplace(std::string(term), id);
  return id;
}

// The dictionary entry goes first because the stored name is the key to find it by. The posting
// list stays in the table, empty, for the next owner of the id.
void release_term(TextIndex& index, std::uint32_t id) {
  if (index.names[id]) index.dictionary.erase(*index.names[id]);
  index.names[id].reset();
  index.free_ids.push_back(id);
}

// Position of the slot's posting, or the list's size when it has none.
std::size_t find_posting(const std::vector<Posting>& list, std::uint32_t slot) {
  auto it =
      std::lower_bound(list.begin(), list.end(), slot, [](const Posting& p, std::uint32_t s) { return p.slot < s; });
  if (it != list.end() && it->slot == slot) return static_cast<std::size_t>(it - list.begin());
  // A list out of order still gives up the slot.
  for (std::size_t i = 0; i < list.size(); ++i)
    if (list[i].slot == slot) return i;
  return list.size();
}

// Binary search, so it relies on the ascending term order that analyze_document produces. Zero
// means the document lacks the term; a stored entry is never expected to hold zero, which
// self_check verifies.
std::uint32_t term_frequency(const DocumentEntry& doc, std::uint32_t term) {
  auto it = std::lower_bound(doc.terms.begin(), doc.terms.end(), term,
                             [](const TermFrequency& t, std::uint32_t id) { return t.term < id; });
  return it != doc.terms.end() && it->term == term ? it->tf : 0;
}

}  // namespace

// Counts the tokens of a text by term id. It interns as it goes, so new terms exist without
// postings until upsert_document adds them; self_check would report the index in between. Tokens
// x, y, x with ids 0 and 1 give terms {0: 2, 1: 1} and length 3.
AnalyzedDocument analyze_document(TextIndex& index, std::string_view text) {
  absl::flat_hash_map<std::uint32_t, std::uint32_t> counts;
  AnalyzedDocument out;
  std::string scratch;
  std::size_t at = 0;
  while (auto token = analyze_next_token(text, at, scratch)) {
    ++counts[intern_term(index, token->term)];
    ++out.length;
    at = token->end;
  }
  out.terms.reserve(counts.size());
  for (const auto& [term, tf] : counts) out.terms.push_back(TermFrequency{term, tf});
  // The hash map yields its entries in no fixed order, while term_frequency searches this list by
  // halves.
  std::sort(out.terms.begin(), out.terms.end(),
            [](const TermFrequency& a, const TermFrequency& b) { return a.term < b.term; });
  return out;
}

// Uses the document's own term list to find the postings to drop. Returns false, with nothing
// changed, when the slot is not indexed.
bool remove_document(TextIndex& index, std::uint32_t slot) {
  auto found = index.docs.find(slot);
  if (found == index.docs.end()) return false;
  // The entry is moved out before the erase, which would otherwise destroy the term list that the
  // loop below walks.
  DocumentEntry doc = std::move(found->second);
  index.docs.erase(found);
  index.total_len -= doc.length;
  for (const TermFrequency& t : doc.terms) {
    std::vector<Posting>& list = index.postings[t.term];
    const std::size_t at = find_posting(list, slot);
    if (at < list.size()) list.erase(list.begin() + static_cast<std::ptrdiff_t>(at));
    // A term lives only as long as some document holds it. From here its id may be given to a
    // different term, so term ids must not be kept across edits of the index.
    if (list.empty()) release_term(index, t.term);
  }
  return true;
}

// Replaces whatever the slot held. The old document must go first: otherwise its postings would
// stay and the slot would appear twice in the lists of shared terms. Text without tokens still
// leaves an entry of length 0, which counts in the number of documents.
void upsert_document(TextIndex& index, std::uint32_t slot, std::string_view text) {
  remove_document(index, slot);
  AnalyzedDocument analyzed = analyze_document(index, text);
  for (const TermFrequency& t : analyzed.terms) {
    std::vector<Posting>& list = index.postings[t.term];
    auto at =
        std::lower_bound(list.begin(), list.end(), slot, [](const Posting& p, std::uint32_t s) { return p.slot < s; });
    list.insert(at, Posting{slot, t.tf});
  }
  index.total_len += analyzed.length;
  index.docs.insert_or_assign(slot, DocumentEntry{std::move(analyzed.terms), analyzed.length});
}

// Returns the first inconsistency found, or nothing when the index is sound. It walks the
// documents first, then the named terms, then the id bookkeeping; later steps index tables whose
// bounds earlier steps have tested.
std::optional<std::string> self_check(const TextIndex& index) {
  const std::size_t ids = index.names.size();
  std::uint64_t length_sum = 0;
  std::uint64_t forward_entries = 0;
  for (const auto& [slot, doc] : index.docs) {
    std::uint64_t tf_sum = 0;
    std::optional<std::uint32_t> previous;
    for (const TermFrequency& t : doc.terms) {
      if (t.tf == 0) return fmt::format("doc {} keeps a zero-frequency term {}", slot, t.term);
      if (previous && t.term <= *previous) return fmt::format("doc {} terms are not strictly ascending", slot);
      previous = t.term;
      if (t.term >= ids || t.term >= index.postings.size())
        return fmt::format("doc {} references term id {} beyond the term tables", slot, t.term);
      if (!index.names[t.term]) return fmt::format("doc {} references freed term id {}", slot, t.term);
      const std::vector<Posting>& list = index.postings[t.term];
      auto it = std::lower_bound(list.begin(), list.end(), slot,
                                 [](const Posting& p, std::uint32_t s) { return p.slot < s; });
      if (it == list.end() || it->slot != slot) return fmt::format("doc {} term {} has no posting", slot, t.term);
      if (it->tf != t.tf)
        return fmt::format("doc {} term {}: forward tf {} != posting tf {}", slot, t.term, t.tf, it->tf);
      tf_sum += t.tf;
    }
    if (tf_sum != doc.length) return fmt::format("doc {} length {} != Σtf {}", slot, doc.length, tf_sum);
    length_sum += doc.length;
    forward_entries += doc.terms.size();
  }
  if (index.total_len != length_sum)
    return fmt::format("total_len {} != Σ doc lengths {}", index.total_len, length_sum);

  std::uint64_t posting_entries = 0;
  std::uint64_t named = 0;
  for (std::uint32_t j = 0; j < ids; ++j) {
    if (!index.names[j]) continue;
    ++named;
    const std::string& text = *index.names[j];
    if (j >= index.postings.size() || index.postings[j].empty())
      return fmt::format("term '{}' is interned with no postings", text);
    auto resolved = index.dictionary.find(text);
    if (resolved == index.dictionary.end() || resolved->second != j)
      return fmt::format("term '{}' does not resolve back to id {}", text, j);
    std::optional<std::uint32_t> previous;
    for (const Posting& p : index.postings[j]) {
      if (previous && p.slot <= *previous) return fmt::format("term '{}' postings are not strictly ascending", text);
      previous = p.slot;
      auto doc = index.docs.find(p.slot);
      if (doc == index.docs.end()) return fmt::format("term '{}' keeps a posting for unindexed slot {}", text, p.slot);
      if (term_frequency(doc->second, j) != p.tf)
        return fmt::format("term '{}' posting for slot {} disagrees with the forward view", text, p.slot);
    }
    posting_entries += index.postings[j].size();
  }
  // Catches what the pairwise checks miss: a posting with frequency 0 for a term the document does
  // not list agrees with term_frequency's 0, but makes this count too high.
  if (posting_entries != forward_entries)
    return fmt::format("postings hold {} entries, the forward view {}", posting_entries, forward_entries);
  if (index.names.size() != index.postings.size())
    return fmt::format("{} term names but {} posting lists", index.names.size(), index.postings.size());
  for (std::uint32_t id : index.free_ids) {
    if (id >= ids) return fmt::format("freed term id {} lies beyond the term tables", id);
    if (index.names[id]) return fmt::format("term id {} is both live and free", id);
    if (!index.postings[id].empty()) return fmt::format("freed term id {} still has postings", id);
  }
  // Each name has already resolved to its own id, so equal counts mean the dictionary holds no
  // further entries.
  if (named != index.dictionary.size())
    return fmt::format("{} named ids but {} dictionary entries", named, index.dictionary.size());
  for (const auto& [text, id] : index.dictionary)
    if (id >= ids) return fmt::format("dictionary entry '{}' points past the term tables to id {}", text, id);
  if (index.names.size() != named + index.free_ids.size())
    return fmt::format("id space leak: {} live + {} free != {} slots", named, index.free_ids.size(),
                       index.names.size());
  return std::nullopt;
}

// Looks terms up without interning them, so unknown words drop out and a repeated word counts
// once. The 1 added inside the logarithm keeps weights positive: of 10 documents, a term in 1
// weighs ln(9.5 / 1.5 + 1), about 1.99, and a term in all 10 about 0.05.
PreparedQuery prepare_query(const TextIndex& index, std::string_view text) {
  PreparedQuery out;
  const auto n_docs = static_cast<double>(index.docs.size());
  std::string scratch;
  std::size_t at = 0;
  while (auto token = analyze_next_token(text, at, scratch)) {
    at = token->end;
    auto found = index.dictionary.find(key_of(token->term));
    if (found == index.dictionary.end()) continue;
    const std::uint32_t id = found->second;
    if (std::any_of(out.terms.begin(), out.terms.end(), [&](const auto& t) { return t.second == id; })) continue;
    const double n = id < index.postings.size() ? static_cast<double>(index.postings[id].size()) : 0.0;
    out.terms.emplace_back(std::log((n_docs - n + 0.5) / (n + 0.5) + 1.0), id);
  }
  return out;
}

// Walks all the documents once; the result can serve several queries as long as the index and the
// predicate stay the same.
VisibleDocuments visible_documents(const TextIndex& index, VisibleSlot visible) {
  VisibleDocuments out;
  for (const auto& [slot, doc] : index.docs) {
    if (!visible(slot)) continue;
    ++out.count;
    out.total_len += doc.length;
  }
  return out;
}

// Takes the document count, average length and term counts from visible documents alone, so hidden
// ones do not shift the scores. `seen` must come from the same predicate and index state: with 3
// documents counted but 5 visible postings, the weight would be ln(4 / 5.5), which is negative.
PreparedQuery prepare_query_within(const TextIndex& index, std::string_view text, const VisibleDocuments& seen,
                                   VisibleSlot visible) {
  PreparedQuery out;
  out.avgdl = seen.count == 0 ? 0.0 : static_cast<double>(seen.total_len) / static_cast<double>(seen.count);
  const auto n_docs = static_cast<double>(seen.count);
  // Also remembers terms that end up with no weight, so a repeated word does not walk its postings
  // again.
  std::vector<std::uint32_t> asked;
  std::string scratch;
  std::size_t at = 0;
  while (auto token = analyze_next_token(text, at, scratch)) {
    at = token->end;
    auto found = index.dictionary.find(key_of(token->term));
    if (found == index.dictionary.end()) continue;
    const std::uint32_t id = found->second;
    if (std::find(asked.begin(), asked.end(), id) != asked.end()) continue;
    asked.push_back(id);
    if (id >= index.postings.size()) continue;
    const auto& postings = index.postings[id];
    const auto n = static_cast<double>(
        std::count_if(postings.begin(), postings.end(), [&](const Posting& p) { return visible(p.slot); }));
    // A word found only in hidden documents is treated like an unknown one.
    if (n == 0.0) continue;
    out.terms.emplace_back(std::log((n_docs - n + 0.5) / (n + 0.5) + 1.0), id);
  }
  return out;
}

// Adds up the weights of the query terms the document holds. The query's own average length wins
// over the index-wide one, and an unindexed slot scores 0.
double score_document(const TextIndex& index, std::uint32_t slot, const PreparedQuery& query) {
  if (index.docs.empty()) return 0.0;
  auto found = index.docs.find(slot);
  if (found == index.docs.end()) return 0.0;
  const double avgdl =
      query.avgdl ? *query.avgdl : static_cast<double>(index.total_len) / static_cast<double>(index.docs.size());
  // Written as a negation so that a NaN average is turned away as well as zero.
  if (!(avgdl > 0.0)) return 0.0;
  const DocumentEntry& doc = found->second;
  const auto dl = static_cast<double>(doc.length);
  double score = 0.0;
  for (const auto& [idf, id] : query.terms) {
    const std::uint32_t tf = term_frequency(doc, id);
    if (tf == 0) continue;
    // With tf 2 and a document of average length the factor is 4.4 / (1.2 + 2) = 1.375; at twice
    // the average length it falls to 4.4 / (2.1 + 2), about 1.07.
    const auto f = static_cast<double>(tf);
    // k1 = 1.2, b = 0.75, in this order of evaluation.
    score += f * 2.2 * idf / ((dl / avgdl * 0.75 + 0.25) * 1.2 + f);
  }
  return score;
}

namespace {

// Scores only documents that share a term with the query. `admits` is asked once per posting, so a
// slot matching three terms is tested three times and must get the same answer each time.
template <class Admits>
std::vector<std::pair<double, std::uint32_t>> ranked_documents(const TextIndex& index, const PreparedQuery& query,
                                                               std::size_t k, Admits admits) {
  std::vector<std::pair<double, std::uint32_t>> out;
  if (k == 0 || query.terms.empty()) return out;
  std::vector<std::uint32_t> candidates;
  for (const auto& [idf, id] : query.terms) {
    if (id >= index.postings.size()) continue;
    for (const Posting& p : index.postings[id])
      if (admits(p.slot)) candidates.push_back(p.slot);
  }
  // A slot is listed once per matching term; without this it would be scored and offered to the
  // result repeatedly. Sorting also fixes the order in which slots are offered.
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  embeddings::TopK<double, std::uint32_t> best(k);
  for (std::uint32_t slot : candidates) best.push(score_document(index, slot, query), slot);
  auto ranked = std::move(best).take_sorted();
  out.reserve(ranked.size());
  for (const auto& r : ranked) out.emplace_back(r.score, r.id);
  return out;
}

}  // namespace

std::vector<std::pair<double, std::uint32_t>> top_k(const TextIndex& index, const PreparedQuery& query, std::size_t k) {
  return ranked_documents(index, query, k, [](std::uint32_t) { return true; });
}

// The filter applies before ranking, so up to k admitted documents come back rather than what is
// left of an unfiltered top k. The query's weights are used as given.
std::vector<std::pair<double, std::uint32_t>> top_k_masked(const TextIndex& index, const PreparedQuery& query,
                                                           std::size_t k,
                                                           absl::FunctionRef<bool(std::uint32_t)> admits) {
  return ranked_documents(index, query, k, admits);
}

}  // namespace tessel::text_index
