// The small helpers the graph file's section code shares: its error
// messages, byte views, zstd context deleters and the node groups a save
// writes. The sections are framed in graph_sections.cpp, the topology payload
// is read in topology_payload.cpp and the column sections are written in
// column_sections_write.cpp and read in column_sections_read.cpp.
#pragma once

#include "datatypes/binary_codec.h"
#include "graph/io/file/packed_columns.h"
#include "graph/io/file/saved_frames.h"

#include <fcntl.h>
#include <sys/sysinfo.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <optional>

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include "datatypes/byte_order.h"
#include "datatypes/postcard.h"
#include "datatypes/text_util.h"
#include "datatypes/utf8.h"
#include "datatypes/value_binary.h"
#include "graph/dir_graph/index_maintenance.h"
#include "graph/dir_graph/node_write.h"
#include "graph/io/file/column_buffers.h"
#include "graph/io/file/load_estimate.h"
#include "graph/parallel/query_pool.h"
#include "graph/storage/backend/backend_write.h"
#include "graph/storage/column_store/column_store.h"
#include "graph/storage/column_store/packed_entry.h"
#include "graph/storage/disk/disk_storage_files.h"
#include "graph/storage/interner/string_interner.h"
#include "graph/storage/memory/slot_table.h"
#include "platform/file_system.h"

namespace tessel::graph_file::sections_detail {

inline GraphError other_error(std::string message) {
  return GraphError::file_io(IoError::with_kind(IoErrorKind::Other, std::move(message)));
}

inline GraphError decode_failure(std::string_view message) {
  return invalid_data("binary deserialization failed: " +
                      metadata::BinaryCodecError::decode(std::string(message)).to_string());
}

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

inline std::string to_string(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

struct CCtxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};

struct DCtxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// The node's properties, whether held in its type's column store or inline.
inline std::vector<storage::KeyValue> node_properties(const DirGraph& g, NodeIndex n) {
  std::vector<storage::KeyValue> out;
  auto view = storage::resolve_node_view(g.backend, n);
  if (!view) return out;
  if (view->is_columnar()) {
    storage::column_store_row_values(*view->store, view->row, out);
  } else if (const auto* inl = view->record->inline_properties()) {
    out = *inl;
  }
  return out;
}

// Live node indices per type, ascending: over a memory backend, the groups
// the graph's last save made while its heap holds what it held then.
inline std::shared_ptr<const SavedNodeGroups> node_groups_to_save(const DirGraph& g) {
  const storage::GraphBackend& inner = g.backend.innermost();
  const bool memory = inner.kind() == storage::BackendKind::Memory;
  const std::uint64_t stamp = memory ? inner.heap().graph.content_stamp() : 0;
  if (std::shared_ptr<const SavedNodeGroups> kept = g.saved_node_groups.get().value_or(nullptr);
      memory && kept != nullptr && kept->heap_stamp == stamp)
    return kept;
  auto made = std::make_shared<SavedNodeGroups>();
  made->heap_stamp = stamp;
  made->groups = indexes::group_nodes_by_type(g.backend);
  if (memory) g.saved_node_groups.set(made);
  return made;
}

// Each group by its type's name.
inline std::map<std::string, const indexes::TypeGroup*> groups_by_type_name(
    const DirGraph& g, const std::vector<indexes::TypeGroup>& groups) {
  std::map<std::string, const indexes::TypeGroup*> out;
  for (const indexes::TypeGroup& group : groups) {
    const std::string* name = g.interner->find(group.type);
    if (name != nullptr) out.emplace(*name, &group);
  }
  return out;
}

}  // namespace tessel::graph_file::sections_detail
