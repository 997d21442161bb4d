// libFuzzer target: any bytes, read as a write-ahead log, must recover a
// prefix of intact frames and replay it onto a new graph, or fail with an
// error; never crash, hang or exhaust memory or the stack. Every frame the
// reader keeps must encode back to a payload that decodes to the same frame.
//
// The first byte picks how the rest is read: even, as the log file itself;
// odd, as payloads that get valid frames around them ("TWAL", version, then
// per payload a two-byte little-endian length and that many bytes, framed
// with the right length and checksum), so the fuzzer reaches the record
// decoder and the replay without having to find checksums.
//
// Seeds in seeds/wal_reader: a log a durable graph wrote (whole, and with its
// last frame cut), its frames' payloads one by one and together, and one
// payload per record kind with every field at its default ("kind-NN", NN the
// record's tag) plus all kinds in one frame. Run it as
//   build/fuzz/core/fuzz/wal_reader_fuzz -max_total_time=180 corpus/ core/fuzz/seeds/wal_reader
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "graph/dir_graph/dir_graph.h"
#include "graph/mutation/wal_replay/install.h"
#include "graph/mutation/wal_replay/plan.h"
#include "graph/wal/records/wal_record.h"
#include "graph/wal/wal_format.h"
#include "graph/wal/wal_reader.h"

namespace {

using namespace tessel;

std::vector<std::uint8_t> framed_log(std::span<const std::uint8_t> rest) {
  std::vector<std::uint8_t> log(wal::kWalHeader.begin(), wal::kWalHeader.end());
  while (rest.size() >= 2) {
    const std::size_t want = static_cast<std::size_t>(rest[0]) | static_cast<std::size_t>(rest[1]) << 8;
    rest = rest.subspan(2);
    const std::size_t len = std::min(want, rest.size());
    std::vector<std::uint8_t> frame = wal::build_frame(rest.first(len));
    log.insert(log.end(), frame.begin(), frame.end());
    rest = rest.subspan(len);
  }
  return log;
}

// A decoded frame encodes to a payload that decodes to a frame encoding to
// the same bytes again.
void check_round_trip(const wal::WalFrame& frame) {
  const std::vector<std::uint8_t> once = wal::encode_wal_frame_payload(frame.lsn, frame.records);
  auto again = wal::decode_wal_frame_payload(once);
  if (!again.ok()) __builtin_trap();
  if (wal::encode_wal_frame_payload(again.value().lsn, again.value().records) != once) __builtin_trap();
}

void recover(std::span<const std::uint8_t> log) {
  // The reader reads through a descriptor, as it reads a file.
  const int fd = ::memfd_create("wal", MFD_CLOEXEC);
  if (fd < 0) return;
  std::size_t written = 0;
  while (written < log.size()) {
    const ssize_t n = ::write(fd, log.data() + written, log.size() - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  if (written == log.size() && ::lseek(fd, 0, SEEK_SET) == 0) {
    replay::ReplayState state = replay::new_replay_state(0);
    wal::BufferedLogReader reader(fd);
    auto scan = wal::scan_log(reader, log.size(), [&](wal::WalFrame&& frame) {
      check_round_trip(frame);
      replay::stage_wal_frame(state, frame);
    });
    if (scan.ok()) {
      SharedDirGraph graph = make_cow<DirGraph>(DirGraph::create());
      auto replayed = replay::replay_staged_frames(graph, state);
      if (!replayed.ok()) (void)replayed.message();
    } else {
      (void)scan.error().to_string();
    }
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  if (data[0] & 1) {
    recover(framed_log(rest));
  } else {
    recover(rest);
  }
  // The payload decoder on its own, without the frame around it.
  auto frame = wal::decode_wal_frame_payload(rest);
  if (frame.ok()) check_round_trip(frame.value());
  return 0;
}
