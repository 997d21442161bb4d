// libFuzzer target: any bytes, read as one of the records a graph file and
// the write-ahead log carry besides the graph's data (the ontology text, the
// declared schema text, the node and relationship embedding payloads, the
// time series payload), must read or be refused with a message; never crash,
// hang or exhaust memory or the stack. What reads must write back to bytes
// that read as the same record.
//
// The first byte picks the reader, modulo 5: 0 the ontology, 1 the schema,
// 2 node embeddings, 3 relationship embeddings, 4 time series. Seeds in
// seeds/declaration_record ("o-*" ontology texts, "s-*" schema texts, "e-*",
// "r-*" and "t-*" payloads, each behind its selector byte). Run it as
//   build/fuzz/core/fuzz/declaration_record_fuzz -max_total_time=180 corpus/ core/fuzz/seeds/declaration_record
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>

#include "graph/dir_graph/timeseries_payload.h"
#include "graph/embeddings/embedding_payload.h"
#include "graph/io/file/metadata/metadata_read.h"
#include "graph/io/file/metadata/metadata_write.h"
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
  auto schema = metadata::read_schema_definition_text(text);
  if (!schema.ok()) return;
  auto back = metadata::read_schema_definition_text(metadata::schema_definition_text(schema.value()));
  if (!back.ok() || metadata::schema_definition_text(back.value()) != metadata::schema_definition_text(schema.value()))
    std::abort();
}

bool same_store(const embeddings::EmbeddingStore& a, const embeddings::EmbeddingStore& b) {
  // Floats compare by their bits: a NaN read back is the same NaN.
  return a.dimension == b.dimension && a.data.size() == b.data.size() &&
         (a.data.empty() || std::memcmp(a.data.data(), b.data.data(), a.data.size() * sizeof(float)) == 0) &&
         a.slot_to_entity == b.slot_to_entity && a.text_hashes == b.text_hashes && a.metric == b.metric &&
         a.model == b.model;
}

template <class Stores, class Encode, class Decode>
void read_stores(std::span<const std::uint8_t> bytes, Encode encode, Decode decode) {
  auto stores = decode(bytes);
  if (!stores.ok()) return;
  auto written = encode(stores.value());
  if (!written.ok()) std::abort();
  auto back = decode(written.value());
  if (!back.ok() || back.value().size() != stores.value().size()) std::abort();
  for (const auto& [key, store] : stores.value()) {
    auto it = back.value().find(key);
    if (it == back.value().end() || !same_store(it->second, store)) std::abort();
  }
}

void read_timeseries(std::span<const std::uint8_t> bytes) {
  auto series = decode_timeseries_payload(bytes);
  if (!series.ok()) return;
  // What reads keeps the invariant every reader indexes by.
  for (const auto& [node, s] : series.value()) {
    if (!std::is_sorted(s.keys.begin(), s.keys.end())) std::abort();
    for (const auto& [name, values] : s.channels)
      if (values.size() != s.keys.size()) std::abort();
  }
  auto written = encode_timeseries_payload(series.value());
  if (!written.ok()) std::abort();
  auto back = decode_timeseries_payload(written.value());
  if (!back.ok() || back.value().size() != series.value().size()) std::abort();
  // Values compare by their bits, as NaNs may be among them.
  auto again = encode_timeseries_payload(back.value());
  if (!again.ok() || again.value() != written.value()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::span<const std::uint8_t> bytes(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0: read_ontology(text); break;
    case 1: read_schema(text); break;
    case 2:
      read_stores<NodeEmbeddingStores>(bytes, embeddings::encode_embeddings_payload,
                                       embeddings::decode_embeddings_payload);
      break;
    case 3:
      read_stores<RelationshipEmbeddingStores>(bytes, embeddings::encode_edge_embeddings_payload,
                                               embeddings::decode_edge_embeddings_payload);
      break;
    default: read_timeseries(bytes); break;
  }
  return 0;
}
