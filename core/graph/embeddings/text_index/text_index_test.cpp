/*
 * Runs the analyzer and the index on small hand-checked texts, then compares fast paths with
 * slower ones that must give the same answer. Pruned search is held against exhaustive scoring, a
 * batch merge against single upserts and a fresh build, and an in-place replacement against a
 * removal followed by an insert. self_check runs after most changes, so a broken table is reported
 * before wrong scores are. The random tests seed their generators with constants, and each draw
 * depends on the ones before it, so adding or moving a draw changes every later case.
 */
#include "graph/embeddings/text_index/text_index.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "graph/embeddings/text_index/analyzer.h"
#include "graph/embeddings/text_index/masked_top_k.h"

namespace tessel::text_index {
namespace {

using Terms = std::vector<std::string>;

TEST(Analyzer, CutsAndLowersTokens) {
  struct Case {
    std::string text;
    Terms terms;
  };
  const std::vector<Case> cases = {
      {"Hello, World!", {"hello", "world"}},
      {"e-mail don't snake_case", {"e", "mail", "don", "t", "snake", "case"}},
      {"3D Straße", {"3d", "straße"}},
      {"ΟΔΟΣ", {"οδοσ"}},                     // no final-sigma rule
      {"İstanbul", {"i\xCC\x87stanbul"}},     // one term: the combining dot does not split it
      {"cafe\xCC\x81 bar", {"cafe", "bar"}},  // a combining accent ends the token
      {"x\xC2\xB2 \xE2\x85\xA0 \xC2\xBD", {"x\xC2\xB2", "\xE2\x85\xB0", "\xC2\xBD"}},  // No joins, Nl lowered
      {"", {}},
      {"?!, -- '", {}},
      {"ab\xFF"
       "cd",
       {"ab", "cd"}},  // ill-formed UTF-8 separates
  };
  // The input text is appended to the failure message because all cases share this one
  // expectation.
  for (const Case& c : cases) EXPECT_EQ(tokenize(c.text), c.terms) << c.text;
}

// A token that needs no lowering is returned without a copy, which the pointer comparison proves:
// two spaces put it at offset 2. Its end is the byte offset just past it, 2 + 7 = 9, where the
// next call would resume.
TEST(Analyzer, LowercaseTokenIsAViewIntoTheText) {
  std::string scratch;
  const std::string text = "  already lower";
  auto token = analyze_next_token(text, 0, scratch);
  ASSERT_TRUE(token);
  EXPECT_EQ(token->term, "already");
  EXPECT_EQ(token->term.data(), text.data() + 2);
  EXPECT_EQ(token->end, 9u);
}

// Documents go in one at a time in the order given, so unseen terms take ids in order of first
// appearance; several tests rely on that. The check is an EXPECT, so a failing index is still
// returned and the caller goes on.
TextIndex index_of(const std::vector<std::pair<std::uint32_t, std::string>>& docs) {
  TextIndex index;
  for (const auto& [slot, text] : docs) upsert_document(index, slot, text);
  EXPECT_EQ(self_check(index), std::nullopt);
  return index;
}

TEST(TextIndex, ScoresWithBm25) {
  TextIndex index = index_of({{0, "a b"}, {1, "a"}});
  const PreparedQuery q = prepare_query(index, "b");
  // Worked through: N = 2 and one document holds "b", so idf = ln(1 + 1.5 / 1.5) = ln 2. The
  // average length is 3 / 2 = 1.5 and this document has length 2, so the tf part is 2.2 / (1 + 1.2
  // * (0.25 + 0.75 * 2 / 1.5)) = 2.2 / 2.5 = 0.88, and 0.6931 * 0.88 = 0.60997.
  EXPECT_DOUBLE_EQ(score_document(index, 0, q), 0.6099695188927519);
  EXPECT_EQ(score_document(index, 1, q), 0.0);
  EXPECT_EQ(score_document(index, 7, q), 0.0);  // not a document
  const auto hits = top_k(index, q, 10);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].second, 0u);
}

TEST(TextIndex, EmptyDocumentCountsButIsNeverRetrieved) {
  TextIndex index = index_of({{0, "a b"}, {1, "a"}, {2, "?!"}});
  EXPECT_EQ(index.document_count(), 3u);
  EXPECT_EQ(index.total_len, 3u);
  const auto hits = top_k(index, prepare_query(index, "a b"), 10);
  ASSERT_EQ(hits.size(), 2u);
  for (const auto& [score, slot] : hits) EXPECT_NE(slot, 2u);
}

