// libFuzzer target: any bytes as an export manifest (first byte even) or as
// a typed JSON value of an exported tree or RDF literal (odd). A manifest
// reads or is refused with one of its two messages; what reads writes back
// to a text that reads as the same manifest. A typed value never fails to
// read, and what it reads as writes to a text that reads back to the same
// text.
//
//   build/fuzz/core/fuzz/export_manifest_fuzz -max_total_time=180 corpus/ core/fuzz/seeds/export_manifest
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "graph/io/export/manifest.h"
#include "graph/io/export/typed_json.h"

namespace {

using namespace tessel;

void read_manifest_text(std::string_view text) {
  auto manifest = exports::read_export_manifest(text);
  if (!manifest.ok()) {
    const auto& message = manifest.message();
    if (!message.starts_with("Invalid export manifest: ") && !message.starts_with("Unsupported export manifest format"))
      std::abort();
    return;
  }
  auto back = exports::read_export_manifest(exports::export_manifest_to_json(manifest.value()));
  if (!back.ok() || !(back.value() == manifest.value())) std::abort();
}

void read_typed_value(std::string_view text) {
  auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded()) return;
  const Value value = exports::value_from_typed_json(json);
  const std::string written = exports::value_to_typed_json_text(value);
  const Value back = exports::value_from_typed_json(nlohmann::json::parse(written));
  if (exports::value_to_typed_json_text(back) != written) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    read_manifest_text(text);
  } else {
    read_typed_value(text);
  }
  return 0;
}
