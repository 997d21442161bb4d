/*
 * Maintains an inverted text index with a forward entry per document, and ranks documents by BM25.
 * Every change to a document updates the dictionary, posting lists, forward entries, length table
 * and total length together. Posting lists are divided into blocks that carry an upper bound on tf
 * and a lower bound on length, which ranking uses to pass over slots that cannot reach the best k.
 * Blocks read lengths from the table, so a document's length has to be set before its postings are
 * noted in blocks. A query is first prepared into (idf, term id) pairs and must be scored against
 * the index state it was prepared from.
 */
#include "graph/embeddings/text_index/text_index.h"
#include "graph/embeddings/text_index/masked_top_k.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include <absl/container/flat_hash_set.h>

#include "graph/embeddings/text_index/analyzer.h"
#include "graph/embeddings/top_k.h"
#include "platform/fast_routes.h"

namespace tessel::text_index {
namespace {

// The dictionary's lookup key without a copy of the text.
absl::string_view key_of(std::string_view term) { return absl::string_view(term.data(), term.size()); }

// Returns the term's id, creating one if needed: the most recently freed id first, else the next
// index past the posting lists. A new id has an empty posting list until the caller adds a
// posting, and self_check rejects a named term without postings, so callers must finish the job.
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
  // The block table can be shorter than the posting table when blocks were never built; growing it
  // here keeps `index.blocks[id]` valid.
  if (index.blocks.size() < index.postings.size()) index.blocks.resize(index.postings.size());
  index.dictionary.emplace(std::string(term), id);
  return id;
}

// Frees an id whose posting list is already empty: intern_term hands the id out again without
// clearing the list, so leftover postings would pass to an unrelated term. The dictionary entry
// goes first because the name is needed to find it.
void release_term(TextIndex& index, std::uint32_t id) {
  if (index.names[id]) index.dictionary.erase(*index.names[id]);
  index.names[id].reset();
  if (id < index.blocks.size()) index.blocks[id].clear();
  index.free_ids.push_back(id);
}

// k1 = 1.2, b = 0.75, in this order of evaluation: every score and every
// bound comes from this one expression, so that a bound taken at the same
// (tf, length) is the very score.
inline double term_weight(double idf, double f, double dl, double avgdl) {
  // The weight rises with f towards 2.2 * idf and falls as dl grows, so the highest tf paired with
  // the shortest length bounds a whole block. With idf 1 and f 1, a document of average length
  // gets 2.2 / (1.2 + 1) = 1, and one of half that length 2.2 / (0.75 + 1), about 1.26.
  return f * 2.2 * idf / ((dl / avgdl * 0.75 + 0.25) * 1.2 + f);
}

// The size blocks are cut to. Insertions inside a block's range may take it up to 127 postings;
// the 128th makes add_to_blocks cut it again.
constexpr std::uint32_t kBlockPostings = 64;

// A slot past the end of the table reads as length 0, the same as a slot without a document.
std::uint32_t length_of(const TextIndex& index, std::uint32_t slot) {
  return slot < index.lengths.size() ? index.lengths[slot] : 0;
}

void set_length(TextIndex& index, std::uint32_t slot, std::uint32_t length) {
  if (slot >= index.lengths.size()) {
    if (length == 0) return;
    // Growing by at least half keeps a run of ascending slots from resizing each time: with 100
    // entries, slot 100 extends the table to 150. A zero past the end was already dropped above,
    // since it reads as 0 anyway.
    index.lengths.resize(std::max<std::size_t>(std::size_t{slot} + 1, index.lengths.size() * 3 / 2), 0);
  }
  index.lengths[slot] = length;
}

// The order is strict, so a repeated slot also counts as out of order. Empty and one-element lists
// pass.
bool slots_ascending(const std::vector<Posting>& list) {
  for (std::size_t i = 1; i < list.size(); ++i)
    if (list[i - 1].slot >= list[i].slot) return false;
  return true;
}

// The blocks of the postings [from, to), each of up to kBlockPostings.
void cut_blocks(const TextIndex& index, const std::vector<Posting>& list, std::size_t from, std::size_t to,
                std::vector<PostingBlock>& out) {
  for (std::size_t at = from; at < to;) {
    const std::size_t end = std::min(to, at + kBlockPostings);
    // The minimum starts at the largest value so that the first posting sets it. A list of 150
    // postings gives blocks of 64, 64 and 22.
    PostingBlock block{list[end - 1].slot, 0, UINT32_MAX, static_cast<std::uint32_t>(end - at)};
    for (std::size_t i = at; i < end; ++i) {
      block.max_tf = std::max(block.max_tf, list[i].tf);
      block.min_length = std::min(block.min_length, length_of(index, list[i].slot));
    }
    out.push_back(block);
    at = end;
  }
}

// The first block whose end is at or above the slot, or the end iterator when the slot lies above
// all blocks. A block's range starts just after the previous block's end, so a slot in a gap
// between postings belongs to the block that follows.
auto block_covering(std::vector<PostingBlock>& blocks, std::uint32_t slot) {
  return std::lower_bound(blocks.begin(), blocks.end(), slot,
                          [](const PostingBlock& b, std::uint32_t s) { return b.last < s; });
}

// Notes the posting (slot, tf) just placed in the term's list.
void add_to_blocks(TextIndex& index, std::uint32_t term, std::uint32_t slot, std::uint32_t tf) {
  std::vector<PostingBlock>& blocks = index.blocks[term];
  const std::vector<Posting>& list = index.postings[term];
  // Read from the length table, which must already hold the document's new length; a stale value
  // could leave min_length too high and the bound too low.
  const std::uint32_t length = length_of(index, slot);
  if (blocks.empty()) {
    // A list without blocks keeps none, unless this is its only posting.
    if (list.size() == 1) blocks.push_back(PostingBlock{slot, tf, length, 1});
    return;
  }
  auto it = block_covering(blocks, slot);
  // A slot above every range extends the last block, whose end moves up to it, or opens a new
  // block once the last one holds 64 postings. Lists filled in slot order therefore never need
  // cutting again.
  if (it == blocks.end()) {
    PostingBlock& back = blocks.back();
    if (back.count < kBlockPostings) {
      back = PostingBlock{slot, std::max(back.max_tf, tf), std::min(back.min_length, length), back.count + 1};
    } else {
      blocks.push_back(PostingBlock{slot, tf, length, 1});
    }
    return;
  }
  it->max_tf = std::max(it->max_tf, tf);
  it->min_length = std::min(it->min_length, length);
  if (++it->count < 2 * kBlockPostings) return;
  // A block grown to twice the size is cut again from its postings.
  const std::uint32_t first = it == blocks.begin() ? 0 : std::prev(it)->last + 1;
  const auto lo =
      std::lower_bound(list.begin(), list.end(), first, [](const Posting& p, std::uint32_t s) { return p.slot < s; });
  const auto hi =
      std::upper_bound(lo, list.end(), it->last, [](std::uint32_t s, const Posting& p) { return s < p.slot; });
  std::vector<PostingBlock> cut;
  cut_blocks(index, list, static_cast<std::size_t>(lo - list.begin()), static_cast<std::size_t>(hi - list.begin()),
             cut);
  // The last piece keeps the old upper end even if its last posting lies lower. If the block ended
  // at 500 and its last posting is now 480, slots 481 to 500 still belong to it.
  if (!cut.empty()) cut.back().last = it->last;
  // Erasing invalidates `it`, so the position is kept as an index for the insertion.
  const auto at = it - blocks.begin();
  blocks.erase(it);
  blocks.insert(blocks.begin() + at, cut.begin(), cut.end());
}

// Lowers the count of the covering block but leaves max_tf and min_length alone: after a removal
// they may be looser than necessary, yet they still bound what remains. A block that reaches zero
// is dropped and its range falls to the next block. The caller must have taken out an actual
// posting, or the count drifts from the list.
void remove_from_blocks(TextIndex& index, std::uint32_t term, std::uint32_t slot) {
  std::vector<PostingBlock>& blocks = index.blocks[term];
  auto it = block_covering(blocks, slot);
  if (it == blocks.end()) return;
  if (--it->count == 0) blocks.erase(it);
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

// Binary search over the forward entry, which relies on its terms being ascending by id. Returns 0
// when the document lacks the term.
std::uint32_t term_frequency(const DocumentEntry& doc, std::uint32_t term) {
  auto it = std::lower_bound(doc.terms.begin(), doc.terms.end(), term,
                             [](const TermFrequency& t, std::uint32_t id) { return t.term < id; });
  return it != doc.terms.end() && it->term == term ? it->tf : 0;
}

}  // namespace

// Counts terms by id and interns unknown ones on the way, so it changes the index even though it
// places no postings; the caller must add them. Length counts tokens with repeats: "a b a" has
// length 3 and two entries, with tf 2 and 1.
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
  // The hash map yields terms in no fixed order, while term_frequency and self_check need them
  // ascending.
  std::sort(out.terms.begin(), out.terms.end(),
            [](const TermFrequency& a, const TermFrequency& b) { return a.term < b.term; });
  return out;
}