TEST(TextIndex, QueryTermsAreUniqueAndUnknownOnesDropped) {
  TextIndex index = index_of({{0, "a b"}, {1, "a"}});
  // The three words lower to one term; counting it three times would triple its weight in the
  // score.
  EXPECT_EQ(prepare_query(index, "b B b").terms.size(), 1u);
  const PreparedQuery none = prepare_query(index, "zzz");
  EXPECT_TRUE(none.terms.empty());
  EXPECT_TRUE(top_k(index, none, 5).empty());
  EXPECT_TRUE(top_k(index, prepare_query(index, "a"), 0).empty());
  // With no documents the average length would be 0 / 0; a NaN score would fail this comparison,
  // as NaN equals nothing.
  EXPECT_EQ(score_document(TextIndex{}, 0, prepare_query(TextIndex{}, "a")), 0.0);
}

// The slots are inserted as 9, 3, 5, so the ascending answer cannot come from insertion order. The
// three texts have equal length and tf, so their scores are identical and only the slot decides.
TEST(TextIndex, TiesComeBackInAscendingSlotOrderAndKBoundsTheAnswer) {
  TextIndex index = index_of({{9, "x y"}, {3, "x y"}, {5, "x y"}, {1, "z"}});
  const auto all = top_k(index, prepare_query(index, "x"), 10);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].second, 3u);
  EXPECT_EQ(all[1].second, 5u);
  EXPECT_EQ(all[2].second, 9u);
  const auto two = top_k(index, prepare_query(index, "x"), 2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1].second, 5u);
}

TEST(TextIndex, RemovalFreesTermsAndUpsertReplaces) {
  TextIndex index = index_of({{0, "alpha beta"}, {1, "alpha"}});
  const std::uint32_t beta = index.dictionary.at("beta");
  EXPECT_TRUE(remove_document(index, 0));
  EXPECT_FALSE(remove_document(index, 0));
  // Slot 0 held the only "beta", so its removal releases the term, while "alpha" lives on through
  // slot 1.
  EXPECT_FALSE(index.dictionary.contains("beta"));
  upsert_document(index, 2, "gamma");
  EXPECT_EQ(index.dictionary.at("gamma"), beta);  // the freed id is taken again
  upsert_document(index, 2, "alpha alpha");
  // Repeating the same upsert must replace, not add: two documents remain, with lengths 1 and 2,
  // hence two "alpha" postings and a total length of 3.
  upsert_document(index, 2, "alpha alpha");
  EXPECT_EQ(index.document_count(), 2u);
  EXPECT_EQ(index.postings[index.dictionary.at("alpha")].size(), 2u);
  EXPECT_EQ(index.total_len, 3u);
  EXPECT_EQ(self_check(index), std::nullopt);
}

// The expected messages contain literal ids: "a" is term 0 and "b" is term 1, from the order in
// which index_of met them. Some edits break several invariants at once, so the cases also pin the
// order of the checks. Setting doc 1's length to 5, for instance, also makes the lengths sum to 7
// against a total_len of 3, yet the document is reported first.
TEST(TextIndex, SelfCheckNamesTheFirstBrokenInvariant) {
  const TextIndex base = index_of({{0, "a b"}, {1, "a"}});
  const std::uint32_t a = base.dictionary.at("a");
  struct Case {
    const char* expected;
    void (*breaks)(TextIndex&, std::uint32_t);
  };
  const std::vector<Case> cases = {
      {"doc 1 term 0: forward tf 1 != posting tf 4", [](TextIndex& ix, std::uint32_t t) { ix.postings[t][1].tf = 4; }},
      {"total_len 9 != Σ doc lengths 3", [](TextIndex& ix, std::uint32_t) { ix.total_len = 9; }},
      {"doc 1 length 5 != Σtf 1", [](TextIndex& ix, std::uint32_t) { ix.docs.at(1).length = 5; }},
      {"freed term id 7 lies beyond the term tables", [](TextIndex& ix, std::uint32_t) { ix.free_ids.push_back(7); }},
      {"id space leak: 1 live + 0 free != 2 slots",
       [](TextIndex& ix, std::uint32_t) {
         // Takes "b" out of the dictionary, names, postings and its document, and lowers the total
         // from 3 to 2 to match, but does not push id 1 onto free_ids. That id is then neither
         // named nor freed.
         ix.dictionary.erase("b");
         ix.names[1].reset();
         ix.postings[1].clear();
         ix.docs.at(0) = DocumentEntry{{TermFrequency{0, 1}}, 1};
         ix.total_len = 2;
       }},
      {"term 0 block 0 does not bound the posting for slot 0",
       [](TextIndex& ix, std::uint32_t t) { ix.blocks[t][0].min_length = 3; }},
      {"doc 1 length 1 but the length table says 2", [](TextIndex& ix, std::uint32_t) { ix.lengths[1] = 2; }},
  };
  for (const Case& c : cases) {
    TextIndex broken = base;
    c.breaks(broken, a);
    auto message = self_check(broken);
    // Must be an ASSERT, since the next line dereferences the optional.
    ASSERT_TRUE(message) << c.expected;
    EXPECT_EQ(*message, c.expected);
  }
}

