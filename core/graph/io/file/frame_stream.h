// The frames of one section, made by workers in any order, written to a
// file in their order as soon as the frames before them are out, so that a
// large save writes while it still compresses.
//
// The stream may learn where it writes after its first frames are made
// (the head before the section is sized once the other sections are
// encoded): until then it holds them. A section may also begin with room
// for a frame made last (the topology's part map, whose size is known from
// the start): that room is written when the stream is finished.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "datatypes/result.h"
#include "platform/replace_file.h"

namespace tessel::graph_file {

class FrameStream {
 public:
  // `frames` frames follow `leading` bytes of room. Called once, before the
  // first deposit.
  void expect(std::size_t frames, std::size_t leading);
  // Frame `i`, made: written with every frame after it that waits, unless
  // another thread is writing them (it then writes this one too).
  void deposit(std::size_t i, std::string frame);
  // The same for a frame the caller keeps too (it is not copied).
  void deposit(std::size_t i, std::shared_ptr<const std::string> frame);
  // The section starts at the writer's position; frames held until now are
  // written here. The writer is used by the stream until finish().
  void open(ReplacementWriter& writer);
  // The leading bytes, made once every frame is deposited.
  void set_leading(std::string bytes);
  // After every frame was deposited and the stream opened: writes what is
  // left and fills the room. Returns the section's stored size, or the
  // first failure of a write.
  Result<std::uint64_t> finish();

 private:
  // Writes what the order allows; called with `lock` held, returns with it
  // held, and lets it go while writing.
  void pump(std::unique_lock<std::mutex>& lock);

  std::mutex mu_;
  std::vector<std::shared_ptr<const std::string>> frames_;  // null until deposited
  std::size_t leading_ = 0;
  std::optional<std::string> leading_bytes_;
  bool expected_ = false;
  ReplacementWriter* writer_ = nullptr;
  std::optional<std::uint64_t> start_;  // where the room begins, once reserved
  std::size_t next_ = 0;                // the next frame to write
  bool writing_ = false;
  std::uint64_t stored_ = 0;
  std::optional<GraphError> failure_;
};

}  // namespace tessel::graph_file
