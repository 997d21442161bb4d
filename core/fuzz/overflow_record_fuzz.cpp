// libFuzzer target: any bytes as a column store's overflow record (first
// byte even) or as its offsets and data arrays (odd: the next byte gives the
// number of u64 offsets, 0 to 7, the rest is data). Damage never fails a
// read: a record decodes to the entries before it, a lookup of any key it
// walks answers, and what decodes encodes to a record that decodes alike.
//
//   build/fuzz/core/fuzz/overflow_record_fuzz -max_total_time=180 corpus/ core/fuzz/seeds/overflow_record
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "graph/storage/overflow/overflow_record.h"

namespace {

using namespace tessel;
using namespace tessel::storage;

void read_overflow_record(std::string_view record) {
  std::vector<InternedKey> keys;
  overflow_record_walk(record, [&](InternedKey key, std::string_view) { keys.push_back(key); });
  for (InternedKey key : keys) (void)overflow_record_get(record, key);
  const auto entries = overflow_record_decode_all(record);
  if (entries.size() > keys.size()) std::abort();
  const std::string written = overflow_encode_record(entries);
  const std::string again = overflow_encode_record(overflow_record_decode_all(written));
  if (again != written) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    read_overflow_record(rest);
    return 0;
  }
  if (rest.empty()) return 0;
  const std::size_t count = static_cast<std::uint8_t>(rest[0]) % 8;
  const std::size_t offsets_size = std::min(rest.size() - 1, count * 8);
  const std::string_view offsets = rest.substr(1, offsets_size);
  const std::string_view store = rest.substr(1 + offsets_size);
  for (std::uint64_t row = 0; row < count + 1; ++row) {
    if (auto record = overflow_row_record(offsets, store, row)) {
      if (record->data() < store.data() || record->data() + record->size() > store.data() + store.size()) std::abort();
      read_overflow_record(*record);
    }
  }
  return 0;
}