// Uses the forward entry to visit just the lists that hold the slot. Returns false, with nothing
// changed, when the slot has no document.
bool remove_document(TextIndex& index, std::uint32_t slot) {
  auto found = index.docs.find(slot);
  if (found == index.docs.end()) return false;
  // Moved out before the erase, which destroys the map's entry; its terms are still needed below.
  DocumentEntry doc = std::move(found->second);
  index.docs.erase(found);
  index.total_len -= doc.length;
  set_length(index, slot, 0);
  if (index.blocks.size() < index.postings.size()) index.blocks.resize(index.postings.size());
  for (const TermFrequency& t : doc.terms) {
    std::vector<Posting>& list = index.postings[t.term];
    const std::size_t at = find_posting(list, slot);
    if (at < list.size()) {
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(at));
      remove_from_blocks(index, t.term, slot);
    }
    // The last holder of the term is gone, so its id becomes free for the next new term.
    if (list.empty()) release_term(index, t.term);
  }
  return true;
}

void upsert_document(TextIndex& index, std::uint32_t slot, std::string_view text) {
  // When every term of the old document is held by another one too, taking
  // it out frees no term id: the batch route then gives the same postings
  // and ids, and leaves the lists of the terms the document keeps in place.
  if (auto found = index.docs.find(slot); found != index.docs.end()) {
    // A list with fewer than two postings holds no document but this one, so removal would empty
    // it and free its id.
    const bool holds_a_term_alone =
        std::any_of(found->second.terms.begin(), found->second.terms.end(),
                    [&](const TermFrequency& t) { return index.postings[t.term].size() < 2; });
    if (!holds_a_term_alone) {
      std::vector<DocumentChange> one;
      one.push_back(DocumentChange{slot, std::string(text)});
      merge_documents(index, std::move(one));
      return;
    }
  }
  // Removal comes before analysis so that ids freed by the old text can be reused by the new one.
  // For a slot without a document this call does nothing.
  remove_document(index, slot);
  AnalyzedDocument analyzed = analyze_document(index, text);
  // Set before the loop, because add_to_blocks reads the length from the table.
  set_length(index, slot, analyzed.length);
  if (index.blocks.size() < index.postings.size()) index.blocks.resize(index.postings.size());
  for (const TermFrequency& t : analyzed.terms) {
    std::vector<Posting>& list = index.postings[t.term];
    auto at =
        std::lower_bound(list.begin(), list.end(), slot, [](const Posting& p, std::uint32_t s) { return p.slot < s; });
    // The slot is not in the list at this point, so inserting at the lower bound keeps the order
    // strict.
    list.insert(at, Posting{slot, t.tf});
    add_to_blocks(index, t.term, slot, t.tf);
  }
  index.total_len += analyzed.length;
  index.docs.insert_or_assign(slot, DocumentEntry{std::move(analyzed.terms), analyzed.length});
}

