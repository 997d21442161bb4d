// Saving and loading a graph file of 1M nodes and 10M relationships, set
// beside a plain copy of the same bytes (read, write, flush, rename), which is
// the floor any save or load through the file system can reach. Read the
// bytes_per_second of the three side by side; items_per_second counts nodes.
//
// BM_Resident reports resident memory: of the graph as built in memory, and
// of the same graph loaded from the file in memory and in mapped mode, as a
// whole (MiB) and per relationship (bytes; the node side included).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "graph/dir_graph/node_write.h"
#include "graph/io/file/graph_file_io.h"
#include "graph/storage/backend/backend_write.h"

namespace {

using namespace tessel;

constexpr std::uint32_t kNodes = 1'000'000;
constexpr std::uint32_t kEdges = 10'000'000;

// CPU seconds the whole process has used (every thread, user and system).
double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Resident bytes of the process now (/proc/self/statm).
std::uint64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

struct Fixture {
  SharedDirGraph graph;
  std::string dir;
  std::string path;
  std::uint64_t bytes = 0;
  std::uint64_t built_resident = 0;  // what building the graph added
};

Fixture& fixture() {
  static Fixture f = [] {
    Fixture out;
    const std::uint64_t before = resident_bytes();
    DirGraph g = DirGraph::create();
    for (std::uint32_t i = 0; i < kNodes; ++i) {
      NodeProperties props{{"age", Value(static_cast<std::int64_t>(i % 90))},
                           {"name", Value(i % 7 == 0 ? std::string("someone") : std::string("else"))},
                           {"score", Value(i * 0.5)}};
      (void)write_node_row(g, Value(static_cast<std::int64_t>(i)), Value("n"), "Person", std::move(props));
    }
    const InternedKey knows = intern_name(g.interner, "KNOWS").value();
    std::uint64_t x = 88172645463325252ULL;  // xorshift: a fixed pseudo-random edge list
    for (std::uint32_t e = 0; e < kEdges; ++e) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      storage::EdgeRecord rec{{}, knows};
      (void)storage::backend_add_edge(g.backend, static_cast<std::uint32_t>(x % kNodes),
                                      static_cast<std::uint32_t>((x >> 32) % kNodes), std::move(rec));
    }
    out.graph = make_cow<DirGraph>(std::move(g));
    out.built_resident = resident_bytes() - before;
    out.dir = (std::filesystem::temp_directory_path() / ("tessel_file_bench_" + std::to_string(::getpid()))).string();
    std::filesystem::create_directories(out.dir);
    out.path = out.dir + "/g.tqz";
    out.bytes = graph_file::save_graph(out.graph, out.path, true).value();
    return out;
  }();
  return f;
}

// Saves with the file and its directory flushed (durable), and without
// (the bytes reach the page cache only), which leaves out the disk's share.
void BM_Save(benchmark::State& state) {
  Fixture& f = fixture();
  const bool durable = state.range(0) != 0;
  const double cpu = process_cpu_seconds();
  for (auto _ : state) {
    auto r = graph_file::save_graph(f.graph, f.path, durable);
    if (!r.ok()) state.SkipWithError(r.error().to_string().c_str());
  }
  // What every thread spent: the work, whatever the machine's other load.
  state.counters["all_threads_cpu_ms"] =
      (process_cpu_seconds() - cpu) * 1000.0 / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kNodes));
}

void BM_Load(benchmark::State& state) {
  Fixture& f = fixture();
  const double cpu = process_cpu_seconds();
  for (auto _ : state) {
    auto r = graph_file::load_graph_file(f.path);
    if (!r.ok()) state.SkipWithError(r.error().to_string().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.counters["all_threads_cpu_ms"] =
      (process_cpu_seconds() - cpu) * 1000.0 / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kNodes));
}

// The floor: the same bytes read whole, written to a temporary file,
// flushed and renamed over a copy.
void BM_PlainCopy(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string tmp = f.dir + "/copy.tmp", dst = f.dir + "/copy.tqz";
  std::vector<char> buf(f.bytes);
  for (auto _ : state) {
    int in = ::open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
    std::size_t got = 0;
    while (got < buf.size()) {
      ssize_t n = ::read(in, buf.data() + got, buf.size() - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::close(in);
    int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::size_t put = 0;
    while (put < got) {
      ssize_t n = ::write(out, buf.data() + put, got - put);
      if (n <= 0) break;
      put += static_cast<std::size_t>(n);
    }
    ::fsync(out);
    ::close(out);
    std::rename(tmp.c_str(), dst.c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kNodes));
}

// What holding the loaded graph adds to the resident size, in each mode.
void BM_Resident(benchmark::State& state) {
  Fixture& f = fixture();
  auto resident_of = [&](std::optional<graph_file::StorageMode> mode) -> std::uint64_t {
    graph_file::LoadOptions options;
    options.storage_mode = mode;
    const std::uint64_t before = resident_bytes();
    auto r = graph_file::load_graph_file(f.path, options);
    if (!r.ok()) {
      state.SkipWithError(r.error().to_string().c_str());
      return 0;
    }
    return resident_bytes() - before;
  };
  std::uint64_t memory = 0, mapped = 0;
  for (auto _ : state) {
    memory = resident_of(graph_file::StorageMode::Memory);
    mapped = resident_of(graph_file::StorageMode::Mapped);
  }
  constexpr double kMiB = 1024.0 * 1024.0;
  state.counters["built_MiB"] = static_cast<double>(f.built_resident) / kMiB;
  state.counters["loaded_MiB"] = static_cast<double>(memory) / kMiB;
  state.counters["mapped_MiB"] = static_cast<double>(mapped) / kMiB;
  state.counters["built_B_per_rel"] = static_cast<double>(f.built_resident) / kEdges;
  state.counters["loaded_B_per_rel"] = static_cast<double>(memory) / kEdges;
  state.counters["mapped_B_per_rel"] = static_cast<double>(mapped) / kEdges;
  state.counters["edge_slot_B"] = static_cast<double>(storage::HeapGraph::edge_slot_bytes());
}

BENCHMARK(BM_PlainCopy)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Save)->ArgName("durable")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Resident)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
