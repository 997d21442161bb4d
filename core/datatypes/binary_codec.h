// The "postcard-v1" payload envelope shared by every binary sidecar file of a
// disk directory and every binary section of a single graph file.
//
// Codec conventions: the codec is named "postcard-v1" and tagged by the one
// byte 2 (the only tag written or accepted). A payload, after encoding and
// before decoding, and the buffer that holds it decompressed, are limited to
// 2^31 bytes.
//
// Disk sidecar frame (the decompressed content of a framed sidecar file,
// stored as one zstd stream at level 3):
//
//   offset 0  8 bytes  magic "TQZDSC1" followed by one zero byte
//   offset 8  1 byte   codec tag, 2
//   offset 9  rest     the postcard payload
//
// Validity rule when the frame is removed: content shorter than 8 bytes or
// without the magic is the retired format and is refused; exactly 8 bytes is
// a truncated frame; a tag other than 2 is refused. Sections of a graph file
// carry no frame.
//
// The payloads themselves are written and read by their own codecs (the
// embedding stores' and the node time series' payload codecs); this layer
// carries what they share: the error type, the frame, the size admission
// and the loaders' view.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "datatypes/result.h"
#include "datatypes/value.h"

namespace tessel::metadata {

inline constexpr std::string_view kBinaryCodecName = "postcard-v1";
inline constexpr std::uint8_t kBinaryCodecTag = 2;
inline constexpr std::uint64_t kPayloadLimit = 2147483648ull;  // 2^31
inline constexpr std::array<std::uint8_t, 8> kDiskSidecarMagic = {'T', 'Q', 'Z', 'D', 'S', 'C', '1', 0};
inline constexpr std::size_t kDiskSidecarHeaderSize = 9;
inline constexpr int kSidecarZstdLevel = 3;

// The codec's one error type. Display texts are fixed.
struct BinaryCodecError {
  struct Encode {
    std::string codec, message;
  };
  struct Decode {
    std::string codec, message;
  };
  struct SizeLimit {
    std::uint64_t actual = 0, limit = 0;
  };
  struct AllocationLimit {
    std::uint64_t actual = 0, limit = 0;
  };
  struct TrailingBytes {
    std::uint64_t remaining = 0;
  };
  struct UnknownCodecVersion {
    std::uint8_t byte = 0;
  };

  std::variant<Encode, Decode, SizeLimit, AllocationLimit, TrailingBytes, UnknownCodecVersion> detail;

  static BinaryCodecError encode(std::string message);
  static BinaryCodecError decode(std::string message);

  std::string to_string() const;
  // The I/O error (kind invalid data) that carries this error's text.
  IoError to_io_error() const;
};

template <class T>
class [[nodiscard]] CodecResult {
 public:
  CodecResult(T value) : state_(std::in_place_index<0>, std::move(value)) {}                 // NOLINT
  CodecResult(BinaryCodecError error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  bool ok() const { return state_.index() == 0; }
  T& value() & { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  const BinaryCodecError& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, BinaryCodecError> state_;
};

// The refusal of a file written in the retired format; `artifact` names what
// was refused ("unframed disk sidecar", "TQZCOLv1/raw column sidecar").
std::string retired_format_message(std::string_view artifact);

// --- frame and admission --------------------------------------------------------
std::vector<std::uint8_t> frame_disk_sidecar(std::span<const std::uint8_t> payload);
// The payload (a view into `content`), or the refusal text.
MessageOr<std::span<const std::uint8_t>> unframe_disk_sidecar(std::span<const std::uint8_t> content);
// `SizeLimit` for a payload over the limit, `AllocationLimit` for a buffer
// whose reserved capacity is over it; nothing when both pass.
std::optional<BinaryCodecError> admit_payload(std::uint64_t payload_length, std::uint64_t buffer_capacity);
// `SizeLimit` when an encoded payload is over the limit.
std::optional<BinaryCodecError> check_encoded_size(std::uint64_t encoded_length);
// Frames an encoded payload and compresses it as one zstd stream at level 3,
// ready for the writer of a disk sidecar file.
CodecResult<std::vector<std::uint8_t>> compress_framed_sidecar(std::span<const std::uint8_t> payload);

// --- loaders' view -----------------------------------------------------------------------
//
// Both take the whole decompressed content and the capacity of the buffer
// holding it; every refusal is an I/O error of kind invalid data whose text
// names the file: "reading '{file}': {reason}".

template <class T>
using PayloadDecoder = CodecResult<T> (*)(std::span<const std::uint8_t>);

// A framed disk sidecar: unframe, admit, decode.
template <class T>
Result<T> read_disk_sidecar(std::string_view file, std::span<const std::uint8_t> content, std::uint64_t capacity,
                            PayloadDecoder<T> decode);
// A graph-file section (no frame): admit, decode.
template <class T>
Result<T> read_section_payload(std::string_view file, std::span<const std::uint8_t> payload, std::uint64_t capacity,
                               PayloadDecoder<T> decode);

// The error for `reason` about `file`, as the sidecar and section readers
// report it.
GraphError payload_file_error(std::string_view file, std::string reason);

namespace detail {
MessageOr<std::span<const std::uint8_t>> admit_disk_sidecar(std::span<const std::uint8_t> content,
                                                            std::uint64_t capacity);
}  // namespace detail

template <class T>
Result<T> read_disk_sidecar(std::string_view file, std::span<const std::uint8_t> content, std::uint64_t capacity,
                            PayloadDecoder<T> decode) {
  auto payload = detail::admit_disk_sidecar(content, capacity);
  if (!payload.ok()) return payload_file_error(file, std::move(payload).message());
  auto decoded = decode(*payload);
  if (!decoded.ok())
    return payload_file_error(file, "disk sidecar payload is undecodable: " + decoded.error().to_string());
  return std::move(decoded).value();
}

template <class T>
Result<T> read_section_payload(std::string_view file, std::span<const std::uint8_t> payload, std::uint64_t capacity,
                               PayloadDecoder<T> decode) {
  if (auto refused = admit_payload(payload.size(), capacity)) {
    return payload_file_error(file, "binary payload envelope is invalid: " + refused->to_string());
  }
  auto decoded = decode(payload);
  if (!decoded.ok()) return payload_file_error(file, "binary deserialization failed: " + decoded.error().to_string());
  return std::move(decoded).value();
}

}  // namespace tessel::metadata
