// libFuzzer target: any bytes as a fetched thread's JSON text, compacted
// under a budget and a per-item limit drawn from the first byte (small, so
// the harsher tiers run). It is refused with an "Invalid JSON: " text or
// gives a thread and an element store that are both JSON again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

#include "rivet/compact/thread_compaction.h"

using namespace tessel::rivet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint64_t max_bytes = 64 + std::uint64_t{data[0]} * 48;
  const std::uint64_t per_item = 16 + std::uint64_t{data[0]} % 16 * 64;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto result = compact_thread_json(text, std::string("{}"), max_bytes, per_item);
  if (const auto* error = std::get_if<std::string>(&result)) {
    if (!error->starts_with("Invalid JSON: ")) std::abort();
    return 0;
  }
  const auto& compacted = std::get<CompactedThread>(result);
  if (nlohmann::json::parse(compacted.thread_text, nullptr, false).is_discarded()) std::abort();
  if (!compacted.store_text || nlohmann::json::parse(*compacted.store_text, nullptr, false).is_discarded())
    std::abort();
  return 0;
}
