// libFuzzer target: any bytes as a standalone embedding file (".tqze"). The
// first byte picks the reader, modulo 3:
//   0: the whole file, header checks and gzip member included; it reads or
//      fails with a message;
//   1, 2: the decompressed payload of a version-3 or version-4 file; what
//      reads encodes to bytes that read back and encode to the same bytes.
//
//   build/fuzz/core/fuzz/embedding_file_fuzz -max_total_time=180 corpus/ core/fuzz/seeds/embedding_file
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "graph/embeddings/embedding_file.h"

namespace {

using namespace tessel;

void read_file(std::span<const std::uint8_t> bytes) {
  auto parsed = embeddings::parse_embedding_file(bytes);
  if (!parsed.ok() && parsed.error().to_string().empty()) std::abort();
}

void read_payload(std::span<const std::uint8_t> bytes, std::uint32_t version) {
  auto decoded = embeddings::decode_embedding_file_payload(bytes, version);
  if (!decoded.ok()) {
    if (decoded.error().to_string().empty()) std::abort();
    return;
  }
  const bool with_relationships = version == embeddings::kEmbeddingFileVersion;
  auto encoded = embeddings::encode_embedding_file_payload(decoded.value(), with_relationships);
  if (!encoded.ok()) std::abort();
  auto again = embeddings::decode_embedding_file_payload(encoded.value(), version);
  if (!again.ok()) std::abort();
  auto twice = embeddings::encode_embedding_file_payload(again.value(), with_relationships);
  if (!twice.ok() || twice.value() != encoded.value()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: read_file(rest); break;
    case 1: read_payload(rest, embeddings::kEmbeddingFileNodeOnlyVersion); break;
    default: read_payload(rest, embeddings::kEmbeddingFileVersion); break;
  }
  return 0;
}
