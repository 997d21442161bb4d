// libFuzzer target: any bytes as a compressed array file (".bin.zst") and as a
// raw one. Loading either maps the expanded copy with at most the expected
// length's bytes, or refuses; a stream that expands past its bound is refused
// before more than the bound reaches the disk. Each input gets its own
// private scratch directory, removed afterwards.
//
// The first byte is the expected element count (0 to 255, eight-byte
// elements); the rest is the file.
//
//   build/fuzz/core/fuzz/array_file_fuzz -max_total_time=180 corpus/ core/fuzz/seeds/array_file_fuzz
#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "graph/storage/mapped/array_files.h"
#include "graph/storage/mapped/scratch_dir.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessel;
  using namespace tessel::storage;
  if (size == 0) return 0;
  const std::uint64_t n = data[0];
  auto dir = ScratchDir::create("tessel_array_fuzz_");
  if (!dir.ok()) std::abort();
  for (const char* name : {"a.bin.zst", "b.bin"}) {
    auto f = platform::File::open(dir->file(name), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!f.ok() || !platform::file_system().write_all(f->fd(), data + 1, size - 1).ok()) std::abort();
  }
  auto loaded = load_array_file<std::uint64_t>(dir->file("a"), n, dir->file("x"));
  if (loaded.ok()) {
    if (loaded->len() != (n == 0 ? 0 : n)) std::abort();
    std::uint64_t sum = 0;
    for (std::uint64_t v : loaded->view()) sum += v;
    (void)sum;
  }
  auto sized = load_array_file_sized<std::uint64_t>(dir->file("a"), dir->file("y"), 1 << 16);
  if (sized.ok() && sized->len() * sizeof(std::uint64_t) > (1 << 16)) std::abort();
  auto raw = load_array_file<std::uint64_t>(dir->file("b"), n, dir->file("z"));
  if (raw.ok() && n > 0 && raw->len() != n) std::abort();
  (void)load_optional_array_file<std::uint32_t>(dir->file("b"));
  return 0;
}
