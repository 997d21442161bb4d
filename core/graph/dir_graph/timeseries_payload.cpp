/*
 * Turns the time series of a graph's nodes into one postcard byte payload and back. The payload is
 * a node count followed, for each node, by its number, its date keys as text and its named
 * channels of doubles. Writer and reader must walk these fields in the same order, since nothing
 * in the bytes names them. The reader also checks what later users of a series rely on: ordered
 * keys, and channels as long as the key list.
 */
#include "graph/dir_graph/timeseries_payload.h"

#include <algorithm>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "datatypes/date.h"
#include "datatypes/postcard.h"
#include "graph/embeddings/embedding_payload.h"

namespace tessel {
namespace {

using metadata::BinaryCodecError;
using metadata::CodecResult;

// Expands to several statements, including a return, so it needs a braced block and a function
// that returns a CodecResult. It declares var in the surrounding scope, and a failed read leaves
// the function with the reader's message as a decode error.
#define SERIES_READ(var, expr)                                                 \
  auto var##_read = (expr);                                                    \
  if (!var##_read.ok()) return BinaryCodecError::decode(var##_read.message()); \
  auto var = std::move(var##_read).value()

}  // namespace

// Keys must be in ascending order and each channel must hold one value per key; neither is checked
// here, but decoding refuses a payload that breaks either rule.
CodecResult<std::vector<std::uint8_t>> encode_timeseries_payload(const NodeTimeseriesMap& series) {
  std::vector<std::uint32_t> nodes;
  nodes.reserve(series.size());
  for (const auto& [node, _] : series) nodes.push_back(node);
  // Sorting makes the bytes depend on the content alone, not on the map's iteration order: nodes 7
  // and 2 are written as 2, 7.
  std::sort(nodes.begin(), nodes.end());
  std::vector<std::uint8_t> out;
  PostcardWriter w(out);
  w.write_length(nodes.size());
  for (std::uint32_t node : nodes) {
    const NodeTimeseries& s = series.at(node);
    w.write_varint_u32(node);
    w.write_length(s.keys.size());
    for (Date key : s.keys) w.write_str(format_date_text(key));
    w.write_length(s.channels.size());  // a std::map: ascending names
    for (const auto& [name, values] : s.channels) {
      w.write_str(name);
      w.write_length(values.size());
      for (double v : values) w.write_f64(v);
    }
  }
  // The same limit as in decoding, tested once the whole payload is built, so an oversized one is
  // reported with its real size.
  if (out.size() > embeddings::kMaxPayloadBytes)
    return BinaryCodecError{BinaryCodecError::SizeLimit{out.size(), embeddings::kMaxPayloadBytes}};
  return out;
}

CodecResult<NodeTimeseriesMap> decode_timeseries_payload(std::span<const std::uint8_t> payload) {
  if (payload.size() > embeddings::kMaxPayloadBytes)
    return BinaryCodecError{BinaryCodecError::SizeLimit{payload.size(), embeddings::kMaxPayloadBytes}};
  PostcardReader r(payload);
  // 3 is the least an entry can take: one byte each for node number, key count and channel count.
  // The later calls follow suit, with 1 for a text, 2 for a channel and 8 for a double.
  SERIES_READ(count, r.read_length(3));
  NodeTimeseriesMap out;
  for (std::size_t i = 0; i < count; ++i) {
    SERIES_READ(node, r.read_varint_u32());
    NodeTimeseries s;
    SERIES_READ(key_count, r.read_length(1));
    s.keys.reserve(key_count);
    for (std::size_t k = 0; k < key_count; ++k) {
      SERIES_READ(text, r.read_str());
      std::optional<Date> date = parse_date_text(text);
      if (!date)
        return BinaryCodecError::decode(fmt::format("time series of node {}: key '{}' is not a date", node, text));
      // Only a step backwards is refused, so equal neighbouring dates pass.
      if (!s.keys.empty() && *date < s.keys.back())
        return BinaryCodecError::decode(fmt::format("time series of node {}: key '{}' comes before '{}'", node, text,
                                                    format_date_text(s.keys.back())));
      s.keys.push_back(*date);
    }
    SERIES_READ(channel_count, r.read_length(2));
    for (std::size_t c = 0; c < channel_count; ++c) {
      SERIES_READ(name, r.read_str());
      SERIES_READ(value_count, r.read_length(8));
      // A reader indexes every channel by key position.
      if (value_count != key_count)
        return BinaryCodecError::decode(fmt::format("time series of node {}: channel '{}' holds {} values for {} keys",
                                                    node, name, value_count, key_count));
      std::vector<double> values;
      values.reserve(value_count);
      for (std::size_t v = 0; v < value_count; ++v) {
        SERIES_READ(value, r.read_f64());
        values.push_back(value);
      }
      // emplace does not overwrite, so a repeated channel name shows up as a failed insertion and
      // ends the decoding.
      if (!s.channels.emplace(std::string(name), std::move(values)).second)
        return BinaryCodecError::decode(fmt::format("time series of node {}: channel '{}' twice", node, name));
    }
    // A node listed twice keeps its later series.
    out.insert_or_assign(node, std::move(s));
  }
  // The counts must account for every byte; anything left over fails the whole payload, although
  // all nodes were read.
  if (!r.at_end()) return BinaryCodecError{BinaryCodecError::TrailingBytes{r.remaining()}};
  return out;
}

}  // namespace tessel
