// The shell's completeness rule and bracket-and-quote scan, and Tab
// completion, on arbitrary bytes: no crash, and the rules agree with each
// other.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cli/shell/input_helper.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool balanced = tessel::cli::input_is_balanced(text);
  const bool complete = tessel::cli::input_is_complete(text);
  const std::string_view trimmed = tessel::cli::trim_unicode(text);
  if (trimmed.size() > text.size()) std::abort();
  // A statement (not a dot command) completes only when balanced.
  if (complete && !trimmed.empty() && trimmed.front() != '.' && !balanced) std::abort();
  const std::vector<std::string> vocabulary = {"Person", "Place", "KNOWS"};
  const auto completion = tessel::cli::complete_shell_word(vocabulary, text, size / 2);
  if (completion.start > size / 2) std::abort();
  for (const auto& candidate : completion.candidates) {
    if (candidate.compare(0, size / 2 - completion.start, text.substr(completion.start, size / 2 - completion.start)) !=
        0) {
      std::abort();
    }
  }
  return 0;
}
