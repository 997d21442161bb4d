// The manifest parser on arbitrary YAML text: a manifest or one error,
// never a crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "rivet/server/manifest/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)tessel::rivet::parse_manifest_text("m.yaml", text);
  return 0;
}
