// The I/O errors of the disk graph layer: a kind and a message.
#pragma once

#include <string>
#include <utility>

#include "datatypes/graph_error.h"

namespace tessel::disk {

inline GraphError disk_error(IoErrorKind kind, std::string message) {
  return GraphError::file_io(IoError::with_kind(kind, std::move(message)));
}

inline bool has_io_kind(const GraphError& e, IoErrorKind kind) {
  const auto* f = e.as<GraphError::FileIo>();
  return f != nullptr && f->error.kind == kind;
}

}  // namespace tessel::disk
