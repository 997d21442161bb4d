// libFuzzer target: any bytes as an export manifest. It reads or is refused
// with one of the two fixed prefixes; a manifest that reads writes back to a
// text that reads to the same manifest.
//
//   build/fuzz/core/fuzz/export_manifest_fuzz -max_total_time=180 corpus/ core/fuzz/seeds/export_manifest_fuzz
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "graph/io/export/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessel::exports;
  auto read = read_export_manifest(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!read.ok()) {
    if (!read.message().starts_with("Invalid export manifest") &&
        !read.message().starts_with("Unsupported export manifest format"))
      std::abort();
    return 0;
  }
  auto again = read_export_manifest(export_manifest_to_json(*read));
  if (!again.ok() || !(*again == *read)) std::abort();
  return 0;
}
