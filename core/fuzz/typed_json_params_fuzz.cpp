// libFuzzer target: any bytes as the JSON text of typed query parameters.
// Reading either refuses with a message or gives parameters; a refusal that
// names a value gives its "Query parameter $..." text. Whatever decodes is
// written back in the typed form, which must decode to equal values. Nesting
// is bounded, so no input exhausts the stack.
//
//   build/fuzz/core/fuzz/typed_json_params_fuzz -max_total_time=180 corpus/ core/fuzz/seeds/typed_json_params_fuzz
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "datatypes/typed_json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessel;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = decode_typed_params_text(text);
  if (auto* failure = std::get_if<ParamsTextError>(&decoded)) {
    if (failure->message.empty()) std::abort();
    if (failure->typed && !failure->message.starts_with("Query parameter $")) std::abort();
    return 0;
  }
  for (const auto& [name, value] : std::get<TypedParams>(decoded)) {
    auto back = decode_typed_json(value_to_json(value, JsonMarkers::On));
    const auto* v = std::get_if<Value>(&back);
    if (v == nullptr || !value_equals(*v, value)) std::abort();
    (void)value_to_json_text(value);
  }
  return 0;
}