namespace {

// What a batch does to one term: the postings of the changed slots before
// and after it, each ascending by slot.
struct TermEdit {
  // A slot in both lists keeps the term, one only in `before` loses it, and one only in `after`
  // gains it. If slot 7 changes from "a b" to "b c", term a gets 7 in `before`, b gets it in both,
  // and c gets it in `after`.
  std::vector<Posting> before;
  std::vector<Posting> after;
};

// Searches from index `from`, so a caller that works through ascending slots can resume where the
// last search stopped.
auto posting_at(std::vector<Posting>& list, std::size_t from, std::uint32_t slot) {
  return std::lower_bound(list.begin() + static_cast<std::ptrdiff_t>(from), list.end(), slot,
                          [](const Posting& p, std::uint32_t s) { return p.slot < s; });
}

// Takes the postings of `gone` out of the ascending list and puts `added`
// in (both ascending; every slot of `gone` is in the list, none of `added`
// is), shifting the postings after the first change once for each kind.
void splice_postings(std::vector<Posting>& list, const std::vector<std::uint32_t>& gone,
                     const std::vector<Posting>& added) {
  if (!gone.empty()) {
    // Compacts in place: `read` passes over removed postings while the stretches between them move
    // down to `write`. For slots 2, 5, 7, 9 with 5 and 9 gone, both start at index 1, 7 moves to
    // index 1, and the list is cut to 2, 7.
    std::size_t read = static_cast<std::size_t>(posting_at(list, 0, gone.front()) - list.begin());
    std::size_t write = read;
    for (std::uint32_t slot : gone) {
      const auto at = static_cast<std::size_t>(posting_at(list, read, slot) - list.begin());
      std::move(list.begin() + static_cast<std::ptrdiff_t>(read), list.begin() + static_cast<std::ptrdiff_t>(at),
                list.begin() + static_cast<std::ptrdiff_t>(write));
      write += at - read;
      read = at < list.size() && list[at].slot == slot ? at + 1 : at;
    }
    std::move(list.begin() + static_cast<std::ptrdiff_t>(read), list.end(),
              list.begin() + static_cast<std::ptrdiff_t>(write));
    write += list.size() - read;
    list.resize(write);
  }
  if (added.empty()) return;
  // Insertion points are found in the list before it grows, because the resize appends default
  // postings that would break the order the search needs.
  std::vector<std::size_t> places(added.size());
  std::size_t from = 0;
  for (std::size_t i = 0; i < added.size(); ++i) {
    from = static_cast<std::size_t>(posting_at(list, from, added[i].slot) - list.begin());
    places[i] = from;
  }
  std::size_t end = list.size();
  list.resize(list.size() + added.size());
  // Works from the back so that no posting is overwritten before it has moved. Postings behind the
  // i-th insertion point shift by i + 1, and the added posting lands at places[i] + i. Adding 5
  // and 9 to 2, 7 gives places 1 and 2: 9 goes to index 3, 7 moves to index 2, and 5 takes index
  // 1.
  for (std::size_t i = added.size(); i-- > 0;) {
    const auto shift = static_cast<std::ptrdiff_t>(i + 1);
    std::move_backward(list.begin() + static_cast<std::ptrdiff_t>(places[i]),
                       list.begin() + static_cast<std::ptrdiff_t>(end),
                       list.begin() + static_cast<std::ptrdiff_t>(end) + shift);
    list[places[i] + i] = added[i];
    end = places[i];
  }
}

// Cuts again the blocks that cover the slots (ascending) from the term's
// list as it is now; the others stay as they were. A block keeps the upper
// end of its range, so the blocks around it keep theirs.
void recut_blocks(TextIndex& index, std::uint32_t term, const std::vector<std::uint32_t>& slots) {
  std::vector<PostingBlock>& blocks = index.blocks[term];
  const std::vector<Posting>& list = index.postings[term];
  // With no blocks to preserve, the list is cut whole, provided it is in order; an unordered list
  // stays without blocks. An emptied list ends with none.
  if (blocks.empty() || list.empty()) {
    blocks.clear();
    if (slots_ascending(list)) cut_blocks(index, list, 0, list.size(), blocks);
    return;
  }
  // Slots above the last block belong to it from now on.
  if (list.back().slot > blocks.back().last) blocks.back().last = list.back().slot;
  std::vector<std::size_t> touched;
  for (std::uint32_t slot : slots) {
    auto it = block_covering(blocks, slot);
    const auto at = static_cast<std::size_t>(it == blocks.end() ? blocks.size() - 1 : it - blocks.begin());
    // The slots ascend, so block positions do too, and comparing with the last entry is enough to
    // keep each block listed once.
    if (touched.empty() || touched.back() != at) touched.push_back(at);
  }
  std::vector<PostingBlock> out;
  out.reserve(blocks.size() + touched.size());
  std::size_t next = 0;
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    if (next == touched.size() || touched[next] != b) {
      out.push_back(blocks[b]);
      continue;
    }
    ++next;
    // Taken from the old blocks, not from `out`: the previous block may have vanished, but its
    // range still ends where it did.
    const std::uint32_t first = b == 0 ? 0 : blocks[b - 1].last + 1;
    const auto lo =
        std::lower_bound(list.begin(), list.end(), first, [](const Posting& p, std::uint32_t s) { return p.slot < s; });
    const auto hi =
        std::upper_bound(lo, list.end(), blocks[b].last, [](std::uint32_t s, const Posting& p) { return s < p.slot; });
    // Tells whether the cut produced anything. A range that lost all its postings adds no block,
    // and its slots pass to the next block.
    const std::size_t before = out.size();
    cut_blocks(index, list, static_cast<std::size_t>(lo - list.begin()), static_cast<std::size_t>(hi - list.begin()),
               out);
    if (out.size() > before) out.back().last = blocks[b].last;
  }
  blocks = std::move(out);
}

