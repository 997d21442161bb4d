// libFuzzer target: any bytes, read as the stored text of an ontology or of a
// declared schema (the forms the write-ahead log and the graph file carry),
// must read or be refused with a message; never crash, hang or exhaust the
// stack. A text that reads must write back to a text that reads as the same
// declaration.
//
// The first byte picks the reader: even, the ontology; odd, the schema.
// Seeds in seeds/declaration_record ("o-*" ontology texts, "s-*" schema
// texts, each behind its selector byte). Run it as
//   build/fuzz/core/fuzz/declaration_record_fuzz -max_total_time=180 corpus/ core/fuzz/seeds/declaration_record
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "graph/io/file/graph_file_io.h"
#include "graph/ontology/ontology_json.h"

namespace {

using namespace tessel;

void read_ontology(std::string_view text) {
  auto store = read_ontology_json(text);
  if (!store.ok()) return;
  auto back = read_ontology_json(ontology_json_text(*store));
  if (!back.ok() || *back != *store) std::abort();
}

void read_schema(std::string_view text) {
  auto schema = graph_file::schema_definition_from_record_text(text);
  if (!schema.ok()) return;
  auto back = graph_file::schema_definition_from_record_text(graph_file::schema_definition_record_text(*schema));
  if (!back.ok() || *back != *schema) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    read_ontology(text);
  } else {
    read_schema(text);
  }
  return 0;
}
