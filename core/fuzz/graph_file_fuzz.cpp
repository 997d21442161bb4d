// libFuzzer target: any bytes, read as a graph file (the bytes of
// from_bytes), must load or fail with an error, never crash, hang or exhaust
// memory or the stack. A graph that loads is written again and read back, so
// the writer is exercised on whatever the reader accepted.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "graph/io/file/graph_file_io.h"
#include "graph/io/file/load_estimate.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessel::graph_file;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // A ceiling keeps the estimate honest about what a crafted head asks for.
  LoadOptions options;
  options.max_load_bytes = std::uint64_t{256} << 20;
  auto loaded = load_graph_bytes(bytes, options);
  if (!loaded.ok()) {
    (void)loaded.error().to_string();
    return 0;
  }
  auto again = graph_to_bytes(loaded->graph);
  if (again.ok()) (void)load_graph_bytes(*again, options);
  return 0;
}
