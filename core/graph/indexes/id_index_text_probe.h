// A General payload of "id_indices.bin" whose ids are all texts, answered
// in place: the payload is read once, without decoding a value, into a
// table of (hash of the text, offset of its element) sorted by hash; a
// lookup hashes the text it is given and compares the candidates' bytes in
// the mapping. The table costs 8 bytes an id where the decoded map costs a
// string and a slot of a hash map.
//
// Element layout read (postcard, as the writer lays a General payload out):
// the element count (unsigned varint), then per element the key's tag byte
// (3 for a text), its byte count (unsigned varint) and bytes, and the node
// (unsigned varint of at most 5 bytes).
//
// Validity rule: the table serves only a payload that reads to the end with
// exactly the entry's count of elements, every key a text and no text twice;
// any other payload (a key of another kind, a malformed or repeated one) is
// left to the decoded map, which answers it as it always has.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "datatypes/slot_index.h"
#include "datatypes/value.h"

namespace tessel::indexes {

struct TextIdProbe {
  struct Slot {
    std::uint32_t hash = 0;
    std::uint32_t at = 0;  // offset of the element's tag byte in the payload
  };
  bool serves = false;      // false: the payload is answered by its decoded map
  std::vector<Slot> slots;  // ascending hash
};

// The table of one payload; one that does not serve when the payload is not
// all texts, does not read, or does not hold `count` distinct elements.
TextIdProbe build_text_id_probe(std::span<const std::uint8_t> payload, std::uint64_t count);

// The node of `key` in a payload whose table serves: none for a key that is
// not a text (no text id is another kind's alias) or is not there.
std::optional<NodeIndex> text_probe_lookup(const TextIdProbe& probe, std::span<const std::uint8_t> payload,
                                           const Value& key);

}  // namespace tessel::indexes
