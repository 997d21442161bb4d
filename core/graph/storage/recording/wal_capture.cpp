// Digest byte stream (SHA-256 over it); integers are 8 bytes little-endian,
// a text is its byte length (8 bytes LE) then its UTF-8 bytes:
//   "tessel-edge-embedding-group-v1" and one zero byte;
//   edge count; per edge: property count, then per property in ascending
//     name order the name and the value's compact binary form as a text;
//   store count (stores in strictly ascending column-name order); per store:
//     column name, entry count, per entry: byte 0 (no vector), or byte 1,
//     component count, components as 4-byte IEEE-754 LE patterns, then byte 1
//     and the stamp, or byte 0.
#include "graph/storage/recording/wal_capture.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "datatypes/sha256.h"

namespace tessel::storage {
namespace {

constexpr std::string_view kDigestTag = "tessel-edge-embedding-group-v1";

}  // namespace

MessageOr<std::array<std::uint8_t, 32>> edge_group_digest(std::span<const PropertyPairs> edges,
                                                          std::span<const StoreEntries> stores) {
  Sha256 h;
  h.bytes(kDigestTag.data(), kDigestTag.size());
  h.byte(0);
  h.u64(edges.size());
  std::vector<std::uint8_t> encoded;
  for (const PropertyPairs& edge : edges) {
    std::vector<const std::pair<std::string, Value>*> sorted;
    sorted.reserve(edge.size());
    for (const auto& p : edge) sorted.push_back(&p);
    std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    h.u64(sorted.size());
    for (const auto* p : sorted) {
      encoded.clear();
      encode_value_binary(p->second, encoded);
      if (encoded.size() > std::numeric_limits<std::uint32_t>::max())
        return fail_text(fmt::format("cannot digest relationship property '{}': {}", p->first,
                                     "the encoded value is longer than 4294967295 bytes"));
      h.text(p->first);
      h.u64(encoded.size());
      h.bytes(encoded.data(), encoded.size());
    }
  }
  h.u64(stores.size());
  for (std::size_t i = 1; i < stores.size(); ++i)
    if (!(stores[i - 1].first < stores[i].first))
      return fail_text("borrowed relationship embedding stores are not canonical");
  for (const auto& [column, entries] : stores) {
    h.text(column);
    h.u64(entries.size());
    for (const EmbeddingEntry& e : entries) {
      if (!e) {
        h.byte(0);
        continue;
      }
      h.byte(1);
      h.u64(e->vector.size());
      for (float f : e->vector) {
        std::uint32_t bits = std::bit_cast<std::uint32_t>(f);
        std::uint8_t le[4] = {static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(bits >> 8),
                              static_cast<std::uint8_t>(bits >> 16), static_cast<std::uint8_t>(bits >> 24)};
        h.bytes(le, 4);
      }
      if (e->stamp) {
        h.byte(1);
        h.u64(*e->stamp);
      } else {
        h.byte(0);
      }
    }
  }
  auto out = h.finish();
  if (!out) return fail_text("SHA-256 is not available");
  return *out;
}

}  // namespace tessel::storage
