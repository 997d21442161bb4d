// Cost of the value order and of the binary value form on typical rows.
#include <benchmark/benchmark.h>

#include <vector>

#include "datatypes/prop_map.h"
#include "datatypes/value.h"
#include "datatypes/value_binary.h"

namespace {

using tessel::Value;
using tessel::ValueList;

// Kinds repeat in the order integer, double, string, list, so the position modulo 4 tells the
// kind.
std::vector<Value> mixed_values(int n) {
  std::vector<Value> out;
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    switch (i % 4) {
      // The multiplication scatters the integers: positions 0, 4 and 8 give 0, 676 and 352. It is
      // done in int, which limits n to roughly 271,000.
      case 0: out.emplace_back(std::int64_t{i * 7919 % 1000}); break;
      case 1: out.emplace_back(static_cast<double>(i % 977) / 3.0); break;
      case 2: out.emplace_back("name-" + std::to_string(i % 503)); break;
      default: out.emplace_back(ValueList{i % 11, "x"}); break;
    }
  }
  return out;
}

void BM_CompareInts(benchmark::State& state) {
  Value a = std::int64_t{12345};
  Value b = std::int64_t{12346};
  for (auto _ : state) benchmark::DoNotOptimize(tessel::compare_values(a, b));
}
BENCHMARK(BM_CompareInts);

void BM_CompareMixed(benchmark::State& state) {
  auto values = mixed_values(1024);
  std::size_t i = 0;
  for (auto _ : state) {
    // Masking with 1023 works as a modulo because there are 1,024 values, so both numbers must
    // change together. The two positions differ by an odd amount (0 with 7, 1 with 38), so a pair
    // never holds two values of the same kind.
    benchmark::DoNotOptimize(tessel::compare_values(values[i & 1023], values[(i * 31 + 7) & 1023]));
    ++i;
  }
}
BENCHMARK(BM_CompareMixed);

Value sample_row() {
  return Value(tessel::prop_map_from_entries({{"age", 42},
                                              {"name", "Ada Lovelace"},
                                              {"score", 0.875},
                                              {"tags", ValueList{"math", "engines", "notes"}},
                                              {"active", true}}));
}

void BM_EncodeBinary(benchmark::State& state) {
  Value row = sample_row();
  std::vector<std::uint8_t> out;
  for (auto _ : state) {
    // Clearing keeps the capacity, so later iterations reuse the buffer, and out.size() after the
    // loop is the size of one row.
    out.clear();
    tessel::encode_value_binary(row, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_EncodeBinary);

void BM_DecodeBinary(benchmark::State& state) {
  std::vector<std::uint8_t> bytes;
  // Encoded once before the loop, so only decoding is timed.
  tessel::encode_value_binary(sample_row(), bytes);
  for (auto _ : state) {
    auto v = tessel::decode_value_binary(bytes);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeBinary);

}  // namespace