// Brings one term's postings and blocks to what the batch left.
void apply_term_edit(TextIndex& index, std::uint32_t term, TermEdit& edit,
                     const absl::flat_hash_set<std::uint32_t>& removed) {
  // Edits were gathered in the order of the batch, while the merge walk and splice_postings need
  // them ascending by slot.
  const auto by_slot = [](const Posting& a, const Posting& b) { return a.slot < b.slot; };
  std::sort(edit.before.begin(), edit.before.end(), by_slot);
  std::sort(edit.after.begin(), edit.after.end(), by_slot);
  std::vector<Posting>& list = index.postings[term];
  // A list in slot order has blocks unless it is empty; one without them
  // is looked at whole.
  if (index.blocks[term].empty() && !slots_ascending(list)) {
    // Out of order (read from an older file): written again whole, in order.
    std::vector<Posting> merged;
    merged.reserve(list.size() + edit.after.size());
    // Drops the postings of all changed slots, then adds back those whose new text has the term.
    for (const Posting& p : list)
      if (!removed.contains(p.slot)) merged.push_back(p);
    merged.insert(merged.end(), edit.after.begin(), edit.after.end());
    std::stable_sort(merged.begin(), merged.end(), by_slot);
    list = std::move(merged);
    index.blocks[term].clear();
    // A list that still repeats a slot after sorting gets no blocks, which sends queries on this
    // term to the exhaustive ranking.
    if (!list.empty() && slots_ascending(list)) cut_blocks(index, list, 0, list.size(), index.blocks[term]);
    return;
  }
  // Slots that keep the term change their tf in place and widen the bounds
  // of their block where needed; the others leave or join the list, and
  // their blocks are cut again.
  std::vector<std::uint32_t> gone;
  std::vector<Posting> joined;
  struct Kept {
    Posting posting;
    bool new_tf = false;
  };
  std::vector<Kept> kept;
  std::vector<std::uint32_t> moved;
  std::size_t a = 0;
  // Walks both ascending lists together to sort slots into gone, joined and kept. With `before` 3,
  // 8 and `after` 5, 8, slot 3 is gone, 5 joins and 8 is kept; `moved` becomes 3, 5, ascending as
  // recut_blocks requires.
  for (const Posting& old : edit.before) {
    for (; a < edit.after.size() && edit.after[a].slot < old.slot; ++a) {
      joined.push_back(edit.after[a]);
      moved.push_back(edit.after[a].slot);
    }
    if (a < edit.after.size() && edit.after[a].slot == old.slot) {
      // Recorded even when tf is unchanged, because the document's length may differ and its
      // block's min_length must follow.
      kept.push_back(Kept{edit.after[a], edit.after[a].tf != old.tf});
      ++a;
    } else {
      gone.push_back(old.slot);
      moved.push_back(old.slot);
    }
  }
  for (; a < edit.after.size(); ++a) {
    joined.push_back(edit.after[a]);
    moved.push_back(edit.after[a].slot);
  }
  // The list is brought up to date before the blocks are cut, since recut_blocks reads its
  // postings.
  splice_postings(list, gone, joined);
  if (!moved.empty()) recut_blocks(index, term, moved);
  std::vector<PostingBlock>& blocks = index.blocks[term];
  // Runs after the recut, which still saw the old tf of kept postings. Bounds are only widened: a
  // tf falling from 9 to 2 leaves max_tf at 9, which is loose but still an upper bound.
  for (const auto& [p, new_tf] : kept) {
    if (new_tf) posting_at(list, 0, p.slot)->tf = p.tf;
    auto it = block_covering(blocks, p.slot);
    if (it == blocks.end()) continue;
    it->max_tf = std::max(it->max_tf, p.tf);
    it->min_length = std::min(it->min_length, length_of(index, p.slot));
  }
}

}  // namespace

