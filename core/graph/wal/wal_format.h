// The write-ahead log file "<graph path>-wal".
//
// File layout (integers little-endian):
//
//   offset 0   4 bytes   magic "TWAL"
//   offset 4   1 byte    version: 10 when written; 2..10 are read (the frame
//                        format is the same for all of them); 1 is the
//                        retired format and is refused
//   offset 5   frames, back to back, to the end of the file
//
// Frame layout:
//
//   +0   u32   len, byte length of the payload (at most 0xFFFFFFFF)
//   +4   u32   crc, CRC-32 (IEEE 802.3, zlib's crc32) of the payload
//   +8   len   payload: a WalFrame payload (wal_record.h)
//
// The 5-byte header alone is an empty log. A frame is valid when it is read
// whole, its checksum matches and its payload decodes; reading stops at the
// first frame that is not, and everything before it is kept. A frame that
// runs past the end of the file (or a file that ends inside `len`, `crc` or
// the payload) is a torn tail. Invariant: a frame never spans the 4 GiB
// limit, and the sequence numbers of consecutive frames increase.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "datatypes/result.h"

namespace tessel::wal {

inline constexpr std::array<std::uint8_t, 4> kWalMagic = {'T', 'W', 'A', 'L'};
inline constexpr std::uint8_t kWalVersion = 10;
inline constexpr std::uint8_t kWalOldestVersion = 2;
inline constexpr std::uint64_t kWalHeaderSize = 5;
inline constexpr std::uint64_t kFrameHeaderSize = 8;
inline constexpr std::uint64_t kMaxFramePayload = 0xFFFFFFFFull;
inline constexpr std::size_t kReadBufferSize = 8192;

// The five bytes of an empty current-version log.
inline constexpr std::array<std::uint8_t, 5> kWalHeader = {'T', 'W', 'A', 'L', kWalVersion};

// "<graph path>-wal"
std::string wal_path_for(std::string_view graph_path);

// CRC-32 (IEEE) of the bytes.
std::uint32_t frame_checksum(std::span<const std::uint8_t> bytes);

// Accepts versions 2..10; anything else is an InvalidData error.
Result<void> check_log_version(std::uint8_t version);
// The error for a header whose first four bytes are not "TWAL".
GraphError bad_magic_error();

// Whether a file of at most five bytes is an empty log whose header write was
// torn: all zeros, or a prefix of the current header.
bool is_torn_header(std::span<const std::uint8_t> bytes);

// One frame: len, crc, payload. REQUIRES: payload.size() <= kMaxFramePayload.
std::vector<std::uint8_t> build_frame(std::span<const std::uint8_t> payload);

// An I/O error of a given kind with a message of this layer.
GraphError wal_io_error(IoErrorKind kind, std::string message);
// The message of an error as callers display it (the I/O message for FileIo).
std::string error_message(const GraphError& error);
// The I/O kind of a FileIo error; Other for anything else.
IoErrorKind error_kind(const GraphError& error);

}  // namespace tessel::wal
