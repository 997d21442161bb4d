// Property writes and reads per second on a 1M-row column store, with the
// columns on the heap ("memory") and spilled into mapped files ("mapped").
// Compare the two modes' ratio, not absolute times.
#include <benchmark/benchmark.h>

#include <optional>
#include <vector>

#include "graph/storage/column_store/column_store.h"
#include "graph/storage/mapped/scratch_dir.h"

namespace {

using tessel::InternedKey;
using tessel::name_key;
using tessel::Value;
using namespace tessel::storage;

// Times writes and reads of a three-property column store, once per storage mode: argument 0 keeps
// the columns on the heap, 1 spills them into a scratch directory. BM_PushRows starts each
// iteration from a one-row store, while the read and set benchmarks walk a full store row by row
// and start over at the end. All stores are filled by the same generator, so the modes differ only
// in where the columns lie.
constexpr std::uint32_t kRows = 1'000'000;
const InternedKey kAge = name_key("age");
const InternedKey kName = name_key("name");
const InternedKey kScore = name_key("score");

// dir stays empty for a heap store; for a mapped one it keeps the directory object beside the
// store that spilled into it.
struct Fixture {
  ColumnStore store;
  std::optional<ScratchDir> dir;
};

ColumnStore empty_store() {
  return column_store_new(tessel::make_cow<KeySlots>(), TypeWordMap{}, tessel::StringInterner{}).value();
}

void fill(ColumnStore& s, std::uint32_t rows) {
  // One three-cell buffer serves all rows, each cell being overwritten; row 14 holds 14, "someone"
  // and 7.0.
  std::vector<KeyValue> row(3);
  for (std::uint32_t i = 0; i < rows; ++i) {
    row[0] = {kAge, Value(static_cast<std::int64_t>(i))};
    row[1] = {kName, Value(i % 7 == 0 ? std::string("someone") : std::string("else"))};
    row[2] = {kScore, Value(i * 0.5)};
    (void)column_store_push_row(s, row);
  }
}

Fixture build(bool mapped) {
  Fixture f{empty_store(), std::nullopt};
  fill(f.store, kRows);
  // Spilling comes after the fill, so all the rows written so far move into the files.
  if (mapped) {
    f.dir.emplace(ScratchDir::create("tessel_bench_").value());
    (void)column_store_spill(f.store, f.dir->path());
  }
  return f;
}

void BM_PushRows(benchmark::State& state) {
  bool mapped = state.range(0) != 0;
  for (auto _ : state) {
    state.PauseTiming();
    Fixture f{empty_store(), std::nullopt};
    // One row goes in before the spill so that there are columns to move. Heap mode gets it too,
    // which keeps the timed work equal; the store ends with kRows + 1 rows.
    fill(f.store, 1);
    if (mapped) {
      f.dir.emplace(ScratchDir::create("tessel_bench_").value());
      (void)column_store_spill(f.store, f.dir->path());
    }
    state.ResumeTiming();
    fill(f.store, kRows);
    benchmark::DoNotOptimize(f.store.row_count);
  }
  // Counts cells, three per row, and leaves out the untimed first row.
  state.SetItemsProcessed(state.iterations() * kRows * 3);
}
BENCHMARK(BM_PushRows)->Arg(0)->Arg(1)->ArgNames({"mapped"})->Unit(benchmark::kMillisecond);

void BM_ReadInt(benchmark::State& state) {
  // Both modes are built at the first call and kept, since the library may call this function
  // several times while it settles the iteration count.
  static Fixture fx[2] = {build(false), build(true)};
  const ColumnStore& s = fx[state.range(0)].store;
  std::uint32_t row = 0;
  for (auto _ : state) {
    StoreValue v = column_store_get(s, row, kAge);
    benchmark::DoNotOptimize(v);
    // A compare instead of a modulo keeps the loop's own cost small; row 999,999 is followed by 0.
    row = row + 1 == kRows ? 0 : row + 1;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadInt)->Arg(0)->Arg(1)->ArgNames({"mapped"});

void BM_ReadStringBorrowed(benchmark::State& state) {
  static Fixture fx[2] = {build(false), build(true)};
  const ColumnStore& s = fx[state.range(0)].store;
  std::uint32_t row = 0;
  for (auto _ : state) {
    StoreText t = column_store_get_str(s, row, kName);
    benchmark::DoNotOptimize(t);
    row = row + 1 == kRows ? 0 : row + 1;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadStringBorrowed)->Arg(0)->Arg(1)->ArgNames({"mapped"});

void BM_SetCell(benchmark::State& state) {
  // Separate stores from those of the read benchmarks, because the writes here last from one run
  // to the next.
  static Fixture fx[2] = {build(false), build(true)};
  ColumnStore& s = fx[state.range(0)].store;
  std::uint32_t row = 0;
  for (auto _ : state) {
    // Writes a double over a double, so the column's type does not change; row 10 goes from 5.0 to
    // 10.0.
    auto r = column_store_set(s, row, kScore, Value(static_cast<double>(row)));
    benchmark::DoNotOptimize(r);
    row = row + 1 == kRows ? 0 : row + 1;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SetCell)->Arg(0)->Arg(1)->ArgNames({"mapped"});

}  // namespace