// A random corpus whose terms have Zipf-like frequencies: a few terms in
// almost every document, many rare ones. Runs of short documents alternate
// with runs of long ones, so that neighbouring blocks bound differently.
TextIndex random_corpus(std::mt19937& rng, std::uint32_t documents, std::uint32_t vocabulary, std::uint32_t words) {
  TextIndex index;
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::uniform_int_distribution<std::uint32_t> gap(1, 3);
  std::uniform_int_distribution<std::uint32_t> run(20, 300);
  std::uint32_t slot = 0;
  std::uint32_t run_left = 0;
  std::uint32_t longest = words;
  for (std::uint32_t d = 0; d < documents; ++d) {
    // The counter starts at 0, so the first document opens a run. The decrement that wraps below
    // zero does no harm, because the counter is assigned again at once.
    if (run_left-- == 0) {
      run_left = run(rng);
      // The factor is 1 or 7, by the parity of d / 7 where the run starts. With words = 4, a run
      // starting at d = 20 has at most 4 words a document (20 / 7 = 2, even), and one starting at
      // d = 21 has up to 28.
      longest = words * (1 + (d / 7) % 2 * 6);
    }
    std::uniform_int_distribution<std::uint32_t> length(longest / 2 + 1, longest);
    std::string text;
    // The length is drawn once, in the loop's initializer. Multiplying three uniform draws pulls
    // the ids towards 0, which makes t0 and its neighbours common and high ids rare.
    for (std::uint32_t n = length(rng), i = 0; i < n; ++i)
      text += "t" + std::to_string(static_cast<std::uint32_t>(vocabulary * u(rng) * u(rng) * u(rng))) + " ";
    upsert_document(index, slot, text);
    // Gaps of 1 to 3 leave slots without a document, so slot numbers and document counts drift
    // apart.
    slot += gap(rng);
  }
  return index;
}

// The pruned answer must be the exhaustive one, pair for pair: the same
// scores, bit for bit, in the same order.
void expect_same_top_k(const TextIndex& index, const std::string& query, std::size_t k) {
  const PreparedQuery q = prepare_query(index, query);
  EXPECT_EQ(top_k(index, q, k), top_k_exhaustive(index, q, k)) << "'" << query << "' k=" << k;
  // Hides slots 1, 4, 7 and so on, a third of them, so the masked search must pass over matching
  // documents that it may not return.
  auto odd = [](std::uint32_t slot) { return slot % 3 != 1; };
  EXPECT_EQ(top_k_masked(index, q, k, odd), top_k_masked_exhaustive(index, q, k, odd)) << "'" << query << "' k=" << k;
}

TEST(TextIndex, PrunedTopKIsTheExhaustiveOneOnRandomCorpora) {
  std::mt19937 rng(11);
  for (std::uint32_t round = 0; round < 6; ++round) {
    TextIndex index = random_corpus(rng, 300 + 700 * round, 40 + 30 * round, 4 + round);
    // Bounds loosened by removals and replacements still bound.
    std::uniform_int_distribution<std::uint32_t> pick(0, 3000);
    // Picks range over 0 to 3000 whatever the corpus size, so some removals find no document and
    // some upserts fill gaps or land beyond the last slot.
    for (int i = 0; i < 150; ++i) {
      if (i % 2 == 0)
        remove_document(index, pick(rng));
      else
        upsert_document(index, pick(rng), "t0 t0 t1 t" + std::to_string(pick(rng) % 50));
    }
    ASSERT_EQ(self_check(index), std::nullopt);
    // Draws reach past the corpus vocabulary (up to t60 in the first round, where no text goes
    // above t49), so some query words are unknown and get dropped.
    std::uniform_int_distribution<std::uint32_t> term(0, 60 + 30 * round);
    for (int q = 0; q < 40; ++q) {
      std::string query;
      for (int w = 0, n = 1 + q % 4; w < n; ++w) query += "t" + std::to_string(term(rng)) + " ";
      if (q % 5 == 0) query += query;  // repeated terms
      for (std::size_t k : {1u, 10u, 100000u}) expect_same_top_k(index, query, k);
    }
    expect_same_top_k(index, "t0", 10);  // a term in nearly every document
    expect_same_top_k(index, "t0 t1 t2", 3);
    expect_same_top_k(index, "", 10);
    // Runs the comparison again with tight bounds, after the loosened ones above.
    rebuild_posting_blocks(index);
    ASSERT_EQ(self_check(index), std::nullopt);
    expect_same_top_k(index, "t0 t3", 10);
  }
}

