/*
 * Appends a section's frames to a writer in index order, though they may be deposited in another
 * order and from several threads. expect has to size the frame list before the first deposit;
 * writing starts once a writer is open as well. Whichever call finds work in pump does the
 * writing, without holding the lock, while other callers store their frame and return. finish
 * needs the deposits to have returned, and then fills the room kept at the start.
 */
#include "graph/io/file/frame_stream.h"

#include <utility>

namespace tessel::graph_file {

void FrameStream::expect(std::size_t frames, std::size_t leading) {
  std::unique_lock lock(mu_);
  frames_.resize(frames);
  leading_ = leading;
  expected_ = true;
  pump(lock);
}

void FrameStream::deposit(std::size_t i, std::string frame) {
  deposit(i, std::make_shared<const std::string>(std::move(frame)));
}

void FrameStream::deposit(std::size_t i, std::shared_ptr<const std::string> frame) {
  std::unique_lock lock(mu_);
  if (i >= frames_.size() || frame == nullptr) {
    if (!failure_) failure_ = GraphError::internal("a frame beyond the section was deposited", TESSEL_HERE);
    return;
  }
  frames_[i] = std::move(frame);
  pump(lock);
}

void FrameStream::open(ReplacementWriter& writer) {
  std::unique_lock lock(mu_);
  writer_ = &writer;
  pump(lock);
}

void FrameStream::set_leading(std::string bytes) {
  std::unique_lock lock(mu_);
  leading_bytes_.emplace(std::move(bytes));
}

void FrameStream::pump(std::unique_lock<std::mutex>& lock) {
  if (writing_ || writer_ == nullptr || !expected_ || failure_) return;
  writing_ = true;
  if (!start_) {
    start_ = writer_->position();
    std::string room(leading_, '\0');
    lock.unlock();
    Result<void> reserved = writer_->append(room);
    lock.lock();
    if (!reserved.ok()) failure_ = std::move(reserved).error();
  }
  // The test runs under the lock, so a frame stored during an append is picked up here. With 1 and
  // 2 waiting, depositing 0 writes all three.
  while (!failure_ && next_ < frames_.size() && frames_[next_] != nullptr) {
    std::shared_ptr<const std::string> frame = std::move(frames_[next_]);
    ++next_;
    lock.unlock();
    Result<void> written = writer_->append(*frame);
    const std::size_t size = frame->size();
    frame.reset();  // its memory (unless kept elsewhere) goes before the lock is taken again
    lock.lock();
    if (!written.ok())
      failure_ = std::move(written).error();
    else
      stored_ += size;
  }
  writing_ = false;
}

Result<std::uint64_t> FrameStream::finish() {
  std::unique_lock lock(mu_);
  pump(lock);
  if (failure_) return *failure_;
  TESSEL_CHECK(writer_ != nullptr && start_.has_value(), "the frame stream was opened");
  TESSEL_CHECK(next_ == frames_.size(), "every frame of the stream was deposited");
  if (leading_ > 0) {
    TESSEL_CHECK(leading_bytes_.has_value() && leading_bytes_->size() == leading_,
                 "the leading bytes fill their room exactly");
    // `start_` is where pump reserved the zeros, ahead of the first frame.
    TESSEL_TRY(writer_->write_at(*start_, *leading_bytes_));
  }
  writer_ = nullptr;
  return stored_ + leading_;
}

}  // namespace tessel::graph_file
