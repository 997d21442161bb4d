/*
 * Turns a graph's secondary labels into one byte payload and installs such a payload on a graph
 * being loaded. Encoding resolves each label key to its name through the interner and writes names
 * and node lists in sorted order. Loading runs in stages: it parses the whole payload into plain
 * records, interns the names, filters each node list against the backend's slots, and only then
 * sets the graph's table. The nodes must therefore already be in the backend when a payload is
 * loaded.
 */
#include "graph/io/file/secondary_labels_section.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "datatypes/utf8_text.h"
#include "graph/io/file/container.h"
#include "graph/storage/backend/graph_backend.h"

namespace tessel::graph_file {
namespace {

constexpr std::string_view kLabelsMagic{"TQZSLBL1", 8};
constexpr std::uint32_t kLabelsVersion = 1;
constexpr std::size_t kLabelsHeaderSize = 16;

// Lowest byte first on every host: 258 (0x0102) is written as 02 01 00 00.
void put_label_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFFU));
}

// The caller must have checked that four bytes remain at `at`. The unsigned char cast keeps a byte
// of 0x80 or more from being sign-extended over the higher bits.
std::uint32_t get_label_u32(std::string_view bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  return v;
}

struct DecodedLabel {
  std::string name;
  std::vector<std::uint32_t> nodes;
};

}  // namespace

Result<std::optional<std::string>> encode_secondary_labels_payload(const DirGraph& g) {
  if (!g.has_secondary_labels || g.secondary_labels->empty()) return std::optional<std::string>{};
  std::vector<std::pair<std::string_view, const std::vector<std::uint32_t>*>> labels;
  labels.reserve(g.secondary_labels->size());
  for (const auto& [key, members] : *g.secondary_labels) {
    std::string_view name = TESSEL_TRY(resolve_key(*g.interner, key));
    labels.emplace_back(name, &members);
  }
  // Sorting by name makes the bytes independent of the table's iteration order and of the key
  // values.
  std::sort(labels.begin(), labels.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out(kLabelsMagic);
  put_label_u32(out, kLabelsVersion);
  put_label_u32(out, static_cast<std::uint32_t>(labels.size()));
  for (const auto& [name, members] : labels) {
    put_label_u32(out, static_cast<std::uint32_t>(name.size()));
    out.append(name);
    // Sorted in a copy, since the graph is const here.
    std::vector<std::uint32_t> nodes = *members;
    std::sort(nodes.begin(), nodes.end());
    put_label_u32(out, static_cast<std::uint32_t>(nodes.size()));
    for (std::uint32_t n : nodes) put_label_u32(out, n);
  }
  return std::optional<std::string>(std::move(out));
}

Result<bool> load_secondary_labels_payload(std::string_view payload, DirGraph& g) {
  // The size test comes first, so the magic and version are read only from a payload that holds
  // all 16 header bytes.
  if (payload.size() < kLabelsHeaderSize || payload.substr(0, 8) != kLabelsMagic ||
      get_label_u32(payload, 8) != kLabelsVersion)
    return false;
  const std::uint32_t count = get_label_u32(payload, 12);
  std::size_t at = kLabelsHeaderSize;
  // `at` never passes the end of the payload, so the subtraction cannot wrap.
  auto fits = [&](std::size_t n) { return n <= payload.size() - at; };
  std::vector<DecodedLabel> decoded;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!fits(4)) return invalid_data("secondary_labels payload truncated (name len)");
    const std::size_t name_len = get_label_u32(payload, at);
    at += 4;
    // The extra 4 covers the node count behind the name, which is read below without a check of
    // its own.
    if (!fits(name_len + 4)) return invalid_data("secondary_labels payload truncated (name bytes)");
    std::string_view name = payload.substr(at, name_len);
    if (!is_valid_utf8(name))
      return invalid_data(fmt::format("secondary_labels payload: label name at byte {} is not valid UTF-8", at));
    if (name_len > kMaxNameBytes)
      return invalid_data(fmt::format("secondary_labels payload: a label name of {} bytes", name_len));
    at += name_len;
    const std::size_t node_count = get_label_u32(payload, at);
    at += 4;
    // Dividing the remaining bytes avoids overflow in node_count * 4, and it bounds the reserve
    // below by what the payload really holds.
    if (node_count > (payload.size() - at) / 4) return invalid_data("secondary_labels payload truncated (node list)");
    DecodedLabel label{std::string(name), {}};
    label.nodes.reserve(node_count);
    for (std::size_t k = 0; k < node_count; ++k, at += 4) label.nodes.push_back(get_label_u32(payload, at));
    decoded.push_back(std::move(label));
  }

  // Every name is checked before the first is registered.
  std::vector<std::string_view> names;
  names.reserve(decoded.size());
  for (const DecodedLabel& label : decoded) names.push_back(label.name);
  auto keys = intern_names(*g.interner, names);
  if (!keys.ok()) return invalid_data(fmt::format("secondary_labels payload: {}", keys.error().to_string()));
  for (std::size_t i = 0; i < decoded.size(); ++i) TESSEL_TRY(intern(g.interner, keys.value()[i], decoded[i].name));

  SecondaryLabelMap table;
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    const InternedKey label = keys.value()[i];
    std::vector<std::uint32_t> live;
    live.reserve(decoded[i].nodes.size());
    for (std::uint32_t n : decoded[i].nodes) {
      auto type = storage::backend_node_type(g.backend, n);
      // An index without a type has no live node behind it; a node's own type is not kept as a
      // secondary label.
      if (type && *type != label) live.push_back(n);
    }
    std::sort(live.begin(), live.end());
    live.erase(std::unique(live.begin(), live.end()), live.end());
    // A repeated label replaces the earlier list.
    if (live.empty())
      table.erase(label);
    else
      table.insert_or_assign(label, std::move(live));
  }
  if (!table.empty()) {
    // The table and its flag are set together, because the encoder tests the flag before it looks
    // at the table.
    g.secondary_labels = make_cow<SecondaryLabelMap>(std::move(table));
    g.has_secondary_labels = true;
  }
  return true;
}

}  // namespace tessel::graph_file
