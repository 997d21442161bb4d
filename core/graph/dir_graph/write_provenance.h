// The provenance a graph stamps on what one write creates or changes
// ("git_sha", "modified_by"), set for the write and put back afterwards.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "graph/dir_graph/dir_graph.h"

namespace tessel {

// Sets the graph's provenance for one write and puts the previous values back.
class ProvenanceSlots {
 public:
  ProvenanceSlots(DirGraph& g, std::optional<std::string> git_sha, std::optional<std::string> modified_by)
      : g_(g),
        git_sha_(std::exchange(g.git_sha, std::move(git_sha))),
        modified_by_(std::exchange(g.modified_by, std::move(modified_by))) {}
  ~ProvenanceSlots() {
    g_.git_sha = std::move(git_sha_);
    g_.modified_by = std::move(modified_by_);
  }
  ProvenanceSlots(const ProvenanceSlots&) = delete;
  ProvenanceSlots& operator=(const ProvenanceSlots&) = delete;

 private:
  DirGraph& g_;
  std::optional<std::string> git_sha_;
  std::optional<std::string> modified_by_;
};

}  // namespace tessel
