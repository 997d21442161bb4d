// FramePayloadEncoder: the records of one frame, encoded back to back into one
// buffer as they are accepted. The frame writer prefixes the sequence number
// and the record count when it lays out the payload.
//
// Invariant: once `error` is set no further record enters the buffer, and the
// frame writer refuses to use it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "datatypes/graph_error.h"
#include "graph/wal/records/wal_record.h"

namespace tessel::wal {

struct FramePayloadEncoder {
  std::vector<std::uint8_t> buffer;
  std::uint64_t limit = kMaxPayloadBytes;
  std::uint64_t count = 0;
  // The first failure: an I/O error of kind invalid data carrying the codec
  // error's text, or an internal error of the commit encoder.
  std::optional<GraphError> error;
};

// Encodes the record onto the buffer unless an earlier record failed; a
// buffer that grows past `limit` records SizeLimit and takes nothing more.
void append_wal_record(FramePayloadEncoder& encoder, const WalRecord& record);

// Records a failure of the commit encoder itself (the first one wins).
void fail_encoder(FramePayloadEncoder& encoder, GraphError error);

// The whole frame payload: sequence number, count, then the buffer. Fails with
// the encoder's error, or when the payload would exceed the frame limit
// ("WAL frame exceeds 4 GiB").
Result<std::vector<std::uint8_t>> finish_frame_payload(const FramePayloadEncoder& encoder, std::uint64_t lsn);

// Refuses a payload length the 32-bit frame length cannot carry.
Result<void> check_frame_size(std::uint64_t payload_length);

}  // namespace tessel::wal