// Gathers the edits of the whole batch by term first, then rewrites each affected list once,
// however many documents touch it. Forward entries, lengths and the total are already final when
// the lists are edited, so new blocks see the new lengths.
void merge_documents(TextIndex& index, std::vector<DocumentChange> changes) {
  absl::flat_hash_set<std::uint32_t> removed;
  absl::flat_hash_map<std::uint32_t, TermEdit> edits;
  for (DocumentChange& change : changes) {
    removed.insert(change.slot);
    if (auto found = index.docs.find(change.slot); found != index.docs.end()) {
      index.total_len -= found->second.length;
      // The old terms are noted before the entry is erased, as nothing else tells which lists hold
      // the slot.
      for (const TermFrequency& t : found->second.terms) edits[t.term].before.push_back(Posting{change.slot, t.tf});
      index.docs.erase(found);
      set_length(index, change.slot, 0);
    }
    // A change without text is a plain removal.
    if (!change.text) continue;
    AnalyzedDocument analyzed = analyze_document(index, *change.text);
    for (const TermFrequency& t : analyzed.terms) edits[t.term].after.push_back(Posting{change.slot, t.tf});
    index.total_len += analyzed.length;
    set_length(index, change.slot, analyzed.length);
    index.docs.insert_or_assign(change.slot, DocumentEntry{std::move(analyzed.terms), analyzed.length});
  }
  if (index.blocks.size() < index.postings.size()) index.blocks.resize(index.postings.size());
  // Ids are released only after the whole batch has been analyzed, so a term that leaves one
  // document and enters another keeps its id.
  for (auto& [term, edit] : edits) {
    apply_term_edit(index, term, edit, removed);
    if (index.postings[term].empty()) release_term(index, term);
  }
}

// Derives the length table and all blocks afresh from the documents and posting lists. Lengths
// come first because cutting reads them. A list that is not strictly ascending is left without
// blocks.
void rebuild_posting_blocks(TextIndex& index) {
  index.lengths.clear();
  for (const auto& [slot, doc] : index.docs) set_length(index, slot, doc.length);
  index.blocks.assign(index.postings.size(), {});
  for (std::size_t id = 0; id < index.postings.size(); ++id) {
    const std::vector<Posting>& list = index.postings[id];
    if (slots_ascending(list)) cut_blocks(index, list, 0, list.size(), index.blocks[id]);
  }
}

namespace {

// The first way the term's blocks fail to bound its postings, or none.
std::optional<std::string> check_blocks(const TextIndex& index, std::uint32_t id) {
  // One pass over the list with `at` shared by all blocks, so every posting is checked against the
  // block whose range holds it. Loose bounds pass; a tf above max_tf or a length below min_length
  // does not. A list without blocks is accepted, as out-of-order lists have none.
  const std::vector<PostingBlock>& blocks = index.blocks[id];
  const std::vector<Posting>& list = index.postings[id];
  if (blocks.empty()) return std::nullopt;
  std::size_t at = 0;
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    const PostingBlock& block = blocks[b];
    if (b > 0 && block.last <= blocks[b - 1].last) return fmt::format("term {} blocks are not ascending", id);
    std::uint32_t count = 0;
    for (; at < list.size() && list[at].slot <= block.last; ++at, ++count) {
      if (list[at].tf > block.max_tf || length_of(index, list[at].slot) < block.min_length)
        return fmt::format("term {} block {} does not bound the posting for slot {}", id, b, list[at].slot);
    }
    if (count != block.count)
      return fmt::format("term {} block {} counts {} of {} postings", id, b, block.count, count);
  }
  if (at != list.size()) return fmt::format("term {} has postings beyond its last block", id);
  return std::nullopt;
}

}  // namespace

