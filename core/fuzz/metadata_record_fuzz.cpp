// libFuzzer target: any bytes as one of the small texts the graph file, the
// write-ahead log and the statements read besides the graph's data. The
// first byte picks the reader, modulo 5:
//   0: a validity declaration journal record; what reads writes back to a
//      record that reads the same;
//   1: the validity configurations of node and relationship types, the
//      persisted declarations, the declared property shapes and the table
//      property columns of the metadata, each from its own reader; they read
//      or fail with a message;
//   2: a change-capture cursor; what reads formats to a cursor that reads
//      the same;
//   3: a declared property type name and the validity enumeration names;
//      what reads prints back as the same name;
//   4: a declared shape text ("list<...>", "map{...}"); a shape formats to a
//      text that reads as the same shape.
//
//   build/fuzz/core/fuzz/metadata_record_fuzz -max_total_time=180 corpus/ core/fuzz/seeds/metadata_record
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "datatypes/json_reader.h"
#include "graph/cdc/cdc_log.h"
#include "graph/features/temporal/validity_journal_record.h"
#include "graph/io/file/metadata/metadata_read.h"
#include "graph/io/file/metadata/metadata_write.h"
#include "graph/schema/base/property_shape.h"
#include "graph/schema/declared_type_check.h"

namespace {

using namespace tessel;

void read_journal_record(std::string_view text) {
  auto record = metadata::read_journaled_declaration(text);
  if (!record.ok()) {
    if (record.message().empty()) std::abort();
    return;
  }
  auto back = metadata::read_journaled_declaration(metadata::write_journaled_declaration(record.value()));
  if (!back.ok() || !(back.value() == record.value())) std::abort();
}

template <class Out, class Read>
void read_with(std::string_view text, Read read) {
  metadata::JsonReader reader(text);
  Out out;
  if (!read(reader, out) && reader.error().message.empty()) std::abort();
}

void read_metadata_records(std::string_view text) {
  read_with<std::unordered_map<std::string, metadata::TemporalConfig>>(text, metadata::read_temporal_node_configs);
  read_with<std::unordered_map<std::string, std::vector<metadata::TemporalConfig>>>(
      text, metadata::read_temporal_edge_configs);
  read_with<std::vector<metadata::PersistedDeclaration>>(text, metadata::read_temporal_declarations_lenient);
  read_with<std::map<std::string, metadata::PropertyShape>>(text, metadata::read_property_shapes);
  read_with<std::map<std::string, metadata::TablePropertyMeta>>(text, metadata::read_table_property_meta);
}

void read_cursor(std::string_view text) {
  auto cursor = cdc::parse_cdc_cursor_text(text);
  if (!cursor) return;
  auto back = cdc::parse_cdc_cursor_text(cdc::format_cdc_cursor(cursor->first, cursor->second));
  if (back != cursor) std::abort();
}

void read_names(std::string_view text) {
  if (auto t = metadata::declared_property_type_from_name(text); t.ok()) {
    auto back = metadata::declared_property_type_from_name(metadata::declared_property_type_name(t.value()));
    if (!back.ok() || back.value() != t.value()) std::abort();
  }
  if (auto k = metadata::declaration_kind_from_name(text); k.ok() && metadata::declaration_kind_name(*k) != text)
    std::abort();
  if (auto c = metadata::convention_from_name(text); c.ok() && metadata::convention_name(*c) != text) std::abort();
  if (auto e = metadata::empty_when_from_name(text); e.ok() && metadata::empty_when_name(*e) != text) std::abort();
}

void read_shape(std::string_view text) {
  auto parsed = parse_property_shape(text);
  if (parsed.kind == ShapeParse::Kind::Error && parsed.error.empty()) std::abort();
  if (parsed.kind != ShapeParse::Kind::Shape) return;
  auto back = parse_property_shape(format_shape(parsed.shape));
  if (back.kind != ShapeParse::Kind::Shape || !(back.shape == parsed.shape)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0: read_journal_record(text); break;
    case 1: read_metadata_records(text); break;
    case 2: read_cursor(text); break;
    case 3: read_names(text); break;
    default: read_shape(text); break;
  }
  return 0;
}
