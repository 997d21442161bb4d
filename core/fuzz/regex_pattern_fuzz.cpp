// libFuzzer target: any bytes as a regular-expression pattern and a subject
// text (split at the first NUL byte; without one the bytes are both). The
// pattern compiles or is refused with the engine's message, and a compiled
// pattern matches (searched and as the whole text, through both caches)
// or fails with a resource-limit error, never crashing or hanging.
//
//   build/fuzz/core/fuzz/regex_pattern_fuzz -max_total_time=180 corpus/ core/fuzz/seeds/regex_pattern_fuzz
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "graph/languages/cypher/planner/regex_cache.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessel::cypher::exec;
  if (size > 2048) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = bytes.find('\0');
  const std::string_view pattern = nul == std::string_view::npos ? bytes : bytes.substr(0, nul);
  const std::string_view subject = nul == std::string_view::npos ? bytes : bytes.substr(nul + 1);

  auto direct = compile_regex_uncached(pattern);
  auto shared = compile_regex_shared(pattern);
  if (direct.ok() != shared.ok()) std::abort();
  if (direct.ok()) {
    auto a = regex_search(**direct, subject);
    auto b = regex_search(**shared, subject);
    if (a.ok() && b.ok() && *a != *b) std::abort();
    if (!shared_regex_cache_holds(pattern)) std::abort();
  } else {
    (void)direct.error().to_string();
  }
  // The =~ form wraps the pattern; it compiles or fails on its own.
  auto full = regex_full_match(pattern, subject);
  if (!full.ok()) (void)full.error().to_string();
  auto again = regex_full_match(pattern, subject);
  if (full.ok() && again.ok() && *full != *again) std::abort();
  return 0;
}