// Returns a description of the first inconsistency, or none, and changes nothing. It goes from the
// forward entries to the posting lists, then to the accounting of ids, and last to lengths and
// blocks; later steps index tables whose sizes earlier ones have compared.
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
      // Tested before the id is used as an index into either table.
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
  // Every forward entry has been found among the postings and every posting of a named term in its
  // document, so the two totals must agree.
  if (posting_entries != forward_entries)
    return fmt::format("postings hold {} entries, the forward view {}", posting_entries, forward_entries);
  if (index.names.size() != index.postings.size())
    return fmt::format("{} term names but {} posting lists", index.names.size(), index.postings.size());
  for (std::uint32_t id : index.free_ids) {
    if (id >= ids) return fmt::format("freed term id {} lies beyond the term tables", id);
    if (index.names[id]) return fmt::format("term id {} is both live and free", id);
    if (!index.postings[id].empty()) return fmt::format("freed term id {} still has postings", id);
  }
  // Each named id was shown to resolve to its own entry, so a larger dictionary means an entry
  // that no live name accounts for.
  if (named != index.dictionary.size())
    return fmt::format("{} named ids but {} dictionary entries", named, index.dictionary.size());
  for (const auto& [text, id] : index.dictionary)
    if (id >= ids) return fmt::format("dictionary entry '{}' points past the term tables to id {}", text, id);
  // Each id is either named or free. With 10 ids and 8 named, the free list must hold exactly 2;
  // an id lost or listed twice shows up here.
  if (index.names.size() != named + index.free_ids.size())
    return fmt::format("id space leak: {} live + {} free != {} slots", named, index.free_ids.size(),
                       index.names.size());
  if (index.blocks.size() != index.postings.size())
    return fmt::format("{} block lists but {} posting lists", index.blocks.size(), index.postings.size());
  for (const auto& [slot, doc] : index.docs)
    if (length_of(index, slot) != doc.length)
      return fmt::format("doc {} length {} but the length table says {}", slot, doc.length, length_of(index, slot));
  for (std::uint32_t j = 0; j < ids; ++j) {
    if (!index.names[j] && !index.blocks[j].empty()) return fmt::format("freed term id {} still has blocks", j);
    if (auto fault = check_blocks(index, j)) return fault;
  }
  return std::nullopt;
}

// Looks terms up without interning them, so asking never changes the index. Unknown terms are
// dropped and a repeated term counts once, in the order of first appearance, which later fixes the
// order in which scores are summed.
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
    // The added 1 keeps the logarithm positive even for a term in every document. With 10
    // documents, a term in one of them gets ln(9.5 / 1.5 + 1), about 1.99, and a term in all 10
    // gets ln(0.5 / 10.5 + 1), about 0.05.
    out.terms.emplace_back(std::log((n_docs - n + 0.5) / (n + 0.5) + 1.0), id);
  }
  return out;
}

// Counts the visible documents and their tokens in one walk over the whole index;
// prepare_query_within takes the result as the basis of its statistics.
VisibleDocuments visible_documents(const TextIndex& index, VisibleSlot visible) {
  VisibleDocuments out;
  for (const auto& [slot, doc] : index.docs) {
    if (!visible(slot)) continue;
    ++out.count;
    out.total_len += doc.length;
  }
  return out;
}

// Like prepare_query, but document counts and average length come from the visible documents, so
// hidden ones do not influence the weights. `seen` must have been taken with the same visibility,
// or n could exceed the document count.
PreparedQuery prepare_query_within(const TextIndex& index, std::string_view text, const VisibleDocuments& seen,
                                   VisibleSlot visible) {
  PreparedQuery out;
  // With nothing visible the average is 0, which score_document and pruned_documents treat as no
  // basis for scoring.
  out.avgdl = seen.count == 0 ? 0.0 : static_cast<double>(seen.total_len) / static_cast<double>(seen.count);
  const auto n_docs = static_cast<double>(seen.count);
  // Kept apart from `out.terms` because terms without a visible holder are not stored there;
  // without it a repeat of such a term would count its postings again.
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
    if (n == 0.0) continue;
    out.terms.emplace_back(std::log((n_docs - n + 0.5) / (n + 0.5) + 1.0), id);
  }
  return out;
}

// Sums the weights in the query's term order. Floating-point addition depends on order, so
// pruned_documents adds in the same order to reach the same score. An unindexed slot scores 0.
double score_document(const TextIndex& index, std::uint32_t slot, const PreparedQuery& query) {
  if (index.docs.empty()) return 0.0;
  auto found = index.docs.find(slot);
  if (found == index.docs.end()) return 0.0;
  const double avgdl =
      query.avgdl ? *query.avgdl : static_cast<double>(index.total_len) / static_cast<double>(index.docs.size());
  // The average is 0 when no counted document holds a token; written this way the test also
  // rejects NaN, and the division in term_weight is never reached.
  if (!(avgdl > 0.0)) return 0.0;
  const DocumentEntry& doc = found->second;
  const auto dl = static_cast<double>(doc.length);
  double score = 0.0;
  for (const auto& [idf, id] : query.terms) {
    const std::uint32_t tf = term_frequency(doc, id);
    if (tf == 0) continue;
    score += term_weight(idf, static_cast<double>(tf), dl, avgdl);
  }
  return score;
}

namespace {

// Above this tf the weight's rounding could outrun its growth; such blocks
// are bounded by the weight's limit instead.
constexpr std::uint32_t kExactBoundTf = 1u << 20;

inline double block_bound(double idf, const PostingBlock& block, double avgdl) {
  // The weight stays below 2.2 * idf for any tf, and the small factor leaves room for rounding.
  if (block.max_tf > kExactBoundTf) return 2.2 * idf * (1.0 + 1e-9);
  return term_weight(idf, static_cast<double>(block.max_tf), static_cast<double>(block.min_length), avgdl);
}

// Collects the admitted slots of all query terms, removes repeats so that a document is offered
// once, and scores each in full. It needs no blocks and no ordered posting lists, which is why the
// pruned route can fall back on it.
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
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  embeddings::TopK<double, std::uint32_t> best(k);
  for (std::uint32_t slot : candidates) best.push(score_document(index, slot, query), slot);
  auto ranked = std::move(best).take_sorted();
  out.reserve(ranked.size());
  for (const auto& r : ranked) out.emplace_back(r.score, r.id);
  return out;
}

