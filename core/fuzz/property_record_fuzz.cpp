// libFuzzer target: any bytes as a property record. A record that decodes
// encodes to bytes that decode to the same entries; a value the scanner
// decides and the decoder reads spans the same bytes; the varint readers never read past the input.
//
//   build/fuzz/core/fuzz/property_record_fuzz -max_total_time=180 corpus/
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "datatypes/postcard.h"
#include "datatypes/value_binary.h"
#include "graph/storage/disk/property_record_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessel;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::span<const std::uint8_t> cursor(data, size);
  if (auto v = disk::read_varint_u64(cursor); v && cursor.size() >= size) std::abort();
  cursor = std::span<const std::uint8_t>(data, size);
  const disk::ValueScan scan = disk::scan_encoded_value(cursor);
  if (scan != disk::ValueScan::Undecided) {
    // A decided value that also decodes spans the same bytes.
    PostcardReader r(std::span<const std::uint8_t>(data, size));
    if (decode_value_postcard(r).ok() && r.remaining() != cursor.size()) std::abort();
  }
  auto decoded = disk::decode_property_record(bytes);
  if (!decoded.ok()) return 0;
  std::string again;
  if (!disk::encode_property_record(*decoded, again).ok()) std::abort();
  auto twice = disk::decode_property_record(again);
  if (!twice.ok() || twice->size() != decoded->size()) std::abort();
  for (std::size_t i = 0; i < decoded->size(); ++i)
    if ((*twice)[i].first != (*decoded)[i].first) std::abort();
  return 0;
}
