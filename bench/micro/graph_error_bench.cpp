// Cost of returning errors as values on the hot path.
#include <benchmark/benchmark.h>

#include "datatypes/result.h"

namespace {

tessel::Result<int> maybe_fail(int n) {
  if (n < 0) return tessel::GraphError::argument("negative");
  return n * 2;
}

void BM_ResultOk(benchmark::State& state) {
  int n = 1;
  for (auto _ : state) {
    auto r = maybe_fail(n);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ResultOk);

void BM_ResultError(benchmark::State& state) {
  for (auto _ : state) {
    auto r = maybe_fail(-1);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ResultError);

}  // namespace
