/*
 * Builds and checks the parts of a WAL file that surround the record payloads. A frame is the
 * payload length, its checksum and then the payload, with both numbers little-endian. The header
 * helpers judge the version byte and recognise a header whose write was cut short. Errors made
 * here go through wal_io_error, and error_message and error_kind take them apart again.
 */
#include "graph/wal/wal_format.h"

#include <zlib.h>

#include <algorithm>

#include <fmt/format.h>

#include "datatypes/binary_codec.h"

namespace tessel::wal {

std::string wal_path_for(std::string_view graph_path) { return std::string(graph_path) + "-wal"; }

std::uint32_t frame_checksum(std::span<const std::uint8_t> bytes) {
  uLong crc = crc32(0L, Z_NULL, 0);
  // zlib takes a 32-bit length; feed large inputs in pieces.
  std::size_t pos = 0;
  // The running checksum is passed back in, so the result equals a single pass; 3 GiB goes in as
  // three pieces. Empty input skips the loop and gives 0.
  while (pos < bytes.size()) {
    auto n = static_cast<uInt>(std::min<std::size_t>(bytes.size() - pos, 1u << 30));
    crc = crc32(crc, bytes.data() + pos, n);
    pos += n;
  }
  return static_cast<std::uint32_t>(crc);
}

Result<void> check_log_version(std::uint8_t version) {
  if (version >= kWalOldestVersion && version <= kWalVersion) return ok();
  if (version == 1) {
    return wal_io_error(IoErrorKind::InvalidData, metadata::retired_format_message("WAL format v1"));
  }
  return wal_io_error(
      IoErrorKind::InvalidData,
      fmt::format("unsupported WAL format version {} (this build reads v{}-v{}). A WAL newer than the binary cannot "
                  "be replayed safely: open the graph with a matching tessel build to recover it, or delete the "
                  "'-wal' sidecar to discard work committed since the last save() checkpoint.",
                  version, kWalOldestVersion, kWalVersion));
}

GraphError bad_magic_error() { return wal_io_error(IoErrorKind::InvalidData, "not a tessel WAL file (bad magic)"); }

bool is_torn_header(std::span<const std::uint8_t> bytes) {
  // This bound also keeps the prefix comparison below inside kWalHeader. Empty input counts as
  // torn, and a complete, intact header also answers true.
  if (bytes.size() > kWalHeaderSize) return false;
  if (std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; })) return true;
  return std::equal(bytes.begin(), bytes.end(), kWalHeader.begin());
}

std::vector<std::uint8_t> build_frame(std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> frame;
  frame.reserve(kFrameHeaderSize + payload.size());
  // The payload must fit a 32-bit length. A length of 300 is written as 2C 01 00 00.
  const auto len = static_cast<std::uint32_t>(payload.size());
  const std::uint32_t crc = frame_checksum(payload);
  for (int i = 0; i < 4; ++i) frame.push_back(static_cast<std::uint8_t>(len >> (8 * i)));
  for (int i = 0; i < 4; ++i) frame.push_back(static_cast<std::uint8_t>(crc >> (8 * i)));
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

GraphError wal_io_error(IoErrorKind kind, std::string message) {
  return GraphError::file_io(IoError::with_kind(kind, std::move(message)));
}

std::string error_message(const GraphError& error) {
  if (const auto* io = error.as<GraphError::FileIo>()) return io->error.message;
  return error.to_string();
}

IoErrorKind error_kind(const GraphError& error) {
  if (const auto* io = error.as<GraphError::FileIo>()) return io->error.kind;
  // Errors that are not file errors also come back as Other.
  return IoErrorKind::Other;
}

}  // namespace tessel::wal
