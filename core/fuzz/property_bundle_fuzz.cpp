// libFuzzer target: any bytes as the four member files of a property index
// bundle. The input is cut into meta, keys, offsets and ids at positions
// read from its first three bytes; the bundle is opened as a v2 bundle of
// Person.name (the meta's own identity when it decodes) and as a legacy
// bundle. An opened bundle must answer lookups for every key it holds, and
// its keys must run in order.
//
//   build/fuzz/core/fuzz/property_bundle_fuzz -max_total_time=180 corpus/
#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "graph/storage/disk/property_index_bundle.h"

namespace {

using namespace tessel;

void put(const std::string& path, std::string_view bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0)
    std::abort();
}

void check(const Result<disk::OpenedBundle>& opened) {
  if (!opened.ok() || !*opened) return;
  const disk::PropertyIndexV2& b = ***opened;
  for (std::uint64_t i = 0; i < b.count(); ++i) {
    const std::string_view key = b.key_at(i);
    if (i > 0 && b.key_at(i - 1) > key) std::abort();
    const auto hits = b.lookup_equal(key);
    if (hits.empty()) std::abort();
    if (b.lookup_prefix(key, 1).empty()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  static const std::string dir = [] {
    std::string tmpl = "/tmp/tessel_bundle_fuzz_XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    return tmpl;
  }();
  const std::string_view rest(reinterpret_cast<const char*>(data + 3), size - 3);
  std::size_t cuts[3] = {data[0], data[1], data[2]};
  std::size_t at = 0;
  std::string_view parts[4];
  for (int i = 0; i < 3; ++i) {
    const std::size_t n = std::min(cuts[i], rest.size() - at);
    parts[i] = rest.substr(at, n);
    at += n;
  }
  parts[3] = rest.substr(at);
  const disk::BundlePaths paths = disk::bundle_member_paths(dir, "b");
  put(paths.meta, parts[0]);
  put(paths.keys, parts[1]);
  put(paths.offsets, parts[2]);
  put(paths.ids, parts[3]);
  disk::IndexIdentity expected = disk::IndexIdentity::typed("Person", "name");
  if (auto meta = disk::read_bundle_meta(paths.meta); meta.ok()) expected = meta->identity;
  check(disk::open_property_index(paths, &expected));
  check(disk::open_property_index(paths, nullptr));
  return 0;
}