// An index by term text and slot: what a reader can tell apart, whatever
// the term ids.
struct Contents {
  std::map<std::string, std::vector<Posting>> postings;
  std::map<std::uint32_t, std::uint32_t> lengths;
  std::uint64_t total_len = 0;
  friend bool operator==(const Contents&, const Contents&) = default;
};

// Swaps ids for term texts, since two indexes with the same documents may number their terms
// differently. Blocks are left out because their bounds may be looser in an index that has seen
// removals. Posting lists are copied in stored order, so a misordered list shows up as a
// difference.
Contents contents_of(const TextIndex& index) {
  Contents out;
  for (const auto& [text, id] : index.dictionary) out.postings[text] = index.postings[id];
  for (const auto& [slot, doc] : index.docs) out.lengths[slot] = doc.length;
  out.total_len = index.total_len;
  return out;
}

TEST(TextIndex, ABatchOfChangesLeavesWhatABuildOfTheNewTextsMakes) {
  std::mt19937 rng(5);
  std::uniform_int_distribution<std::uint32_t> slot_of(0, 1999);
  std::uniform_int_distribution<std::uint32_t> word(0, 400);
  auto text_of = [&](std::uint32_t words) {
    std::string text;
    // Small ids are common: long lists of many blocks, and rare terms that
    // come and go.
    for (std::uint32_t i = 0; i < words; ++i) text += "t" + std::to_string(word(rng) % (1 + word(rng))) + " ";
    return text;
  };
  std::map<std::uint32_t, std::string> texts;
  TextIndex merged;
  // Only slots 0 to 1499 are filled, while batches draw from 0 to 1999, so a change can also add a
  // new document or delete one that never existed.
  for (std::uint32_t slot = 0; slot < 1500; ++slot) {
    texts[slot] = text_of(3 + slot % 9);
    upsert_document(merged, slot, texts[slot]);
  }
  TextIndex one_by_one = merged;
  for (int round = 0; round < 30; ++round) {
    std::vector<DocumentChange> batch;
    std::set<std::uint32_t> picked;
    // Every third round changes only 3 slots; the others change 40 to 120, for example 60 in round
    // 1 and 120 in round 4.
    const std::uint32_t size = round % 3 == 0 ? 3 : 40 + 20 * (round % 5);
    while (picked.size() < size) picked.insert(slot_of(rng));
    for (std::uint32_t slot : picked) {
      std::optional<std::string> text;
      switch (rng() % 5) {
        case 0: break;                                                               // the document goes
        case 1: text = texts.contains(slot) ? texts[slot] + " t0 t1" : "t0"; break;  // terms join, tfs grow
        case 2: text = ""; break;                                                    // a document without terms
        default: text = text_of(1 + rng() % 12);
      }
      // `texts` is the plain model of what the index should hold; it must follow every change,
      // because the reference index is built from it.
      if (text)
        texts[slot] = *text;
      else
        texts.erase(slot);
      batch.push_back(DocumentChange{slot, text});
    }
    // The set yields slots in ascending order, so the shuffle is what shows that a batch may
    // arrive in any order. The set also keeps each slot unique, as merge_documents requires.
    std::shuffle(batch.begin(), batch.end(), rng);
    for (const DocumentChange& c : batch) {
      if (c.text)
        upsert_document(one_by_one, c.slot, *c.text);
      else
        remove_document(one_by_one, c.slot);
    }
    merge_documents(merged, batch);
    ASSERT_EQ(self_check(merged), std::nullopt) << "round " << round;
    ASSERT_EQ(self_check(one_by_one), std::nullopt) << "round " << round;
    TextIndex built;
    for (const auto& [slot, text] : texts) upsert_document(built, slot, text);
    ASSERT_EQ(contents_of(merged), contents_of(built)) << "round " << round;
    ASSERT_EQ(contents_of(one_by_one), contents_of(built)) << "round " << round;
    for (const std::string query : {"t0", "t1 t2", "t3 t40 t7", "t0 t0 t150"}) {
      // Scores are compared exactly although the term ids may differ. That works because a
      // prepared query keeps its terms in first occurrence order, so the sums do not depend on
      // ids.
      const auto best = top_k(built, prepare_query(built, query), 10);
      EXPECT_EQ(top_k(merged, prepare_query(merged, query), 10), best) << query;
      EXPECT_EQ(top_k(one_by_one, prepare_query(one_by_one, query), 10), best) << query;
      expect_same_top_k(merged, query, 10);
    }
  }
}

