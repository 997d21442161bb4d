/*
 * Derives default keywords and a language stack for a repo from GitHub's own data about it. Topics
 * and the description are split into words by word_set and filtered by take_words, while the stack
 * comes from a second request for language sizes. A failed request doesn't raise an error; the
 * config is returned with whatever was gathered up to then.
 */
#include "rivet/screen/seed_config.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <utility>

#include "datatypes/unicode_chars.h"
#include "rivet/github/github_client.h"

namespace tessel::rivet::screen {

namespace {

using nlohmann::json;

// Entries must be single lower-case words, because they are compared with word_set's output.
// Adjust the array size with the list: a surplus slot would hold an empty string.
constexpr std::array<std::string_view, 45> kSeedStopWords = {
    "a",           "an",      "the",     "and",         "or",   "of",    "to",     "in",        "on",
    "for",         "with",    "is",      "it",          "its",  "via",   "using",  "used",      "based",
    "written",     "powered", "support", "library",     "lib",  "tool",  "tools",  "framework", "simple",
    "lightweight", "fast",    "high",    "performance", "easy", "small", "modern", "minimal",   "your",
    "you",         "this",    "that",    "from",        "by",   "as",    "at",     "be",        "are"};

constexpr std::size_t kMaxKeywords = 14;
constexpr std::size_t kMaxStack = 2;

// The minimum counts UTF-8 bytes, not characters. With a minimum of 4, "A fast graph-based RAG"
// adds just "graph": "a" and "rag" are too short, "fast" and "based" are stop words.
void take_words(std::string_view text, std::size_t min_bytes, std::vector<std::string>& keywords) {
  for (std::string& word : word_set(text)) {
    if (word.size() < min_bytes) continue;
    if (std::find(kSeedStopWords.begin(), kSeedStopWords.end(), word) != kSeedStopWords.end()) continue;
    if (std::find(keywords.begin(), keywords.end(), word) != keywords.end()) continue;
    keywords.push_back(std::move(word));
  }
}

}  // namespace

// Distinct words in order of first appearance: "Knowledge-Graph graph" gives "knowledge" and
// "graph". Walking code points keeps multi-byte letters whole.
std::vector<std::string> word_set(std::string_view text) {
  const std::string lower = cypher::exec::to_lower_full(text);
  std::vector<std::string> words;
  std::string current;
  auto flush = [&] {
    if (!current.empty() && std::find(words.begin(), words.end(), current) == words.end()) {
      words.push_back(current);
    }
    current.clear();
  };
  for (char32_t c : cypher::exec::utf8_chars(lower)) {
    if (cypher::exec::is_alphanumeric(c)) {
      cypher::exec::append_utf8(current, c);
    } else {
      flush();
    }
  }
  // Stores a word that runs to the end of the text, with no separator after it.
  flush();
  return words;
}

SeedConfig derive_seed_config(std::string_view full_name) {
  SeedConfig config;
  auto repo = github_get_json(fmt::format("repos/{}", full_name));
  if (!repo.ok()) return config;
  if (repo->is_object()) {
    if (const auto topics = repo->find("topics"); topics != repo->end() && topics->is_array()) {
      for (const auto& topic : *topics) {
        if (topic.is_string()) take_words(topic.get_ref<const std::string&>(), 3, config.keywords);
      }
    }
    if (const auto description = repo->find("description"); description != repo->end() && description->is_string()) {
      take_words(description->get_ref<const std::string&>(), 4, config.keywords);
    }
    // Topics were added first, so the cut falls on description words before topic words: 10 from
    // topics and 6 from the description lose the last 2.
    if (config.keywords.size() > kMaxKeywords) config.keywords.resize(kMaxKeywords);
  }
  auto languages = github_get_json(fmt::format("repos/{}/languages", full_name));
  if (!languages.ok() || !languages->is_object()) return config;
  // nlohmann's object keeps its keys in byte order, the walk order wanted.
  std::vector<std::pair<std::string, std::uint64_t>> counts;
  for (const auto& [name, bytes] : languages->items()) {
    if (bytes.is_number_unsigned()) counts.emplace_back(name, bytes.get<std::uint64_t>());
  }
  // Largest first; the stable sort leaves equal sizes in name order, so the choice is repeatable.
  std::stable_sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  for (std::size_t i = 0; i < counts.size() && i < kMaxStack; ++i) config.stack.push_back(counts[i].first);
  return config;
}

}  // namespace tessel::rivet::screen
