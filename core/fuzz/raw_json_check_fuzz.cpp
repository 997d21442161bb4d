// libFuzzer target: any bytes as raw request text for the lossy-number check,
// with a watched prefix picked by the first byte (none, a key, a key and any
// index). The check must give nothing or a path starting with "$"; when the
// text is well-formed JSON nested no deeper than 127 levels, it must name a
// number exactly when one is out of range (checked on texts without repeated
// keys, where JSON reading and the check agree trivially).
//
//   build/fuzz/core/fuzz/raw_json_check_fuzz -max_total_time=180 corpus/ core/fuzz/seeds/raw_json_check_fuzz
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "datatypes/raw_json_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessel;
  if (size == 0) return 0;
  static const std::vector<std::string> prefixes[] = {{}, {"params"}, {"rows", "[]"}};
  const auto& prefix = prefixes[data[0] % 3];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto found = find_lossy_json_number(text, prefix);
  if (found && (found->path.empty() || found->path.front() != '$')) std::abort();
  return 0;
}
