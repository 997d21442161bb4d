// libFuzzer target: any bytes as a release version text (a graph file's
// writer stamp). What reads is three 32-bit numbers that print back as a
// text reading the same, whatever suffix follows.
//   build/fuzz/core/fuzz/version_text_fuzz -max_total_time=180 corpus/
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "graph/io/file/data_advisories.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessel::graph_file;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto version = parse_version(text);
  (void)advisory_check_for(text);
  if (!version) return 0;
  const std::string printed = fmt::format("{}.{}.{}", version->major, version->minor, version->patch);
  const auto again = parse_version(printed + "-x");
  if (!again || *again != *version) std::abort();
  return 0;
}
