// Globs and ignore rules: the input's first line is the pattern, the rest a
// path to match. Compiling and matching never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rivet/server/source/glob.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size > 512 ? 512 : size);
  const std::size_t nl = text.find('\n');
  const std::string_view pattern = text.substr(0, nl);
  const std::string_view path = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  if (auto glob = tessel::rivet::Glob::compile(pattern); glob.ok()) (void)glob->matches(path);
  tessel::rivet::IgnoreRules rules;
  rules.add_line(pattern);
  (void)rules.decide(path, false);
  return 0;
}
