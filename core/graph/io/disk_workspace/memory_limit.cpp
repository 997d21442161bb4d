/*
 * Keeps a graph's column stores within its heap limit by writing the largest ones to private
 * directories. apply_memory_limit wraps enforce_memory_limit: it supplies the registry and saves a
 * generated directory in the graph, so later calls spill to the same place. enforce_memory_limit
 * first measures the stores, then chooses a directory, and spills store by store until its running
 * total fits. unspill_column_stores goes the other way, with the limit lifted for the duration.
 */
#include "graph/io/disk_workspace/memory_limit.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "graph/dir_graph/vacuum.h"
#include "graph/storage/backend/backend_write.h"
#include "graph/storage/column_store/column_store.h"
#include "graph/storage/interner/string_interner.h"
#include "platform/file_system.h"

namespace tessel::disk_workspace {
namespace {

bool already_exists(const GraphError& e) {
  const auto* io = e.as<GraphError::FileIo>();
  return io != nullptr && io->error.os_code == EEXIST;
}

// Makes the directory with mode 0700, or accepts an existing one only when it
// is a real directory of this user that nobody else can enter. A generated
// name under a shared temporary base can be planted in advance; adopting
// someone else's directory or link would hand them our columns.
Result<void> ensure_private_dir(const std::string& path) {
  auto& fs = platform::file_system();
  // Creating first and checking only on EEXIST leaves no gap between a check and the creation.
  auto made = fs.mkdir(path, 0700);
  if (made.ok()) return ok();
  if (!already_exists(made.error())) return std::move(made).error();
  // lstat does not follow a link, so a link to a directory is seen as a link and refused.
  platform::FileStat st = TESSEL_TRY(fs.lstat(path));
  if (!st.is_directory || st.is_symlink || st.uid != static_cast<std::uint32_t>(::geteuid())) {
    return GraphError::file_io(
        IoError::with_kind(IoErrorKind::PermissionDenied, fmt::format("'{}' is not a private directory", path)));
  }
  return ok();
}

Result<void> ensure_dir_chain(const std::string& path) {
  // The caller's own directory may need its parents; a generated one lies
  // directly in the temporary base.
  std::string parent = platform::parent_dir(path);
  if (parent != path && parent != "." && parent != "/") {
    auto st = platform::file_system().stat(parent);
    // Existing parents need only be there; missing ones are created from the top down, each with
    // mode 0700.
    if (!st.ok()) TESSEL_TRY(ensure_dir_chain(parent));
  }
  return ensure_private_dir(path);
}

}  // namespace

void enforce_memory_limit(DirGraph& g, SpillSettings& spill) {
  if (!g.memory_limit.has_value()) return;
  const std::uint64_t limit = *g.memory_limit;
  const auto& stores = storage::iter_column_stores(g.backend);
  bool any_unspilled = false;
  for (const auto& [key, store] : stores) {
    if (storage::column_store_spillable_bytes(*store) > 0) any_unspilled = true;
  }
  if (!any_unspilled) return;
  std::uint64_t total = 0;
  for (const auto& [key, store] : stores) {
    std::uint64_t bytes = storage::column_store_heap_bytes(*store);
    // An unsigned sum that wraps comes out smaller than total, and is then held at UINT64_MAX so
    // that it still exceeds the limit.
    total = total + bytes < total ? UINT64_MAX : total + bytes;
  }
  if (total <= limit) return;

  // Chosen only after the early returns, so a graph within its limit never gets a directory.
  if (!spill.spill_dir.has_value()) {
    spill.spill_dir = temp_dir_path(kSpillPrefix);
    spill.generated = true;
  }
  // Listed before anything is created, so a spill that fails halfway still leaves its directory
  // registered.
  if (spill.generated) spill.registry->add(*spill.spill_dir);

  struct Entry {
    std::string name;
    std::uint64_t heap_bytes;
  };
  std::vector<Entry> entries;
  for (const auto& [key, store] : stores) {
    auto name = resolve_key(*g.interner, key);
    if (!name.ok()) continue;
    entries.push_back(Entry{std::string(*name), storage::column_store_heap_bytes(*store)});
  }
  // Stores of equal size keep the order of the iteration.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.heap_bytes > b.heap_bytes; });

  const std::string& dir = *spill.spill_dir;
  for (const Entry& entry : entries) {
    // With heaps of 80, 40 and 2 and a limit of 42, the total of 122 drops to 42 after the first
    // spill and the loop ends.
    if (total <= limit) break;
    const InternedKey key = name_key(entry.name);
    auto& mutable_stores = storage::backend_column_stores_mut(g.backend);
    auto found = mutable_stores.find(key);
    if (found == mutable_stores.end()) continue;
    // A lambda, so that TESSEL_TRY leaves just this attempt and the loop can go on to the next
    // store.
    auto spill_one = [&]() -> Result<void> {
      TESSEL_TRY(spill.generated ? ensure_private_dir(dir) : ensure_dir_chain(dir));
      std::string type_dir = platform::path_join(dir, fmt::format("{:016x}", key.value));
      TESSEL_TRY(ensure_private_dir(type_dir));
      // make_mut copies a store that a snapshot still shares.
      return storage::column_store_spill(found->second.make_mut(), type_dir);
    };
    // A failed spill leaves the total as it was. min stops the unsigned subtraction from wrapping,
    // which a total held at UINT64_MAX could otherwise cause.
    if (spill_one().ok()) total -= std::min(total, entry.heap_bytes);
  }
}

void apply_memory_limit(DirGraph& g, std::shared_ptr<ScratchDirRegistry>& registry) {
  // Tested here as well, so that no registry is made for a graph without a limit.
  if (!g.memory_limit.has_value()) return;
  if (registry == nullptr) registry = std::make_shared<ScratchDirRegistry>();
  SpillSettings spill{g.spill_dir, false, registry};
  enforce_memory_limit(g, spill);
  if (spill.generated) g.spill_dir = spill.spill_dir;
}

Result<bool> unspill_column_stores(DirGraph& g) {
  const std::optional<std::uint64_t> limit = std::exchange(g.memory_limit, std::nullopt);
  // The result is held rather than returned at once, so the limit is restored after a failure too.
  Result<bool> done = flatten_to_memory_graph(g);
  g.memory_limit = limit;
  return done;
}

}  // namespace tessel::disk_workspace
