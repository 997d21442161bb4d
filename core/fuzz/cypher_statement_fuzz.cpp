// libFuzzer target: any bytes, read as a statement and run on a small graph
// under a 50 ms deadline and a small work budget, must end with a result or
// an error, never crash, hang or exhaust memory or the stack. Every input
// runs on its own copy of the graph, so writes never pile up between inputs;
// LOAD CSV is refused, so no input reads a file.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "graph/dir_graph/dir_graph.h"
#include "graph/languages/cypher/executor/pipeline/mutable_entry.h"

namespace {

using namespace tessel;
using namespace tessel::cypher::exec;

const SharedDirGraph& small_graph() {
  static const SharedDirGraph graph = [] {
    SharedDirGraph g = make_cow<DirGraph>(DirGraph::create());
    const char* setup =
        "CREATE (a:Person {name: 'Ada', age: 36, tags: ['x', 'y'], born: date('1990-02-03')})"
        "-[:KNOWS {since: 1990}]->(b:Person {name: 'Bob', age: 41, score: 2.5}),"
        " (b)-[:KNOWS]->(c:City {name: 'Oslo', loc: point({latitude: 59.9, longitude: 10.7})}),"
        " (a)-[:LIVES_IN]->(c), (c)-[:NEAR {km: 40}]->(:City {name: 'Drammen'})";
    (void)execute_mut(dir_graph_make_mut(g), setup, {});
    return g;
  }();
  return graph;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  SharedDirGraph graph = small_graph();
  QueryOptions options;
  options.deadline = Clock::now() + std::chrono::milliseconds(50);
  options.max_work_units = 20'000;
  options.row_limit = 1'000;
  options.load_csv_access.grant = CsvImportAccess::Disabled{};
  auto result = execute_mut(dir_graph_make_mut(graph), text, options);
  if (!result.ok()) (void)result.error().to_string();
  return 0;
}
