#include "graph/io/file/saved_frames.h"

#include <utility>

#include <absl/hash/hash.h>
#include <absl/strings/string_view.h>

namespace tessel::graph_file {

FramePayloadKey frame_payload_key(std::string_view payload) {
  // Through absl's own view: its hash of a std::string_view is the
  // standard library's, at half the speed.
  return FramePayloadKey{absl::HashOf(absl::string_view(payload.data(), payload.size())), payload.size()};
}

const SavedFrame* FrameReuse::find(const FramePayloadKey& key) const {
  if (!last_) return nullptr;
  auto it = last_->by_payload.find(key);
  return it == last_->by_payload.end() ? nullptr : &it->second;
}

void FrameReuse::keep(const FramePayloadKey& key, SavedFrame frame) {
  if (!frame.stored || made_bytes_ + frame.stored->size() > kMostSavedFrameBytes) return;
  const std::size_t bytes = frame.stored->size();
  if (made_->by_payload.try_emplace(key, std::move(frame)).second) made_bytes_ += bytes;
}

std::shared_ptr<const SavedFrames> FrameReuse::made() && { return std::move(made_); }

}  // namespace tessel::graph_file
