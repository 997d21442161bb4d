/*
 * Wraps encoded metadata for storage on disk and checks it on the way back. Writing puts a magic
 * and a codec tag before the payload and then compresses the whole frame; reading, on content
 * already decompressed, checks the frame first and the size limit after it. Refusals come back as
 * values, either a BinaryCodecError or a plain message, and the last function turns such a message
 * into a graph error that names the file.
 */
#include "datatypes/binary_codec.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <zstd.h>

#include "datatypes/text_util.h"

namespace tessel::metadata {

// This factory and the next fill in the codec's name, so callers pass only the reason.
BinaryCodecError BinaryCodecError::encode(std::string message) {
  return BinaryCodecError{Encode{std::string(kBinaryCodecName), std::move(message)}};
}

BinaryCodecError BinaryCodecError::decode(std::string message) {
  return BinaryCodecError{Decode{std::string(kBinaryCodecName), std::move(message)}};
}

std::string BinaryCodecError::to_string() const {
  // The visit covers each alternative by type, so a new kind of error without a case here does not
  // compile.
  return std::visit(
      Overloaded{
          [](const Encode& e) { return fmt::format("{} encode failed: {}", e.codec, e.message); },
          [](const Decode& e) { return fmt::format("{} decode failed: {}", e.codec, e.message); },
          [](const SizeLimit& e) { return fmt::format("payload is {} bytes; limit is {}", e.actual, e.limit); },
          [](const AllocationLimit& e) {
            return fmt::format("payload allocation is {} bytes; limit is {}", e.actual, e.limit);
          },
          [](const TrailingBytes& e) { return fmt::format("payload has {} trailing bytes", e.remaining); },
          [](const UnknownCodecVersion& e) { return fmt::format("unknown binary codec version {}", e.byte); },
      },
      detail);
}

// Each kind of codec error becomes InvalidData; the details survive only in the text.
IoError BinaryCodecError::to_io_error() const { return IoError::with_kind(IoErrorKind::InvalidData, to_string()); }

std::string retired_format_message(std::string_view artifact) {
  return fmt::format(
      "Unsupported pre-0.14 bincode persistence: {}. This build reads Postcard persistence only. Open the artifact "
      "with tessel 0.13.4 and re-save or re-export it, then retry; alternatively rebuild it from the original source.",
      artifact);
}

// --- frame and admission ----------------------------------------------------------

std::vector<std::uint8_t> frame_disk_sidecar(std::span<const std::uint8_t> payload) {
  // The header is the magic followed by one tag byte, so kDiskSidecarHeaderSize must stay one more
  // than the magic's length.
  std::vector<std::uint8_t> out(payload.size() + kDiskSidecarHeaderSize);
  std::memcpy(out.data(), kDiskSidecarMagic.data(), kDiskSidecarMagic.size());
  out[kDiskSidecarMagic.size()] = kBinaryCodecTag;
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!payload.empty()) std::memcpy(out.data() + kDiskSidecarHeaderSize, payload.data(), payload.size());
  return out;
}

// Copies nothing: the result is a view into content, which must outlive it.
MessageOr<std::span<const std::uint8_t>> unframe_disk_sidecar(std::span<const std::uint8_t> content) {
  // The length is tested first because std::equal reads as many bytes as the magic has. Content
  // that is too short or starts differently is reported as the retired format, not as damage.
  if (content.size() < kDiskSidecarMagic.size() ||
      !std::equal(kDiskSidecarMagic.begin(), kDiskSidecarMagic.end(), content.begin())) {
    return fail_text(retired_format_message("unframed disk sidecar"));
  }
  // The magic is all there is, so reading the tag below would go past the end.
  if (content.size() == kDiskSidecarMagic.size()) return fail_text("disk codec frame is truncated");
  std::uint8_t tag = content[kDiskSidecarMagic.size()];
  if (tag != kBinaryCodecTag) {
    BinaryCodecError e{BinaryCodecError::UnknownCodecVersion{tag}};
    return fail_text("disk sidecar has an invalid codec tag: " + e.to_string());
  }
  // A frame with nothing after its tag is valid and gives an empty payload.
  return content.subspan(kDiskSidecarHeaderSize);
}

// Checks the payload's length and the capacity of the buffer behind it separately, since a small
// payload can sit in a huge allocation. A value equal to the limit is accepted.
std::optional<BinaryCodecError> admit_payload(std::uint64_t payload_length, std::uint64_t buffer_capacity) {
  if (payload_length > kPayloadLimit)
    return BinaryCodecError{BinaryCodecError::SizeLimit{payload_length, kPayloadLimit}};
  if (buffer_capacity > kPayloadLimit) {
    return BinaryCodecError{BinaryCodecError::AllocationLimit{buffer_capacity, kPayloadLimit}};
  }
  return std::nullopt;
}

std::optional<BinaryCodecError> check_encoded_size(std::uint64_t encoded_length) {
  if (encoded_length > kPayloadLimit)
    return BinaryCodecError{BinaryCodecError::SizeLimit{encoded_length, kPayloadLimit}};
  return std::nullopt;
}

CodecResult<std::vector<std::uint8_t>> compress_framed_sidecar(std::span<const std::uint8_t> payload) {
  // Checked before the frame is built, so an oversized payload costs no allocation. The limit
  // applies to the payload without its header.
  if (auto e = check_encoded_size(payload.size())) return *e;
  std::vector<std::uint8_t> framed = frame_disk_sidecar(payload);
  // ZSTD_compressBound gives the worst-case size, so the output cannot run out of room.
  std::vector<std::uint8_t> out(ZSTD_compressBound(framed.size()));
  std::size_t n = ZSTD_compress(out.data(), out.size(), framed.data(), framed.size(), kSidecarZstdLevel);
  // The same return value carries either the compressed size or an error code, so it must be
  // tested before it is used as a length.
  if (ZSTD_isError(n)) return BinaryCodecError::encode(ZSTD_getErrorName(n));
  out.resize(n);
  return out;
}

namespace detail {
// capacity is that of the caller's buffer, which a span cannot tell. The frame is checked first,
// so the size test sees the payload without its header.
MessageOr<std::span<const std::uint8_t>> admit_disk_sidecar(std::span<const std::uint8_t> content,
                                                            std::uint64_t capacity) {
  auto payload = unframe_disk_sidecar(content);
  if (!payload.ok()) return payload;
  if (auto refused = admit_payload(payload->size(), capacity)) {
    return fail_text("disk sidecar payload is undecodable: " + refused->to_string());
  }
  return payload;
}
}  // namespace detail

// Adds the file and the action "reading" to the reason, so the message says which file was bad.
GraphError payload_file_error(std::string_view file, std::string reason) {
  return GraphError::file_io(
      IoError::with_kind(IoErrorKind::InvalidData, std::move(reason)).with_context("reading", file));
}

}  // namespace tessel::metadata
