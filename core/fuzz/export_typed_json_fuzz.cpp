// libFuzzer target: any bytes as the typed JSON of an exported value. Any
// JSON document reads as some value (malformed markers as plain maps); the
// value's typed text reads back to a value with the same typed text.
//
//   build/fuzz/core/fuzz/export_typed_json_fuzz -max_total_time=180 corpus/ core/fuzz/seeds/export_typed_json_fuzz
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "graph/io/export/typed_json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessel::exports;
  if (size > 65536) return 0;
  auto json = nlohmann::json::parse(data, data + size, nullptr, false);
  if (json.is_discarded()) return 0;
  const tessel::Value value = value_from_typed_json(json);
  const std::string text = value_to_typed_json_text(value);
  auto back = nlohmann::json::parse(text, nullptr, false);
  if (back.is_discarded() || value_to_typed_json_text(value_from_typed_json(back)) != text) std::abort();
  return 0;
}
