/*
 * Collects encoded records in one buffer and lays them out as a frame payload; the first failure
 * stays in the encoder, turns later appends into no-ops and is what the finish step returns.
 */
#include "graph/wal/frame_encoder.h"

#include "datatypes/postcard.h"
#include "graph/wal/wal_format.h"

namespace tessel::wal {

void append_wal_record(FramePayloadEncoder& encoder, const WalRecord& record) {
  if (encoder.error) return;
  encode_wal_record(record, encoder.buffer);
  // The size is known only after encoding, so the oversized record's bytes stay in the buffer,
  // uncounted; the error keeps them from being used.
  if (encoder.buffer.size() > encoder.limit) {
    PayloadCodecError e{PayloadCodecError::SizeLimit{encoder.buffer.size(), encoder.limit}};
    encoder.error = GraphError::file_io(e.to_io_error());
    return;
  }
  ++encoder.count;
}

void fail_encoder(FramePayloadEncoder& encoder, GraphError error) {
  if (!encoder.error) encoder.error = std::move(error);
}

Result<void> check_frame_size(std::uint64_t payload_length) {
  if (payload_length > kMaxFramePayload) return wal_io_error(IoErrorKind::InvalidData, "WAL frame exceeds 4 GiB");
  return ok();
}

Result<std::vector<std::uint8_t>> finish_frame_payload(const FramePayloadEncoder& encoder, std::uint64_t lsn) {
  if (encoder.error) return *encoder.error;
  std::vector<std::uint8_t> payload;
  // Two 64-bit varints take at most 10 bytes each.
  payload.reserve(encoder.buffer.size() + 20);
  PostcardWriter w(payload);
  w.write_varint_u64(lsn);
  w.write_varint_u64(encoder.count);
  w.write_raw(encoder.buffer);
  TESSEL_TRY(check_frame_size(payload.size()));
  return payload;
}

}  // namespace tessel::wal