// One query term's walk through its postings and blocks.
struct TermCursor {
  double idf = 0.0;
  const Posting* at = nullptr;
  const Posting* end = nullptr;
  // Moves independently of `at`, so a term's blocks can be consulted at a slot its posting
  // position has not reached.
  const PostingBlock* block = nullptr;
  const PostingBlock* blocks_end = nullptr;
  double bound = 0.0;  // over all its blocks

  // An exhausted cursor reports the largest value, so it drops out when the minimum over all
  // cursors is taken.
  std::uint32_t slot() const { return at == end ? UINT32_MAX : at->slot; }
  // The first posting at or after `slot`, by galloping.
  void seek(std::uint32_t slot) {
    if (at == end || at->slot >= slot) return;
    std::size_t step = 1;
    const Posting* lo = at;
    // Steps double while the probed posting lies below the slot, so short moves stay cheap. For a
    // target at offset 5, offsets 1 and 3 are passed, offset 7 stops the loop, and the binary
    // search covers offsets 3 to 7.
    while (lo + step < end && (lo + step)->slot < slot) {
      lo += step;
      step *= 2;
    }
    const Posting* hi = lo + step < end ? lo + step + 1 : end;
    at = std::lower_bound(lo, hi, slot, [](const Posting& p, std::uint32_t s) { return p.slot < s; });
  }
  // The block covering `slot`, or none when the term has no posting at or
  // after it.
  const PostingBlock* block_at(std::uint32_t slot) {
    while (block != blocks_end && block->last < slot) ++block;
    // The block pointer only moves forward, so successive calls must ask for slots that do not
    // descend.
    return block == blocks_end ? nullptr : block;
  }
};

// Block-max MaxScore: terms whose bounds together cannot beat the k-th score
// so far only add to the scores of documents another term brings; slot
// ranges whose block bounds cannot beat it are passed over. Sums are taken
// in the query's term order, as the score is, so that a bound is never
// below the score it bounds.
template <class Admits>
std::optional<std::vector<std::pair<double, std::uint32_t>>> pruned_documents(const TextIndex& index,
                                                                              const PreparedQuery& query, std::size_t k,
                                                                              Admits admits) {
  using Out = std::optional<std::vector<std::pair<double, std::uint32_t>>>;
  // An empty optional means this route cannot answer and the caller must rank exhaustively; an
  // answer without hits is an empty vector instead.
  if (index.docs.empty() || index.blocks.size() != index.postings.size()) return Out();
  const double avgdl =
      query.avgdl ? *query.avgdl : static_cast<double>(index.total_len) / static_cast<double>(index.docs.size());
  if (!(avgdl > 0.0)) return Out();
  const std::size_t n = query.terms.size();
  std::vector<TermCursor> cursors(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& [idf, id] = query.terms[i];
    TermCursor& c = cursors[i];
    c.idf = idf;
    if (id >= index.postings.size()) continue;
    const std::vector<Posting>& list = index.postings[id];
    const std::vector<PostingBlock>& blocks = index.blocks[id];
    // Without blocks there is no bound for this term, and pruning could lose documents.
    if (!list.empty() && blocks.empty()) return Out();
    c.at = list.data();
    c.end = list.data() + list.size();
    c.block = blocks.data();
    c.blocks_end = blocks.data() + blocks.size();
    for (const PostingBlock& b : blocks) c.bound = std::max(c.bound, block_bound(idf, b, avgdl));
  }
  // Terms by bound ascending; the first `lazy` of them bring no candidate.
  std::vector<std::size_t> by_bound(n);
  for (std::size_t i = 0; i < n; ++i) by_bound[i] = i;
  std::stable_sort(by_bound.begin(), by_bound.end(),
                   [&](std::size_t a, std::size_t b) { return cursors[a].bound < cursors[b].bound; });
  std::vector<char> lazy_term(n, 0);
  std::size_t lazy = 0;
  embeddings::TopK<double, std::uint32_t> best(k);
  double settled = -1.0;  // the threshold the lazy terms were last counted at
  while (true) {
    // The lazy set is reconsidered only when the k-th score has changed. That score never falls as
    // documents are added, so a term once lazy stays lazy.
    if (best.full() && best.worst() != settled) {
      const double threshold = settled = best.worst();
      while (lazy < n) {
        lazy_term[by_bound[lazy]] = 1;
        // Added up afresh in query order instead of kept as a running total, whose different
        // rounding could fall below a real score. With bounds 0.4, 0.7 and 2.0 and a threshold of
        // 1.5, the first two terms become lazy (sum 1.1) and the third does not (sum 3.1).
        double sum = 0.0;
        for (std::size_t i = 0; i < n; ++i)
          if (lazy_term[i]) sum += cursors[i].bound;
        if (sum > threshold) {
          lazy_term[by_bound[lazy]] = 0;
          break;
        }
        ++lazy;
      }
      // Even all terms together cannot beat the k-th score, so no later document can enter.
      if (lazy == n) break;
    }
    // The next candidate is the lowest slot among the terms that are not lazy. A document holding
    // lazy terms alone is never visited, since their bounds together do not exceed the threshold.
    std::uint32_t d = UINT32_MAX;
    for (std::size_t i = 0; i < n; ++i)
      if (!lazy_term[i]) d = std::min(d, cursors[i].slot());
    if (d == UINT32_MAX) break;
    if (best.full()) {
      const double threshold = best.worst();
      // Every term's block at d bounds the slots up to the nearest block end.
      std::uint32_t reach = UINT32_MAX;
      double range_bound = 0.0;
      double slot_bound = 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        const PostingBlock* b = cursors[i].block_at(d);
        if (b == nullptr) continue;
        reach = std::min(reach, b->last);
        const double w = block_bound(cursors[i].idf, *b, avgdl);
        range_bound += w;
        // A lazy cursor may lag behind d, so whether it holds d is unknown and its bound always
        // counts. The other cursors stand at or after d and count only when they are on it.
        if (lazy_term[i] || cursors[i].slot() == d) slot_bound += w;
      }
      // No slot from d to `reach` can beat the threshold. If the blocks at d end at 120 and 90,
      // the cursors jump to 91, where at least one block changes.
      if (range_bound <= threshold) {
        // The largest value leaves no slot beyond it, and adding 1 would wrap to 0.
        if (reach == UINT32_MAX) break;
        for (std::size_t i = 0; i < n; ++i)
          if (!lazy_term[i]) cursors[i].seek(reach + 1);
        continue;
      }
      // The bound is tested first, so `admits` is asked only about documents that could still
      // enter the best k.
      if (slot_bound <= threshold || !admits(d)) {
        // Only cursors standing on d step past it; without this the same slot would come up again.
        // Lazy cursors catch up when a document is scored.
        for (std::size_t i = 0; i < n; ++i)
          if (!lazy_term[i] && cursors[i].slot() == d) ++cursors[i].at;
        continue;
      }
    } else if (!admits(d)) {
      for (std::size_t i = 0; i < n; ++i)
        if (!lazy_term[i] && cursors[i].slot() == d) ++cursors[i].at;
      continue;
    }
    const auto dl = static_cast<double>(length_of(index, d));
    double score = 0.0;
    // Lazy cursors are brought up to d only now, skipping postings of documents that were never
    // scored. The sum uses the same expression, inputs and order as score_document, and the
    // cursors that matched move past d.
    for (std::size_t i = 0; i < n; ++i) {
      TermCursor& c = cursors[i];
      if (lazy_term[i]) c.seek(d);
      if (c.slot() != d) continue;
      score += term_weight(c.idf, static_cast<double>(c.at->tf), dl, avgdl);
      ++c.at;
    }
    best.push(score, d);
  }
  auto ranked = std::move(best).take_sorted();
  std::vector<std::pair<double, std::uint32_t>> out;
  out.reserve(ranked.size());
  for (const auto& r : ranked) out.emplace_back(r.score, r.id);
  return out;
}

}  // namespace

