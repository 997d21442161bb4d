#include "graph/io/file/checkpoint_paths.h"

#include "graph/io/disk_workspace/spill_dirs.h"
#include "platform/file_system.h"

namespace tessel::graph_file {
namespace {

GraphError needs_filename() {
  return GraphError::file_io(IoError::with_kind(IoErrorKind::InvalidInput, "checkpoint path needs a filename"));
}

bool is_not_found(const GraphError& error) {
  const auto* io = error.as<GraphError::FileIo>();
  return io != nullptr && io->error.kind == IoErrorKind::NotFound;
}

// Both identities exist and are equal.
Result<bool> same_file(const std::string& a, const std::string& b) {
  auto ia = TESSEL_TRY(file_identity(a));
  auto ib = TESSEL_TRY(file_identity(b));
  return ia.has_value() && ib.has_value() && *ia == *ib;
}

}  // namespace

Result<std::optional<FileIdentity>> file_identity(const std::string& path) {
  auto st = platform::file_system().stat(path);
  if (!st.ok()) {
    if (is_not_found(st.error())) return std::optional<FileIdentity>();
    return std::move(st).error();
  }
  return std::optional<FileIdentity>(platform::file_identity_of(*st));
}

Result<std::optional<std::string>> canonical_checkpoint_path(std::string_view path) {
  // Trailing separators and "." components say nothing about the name.
  std::string_view p = path;
  for (;;) {
    if (p.size() > 1 && p.back() == '/') {
      p.remove_suffix(1);
    } else if (p.size() > 2 && p.ends_with("/.")) {
      p.remove_suffix(2);
    } else {
      break;
    }
  }
  auto slash = p.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return needs_filename();
  std::string parent;
  if (slash != std::string_view::npos) parent = std::string(slash == 0 ? "/" : p.substr(0, slash));
  if (parent.empty()) parent = ".";
  auto canonical = platform::file_system().canonical_path(parent);
  if (!canonical.ok()) return std::optional<std::string>();
  return std::optional<std::string>(platform::path_join(*canonical, name));
}

Result<bool> same_graph_target(std::string_view a, std::string_view b) {
  if (disk_workspace::same_path_components(a, b)) return true;
  auto ca = TESSEL_TRY(canonical_checkpoint_path(a));
  auto cb = TESSEL_TRY(canonical_checkpoint_path(b));
  if (ca.has_value() && cb.has_value() && disk_workspace::same_path_components(*ca, *cb)) return true;
  if (TESSEL_TRY(same_file(std::string(a) + ".lock", std::string(b) + ".lock"))) return true;
  if (TESSEL_TRY(same_file(std::string(a) + "-wal", std::string(b) + "-wal"))) return true;
  return false;
}

}  // namespace tessel::graph_file