// Compares the tables by raw id, not by text, so even the order in which ids are freed and taken
// must match. Example: with id 3 already free, giving slot 1 the text "one two three" frees "solo"
// (id 2); "one" then takes 2, "two" takes 3, and "three" needs a new id.
TEST(TextIndex, ReplacingADocumentTakesTheTermIdsOfTakingItOutAndAddingItAgain) {
  struct Case {
    std::string name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"same text", "common shared solo"},
      {"a term gained", "common shared solo fresh"},
      {"a term lost", "common solo"},
      {"tf changed", "common common shared solo"},
      {"the lone term lost", "common shared"},
      {"every term new", "one two three"},
      {"empty", ""},
  };
  // Slot 0 shares every term; slot 1 holds "solo" alone, so taking it out
  // frees that id first.
  for (std::uint32_t slot : {0u, 1u}) {
    for (const Case& c : cases) {
      TextIndex replaced = index_of({{0, "common shared"}, {1, "common shared solo"}, {2, "shared other"}});
      remove_document(replaced, 2);  // a freed id to take again
      // Copied after the removal, so both indexes start with the same free id.
      TextIndex readded = replaced;
      upsert_document(replaced, slot, c.text);
      remove_document(readded, slot);
      upsert_document(readded, slot, c.text);
      const std::string name = c.name + " at slot " + std::to_string(slot);
      EXPECT_EQ(self_check(replaced), std::nullopt) << name;
      EXPECT_EQ(replaced.names, readded.names) << name;
      EXPECT_EQ(replaced.postings, readded.postings) << name;
      EXPECT_EQ(replaced.free_ids, readded.free_ids) << name;
      EXPECT_EQ(replaced.docs, readded.docs) << name;
    }
  }
}

TEST(TextIndex, PrunedTopKKeepsTheLowestSlotsAmongTies) {
  // Every document the same: every score ties, the answer is the first k
  // slots; a term in every document next to one in a few.
  TextIndex index;
  for (std::uint32_t slot = 0; slot < 5000; ++slot)
    upsert_document(index, slot * 2 + 1, slot % 500 == 7 ? "common rare" : "common filler");
  // The largest k exceeds the 5000 documents, so the answer is every match. In the query with
  // "rare", ten documents outscore the rest, and ties remain within each group.
  for (std::size_t k : {1u, 10u, 64u, 65u, 6000u}) {
    expect_same_top_k(index, "common", k);
    expect_same_top_k(index, "rare common", k);
  }
  const auto first = top_k(index, prepare_query(index, "common"), 3);
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0].second, 1u);
  EXPECT_EQ(first[2].second, 5u);
}

TEST(TextIndex, PostingsOutOfSlotOrderAreScoredWithoutBounds) {
  TextIndex index = index_of({{0, "a b"}, {1, "a"}, {2, "a a"}});
  std::vector<Posting>& list = index.postings[index.dictionary.at("a")];
  // Turns slot order 0, 1, 2 into 2, 1, 0 while each posting stays correct. self_check is not
  // called until the merge has restored the order, as it requires ascending lists.
  std::swap(list[0], list[2]);
  rebuild_posting_blocks(index);
  EXPECT_TRUE(index.blocks[index.dictionary.at("a")].empty());
  expect_same_top_k(index, "a b", 1);
  // A batch writes such a list again in order.
  merge_documents(index, {DocumentChange{1, "a a a"}, DocumentChange{3, "a"}});
  EXPECT_EQ(self_check(index), std::nullopt);
  expect_same_top_k(index, "a b", 2);
}

}  // namespace
}  // namespace tessel::text_index
