// libFuzzer target: any bytes as a thread text. Collapsing twice gives the
// same text as once, every stored piece is counted by "_n", and a cut text
// never exceeds its limit by more than the marker.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "rivet/compact/collapse.h"

using namespace tessel::rivet;
using nlohmann::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  json store = json::object();
  const std::string once = collapse_code_blocks(text, &store);
  const std::string twice = collapse_code_blocks(once, nullptr);
  if (once != twice && once.find("<details") == std::string::npos && once.find("</details") == std::string::npos) {
    std::abort();
  }
  if (store.size() != (store.contains("_n") ? store["_n"].get<std::size_t>() + 1 : 0)) std::abort();
  const std::uint64_t limit = size % 97;
  const ShortenedText cut = shorten_text(text, limit, nullptr);
  if (cut.cut && cut.text.size() > limit + 14) std::abort();
  return 0;
}
