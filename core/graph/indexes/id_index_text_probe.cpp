#include "graph/indexes/id_index_text_probe.h"

#include <algorithm>
#include <cstring>

#include <absl/hash/hash.h>

#include "datatypes/postcard.h"

namespace tessel::indexes {
namespace {

constexpr std::uint8_t kTextTag = static_cast<std::uint8_t>(ValueTag::String);

std::uint32_t text_hash(std::string_view text) { return static_cast<std::uint32_t>(absl::HashOf(text) >> 32); }

// The text and the node of the element whose tag byte is at `at`; none when
// the bytes there are not a text element.
struct TextElement {
  std::string_view text;
  NodeIndex node = 0;
};
std::optional<TextElement> read_text_element(std::span<const std::uint8_t> payload, std::size_t at) {
  if (at >= payload.size() || payload[at] != kTextTag) return std::nullopt;
  PostcardReader in(payload.subspan(at + 1));
  auto text = in.read_str();
  if (!text.ok()) return std::nullopt;
  auto node = in.read_varint_u32();
  if (!node.ok()) return std::nullopt;
  return TextElement{*text, *node};
}

}  // namespace

TextIdProbe build_text_id_probe(std::span<const std::uint8_t> payload, std::uint64_t count) {
  TextIdProbe probe;
  // Offsets are held in 32 bits; a General payload is at most 2 GiB.
  if (payload.size() > std::uint64_t{UINT32_MAX}) return probe;
  PostcardReader in(payload);
  auto listed = in.read_varint_u64();
  if (!listed.ok() || *listed != count) return probe;
  // Each element takes at least 3 bytes (tag, length, node).
  if (count > in.remaining() / 3) return probe;
  std::vector<TextIdProbe::Slot> slots;
  slots.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::size_t at = in.position();
    auto tag = in.read_u8();
    if (!tag.ok() || *tag != kTextTag) return probe;
    auto text = in.read_str();
    if (!text.ok()) return probe;
    if (!in.read_varint_u32().ok()) return probe;
    slots.push_back(TextIdProbe::Slot{text_hash(*text), static_cast<std::uint32_t>(at)});
  }
  if (!in.at_end()) return probe;
  std::sort(slots.begin(), slots.end(), [](const TextIdProbe::Slot& a, const TextIdProbe::Slot& b) {
    return a.hash != b.hash ? a.hash < b.hash : a.at < b.at;
  });
  // A text listed twice leaves the payload to the decoded map, which counts
  // it as a damaged payload.
  for (std::size_t run = 0; run < slots.size();) {
    std::size_t end = run + 1;
    while (end < slots.size() && slots[end].hash == slots[run].hash) ++end;
    for (std::size_t a = run; a + 1 < end; ++a)
      for (std::size_t b = a + 1; b < end; ++b)
        if (read_text_element(payload, slots[a].at)->text == read_text_element(payload, slots[b].at)->text)
          return probe;
    run = end;
  }
  probe.slots = std::move(slots);
  probe.serves = true;
  return probe;
}

std::optional<NodeIndex> text_probe_lookup(const TextIdProbe& probe, std::span<const std::uint8_t> payload,
                                           const Value& key) {
  const std::string* text = key.as_string();
  if (!probe.serves || text == nullptr) return std::nullopt;
  const std::uint32_t hash = text_hash(*text);
  auto it = std::lower_bound(probe.slots.begin(), probe.slots.end(), hash,
                             [](const TextIdProbe::Slot& s, std::uint32_t h) { return s.hash < h; });
  for (; it != probe.slots.end() && it->hash == hash; ++it) {
    auto element = read_text_element(payload, it->at);
    if (element && element->text == *text) return element->node;
  }
  return std::nullopt;
}

}  // namespace tessel::indexes
