// Page fitting of a ~10 MB tool result, beside one compact serialization of
// the same value (the in-run baseline). The target: fitting costs at most
// twice what Python's json.dumps of the same value costs; serialization by
// the JSON library is the stand-in measured here, and the same value in
// Python is timed by
//   python3 -c 'import json,time;rows=[{"id":i,"name":"node-%d"%i,"score":i*0.5,
//     "tags":["a","bb","ccc"],"text":"x"*80} for i in range(60000)];t=time.perf_counter();
//     json.dumps({"rows":rows,"status":"ok"},separators=(",",":"));print(time.perf_counter()-t)'
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "rivet/response_budget/json_measure.h"
#include "rivet/response_budget/response_budget.h"

namespace {

using nlohmann::json;
using namespace tessel::rivet;

const json& ten_megabyte_result() {
  static const json result = [] {
    json rows = json::array();
    for (int i = 0; i < 60000; ++i) {
      rows.push_back({{"id", i},
                      {"name", "node-" + std::to_string(i)},
                      {"score", i * 0.5},
                      {"tags", {"a", "bb", "ccc"}},
                      {"text", std::string(80, 'x')}});
    }
    return json{{"content", {{{"type", "text"}, {"text", "see structured"}}}},
                {"structuredContent", {{"rows", rows}, {"status", "ok"}}}};
  }();
  return result;
}

void BM_FitPageTenMegabytes(benchmark::State& state) {
  const json& result = ten_megabyte_result();
  for (auto _ : state) {
    RetainedOutputs store;
    json page = apply_response_budget(store, {}, {"s", "t", nullptr, kExpansionToolName}, result);
    benchmark::DoNotOptimize(page);
  }
  state.counters["bytes"] = static_cast<double>(json_serialized_len(result));
}
BENCHMARK(BM_FitPageTenMegabytes)->Unit(benchmark::kMillisecond);

void BM_SerializeTenMegabytes(benchmark::State& state) {
  const json& result = ten_megabyte_result();
  for (auto _ : state) benchmark::DoNotOptimize(compact_json(result));
}
BENCHMARK(BM_SerializeTenMegabytes)->Unit(benchmark::kMillisecond);

}  // namespace