// The k documents with the highest scores among all documents, by the pruned route when the
// index's blocks allow it and by full scoring otherwise.
std::vector<std::pair<double, std::uint32_t>> top_k(const TextIndex& index, const PreparedQuery& query, std::size_t k) {
  auto all = [](std::uint32_t) { return true; };
  if (k == 0 || query.terms.empty()) return {};
  if (auto pruned = pruned_documents(index, query, k, all)) {
    // Noted only when the pruned route really produced the answer.
    fast_routes::taken(fast_routes::Route::PrunedTextTopK);
    return std::move(*pruned);
  }
  return ranked_documents(index, query, k, all);
}

// Scores every document that holds a query term, whatever state the blocks are in.
std::vector<std::pair<double, std::uint32_t>> top_k_exhaustive(const TextIndex& index, const PreparedQuery& query,
                                                               std::size_t k) {
  return ranked_documents(index, query, k, [](std::uint32_t) { return true; });
}

// `admits` filters documents but leaves the weights alone: idf and any average length come from
// the prepared query. It must answer consistently for a slot, since the exhaustive fallback asks
// once per posting and so may ask about the same slot several times.
std::vector<std::pair<double, std::uint32_t>> top_k_masked(const TextIndex& index, const PreparedQuery& query,
                                                           std::size_t k,
                                                           absl::FunctionRef<bool(std::uint32_t)> admits) {
  if (k == 0 || query.terms.empty()) return {};
  if (auto pruned = pruned_documents(index, query, k, admits)) {
    fast_routes::taken(fast_routes::Route::PrunedTextTopK);
    return std::move(*pruned);
  }
  return ranked_documents(index, query, k, admits);
}

std::vector<std::pair<double, std::uint32_t>> top_k_masked_exhaustive(const TextIndex& index,
                                                                      const PreparedQuery& query, std::size_t k,
                                                                      absl::FunctionRef<bool(std::uint32_t)> admits) {
  // Needs no test for k = 0 or an empty query here, because ranked_documents returns an empty
  // result for both.
  return ranked_documents(index, query, k, admits);
}

}  // namespace tessel::text_index
