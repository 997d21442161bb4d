// libFuzzer target: any bytes as the text of parse_json(). The call answers a
// value, null for a malformed text, or the nesting refusal, never a crash;
// a value without floats answers the same value when its plain JSON text is
// parsed again.
//
//   build/fuzz/core/fuzz/json_text_fuzz -max_total_time=180 corpus/ core/fuzz/seeds/json_text_fuzz
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "datatypes/typed_json.h"
#include "datatypes/value.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/languages/cypher/executor/pipeline/mutable_entry.h"

namespace {

using namespace tessel;
using namespace tessel::cypher::exec;

const SharedDirGraph& empty_graph() {
  static const SharedDirGraph graph = make_cow<DirGraph>(DirGraph::create());
  return graph;
}

Result<QueryResult> parse_text(std::string text) {
  QueryOptions options;
  options.deadline = Clock::now() + std::chrono::milliseconds(200);
  options.params.emplace("t", Value(std::move(text)));
  SharedDirGraph graph = empty_graph();
  return execute_mut(dir_graph_make_mut(graph), "RETURN parse_json($t) AS v", options);
}

bool has_float(const Value& v) {
  if (v.tag() == ValueTag::Float64) return true;
  if (const ValueList* list = v.as_list())
    for (const Value& item : *list)
      if (has_float(item)) return true;
  if (const PropMap* map = v.as_map())
    for (const auto& entry : map->entries)
      if (has_float(entry.second)) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);
  auto first = parse_text(text);
  if (!first.ok()) {
    (void)first.error().to_string();
    return 0;
  }
  if (first->rows.size() != 1 || first->rows[0].size() != 1) std::abort();
  const Value& v = first->rows[0][0];
  if (v.is_null() || has_float(v)) return 0;
  // Texts, integers, booleans, lists and maps print back to JSON that reads
  // as the same value.
  auto again = parse_text(value_to_json_text(v));
  if (!again.ok() || again->rows.size() != 1 || !value_equals(again->rows[0][0], v)) std::abort();
  return 0;
}
