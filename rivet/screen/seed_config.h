// The relevance keywords and technology stack of a screen: the word splitter
// shared with the keyword matching, and their derivation from the seed
// repository's topics, description and language statistics.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tessel::rivet::screen {

struct SeedConfig {
  std::vector<std::string> keywords;  // at most 14, lower case, in order taken
  std::vector<std::string> stack;     // at most 2, most bytes of code first
};

// The distinct lower-case words of a text, in order of first appearance: the
// text lower-cased and cut at every character that is neither a letter nor a
// number.
std::vector<std::string> word_set(std::string_view text);

// Two requests ("repos/{}", then "repos/{}/languages"); never fails: a failed
// first request gives two empty lists, a failed second an empty stack.
SeedConfig derive_seed_config(std::string_view full_name);

}  // namespace tessel::rivet::screen
