#include "graph/storage/disk/property_index_sort.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <queue>
#include <utility>

#include <fmt/format.h>

#include "graph/storage/disk/disk_error.h"
#include "platform/file_system.h"

namespace tessel::disk {
namespace {

using platform::file_system;
using platform::path_join;

constexpr std::size_t kRunWriteBuffer = std::size_t{1} << 20;
constexpr std::size_t kRunReadBuffer = std::size_t{256} << 10;

void append_run_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

std::uint32_t read_run_u32(const char* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

bool run_entry_less(std::string_view ka, std::uint32_t na, std::string_view kb, std::uint32_t nb) {
  const int c = ka.compare(kb);
  return c != 0 ? c < 0 : na < nb;
}

GraphError corrupt_run(std::string_view what) {
  return disk_error(IoErrorKind::InvalidData, fmt::format("property index run file {}", what));
}

}  // namespace

// A spilled run: its file (already unlinked) read back in order through a
// buffer, one entry at a time.
struct BundleEntrySorter::Run {
  platform::File file;
  std::uint64_t size = 0;
  std::uint64_t read_at = 0;
  std::string buffer;
  std::size_t used = 0;
  std::string key;
  std::uint32_t node = 0;

  // Makes `length` bytes readable at buffer[used]; false at the end.
  Result<bool> want(std::size_t length) {
    if (buffer.size() - used >= length) return true;
    buffer.erase(0, used);
    used = 0;
    while (buffer.size() < length && read_at < size) {
      const std::size_t have = buffer.size();
      const std::size_t room = std::max(kRunReadBuffer, length) - have;
      buffer.resize(have + room);
      const std::size_t n = TESSEL_TRY(platform::with_io_context(
          file_system().pread(file.fd(), buffer.data() + have, room, read_at), "reading", "property index run"));
      buffer.resize(have + n);
      read_at += n;
      if (n == 0) break;
    }
    return buffer.size() >= length;
  }

  // Reads the next entry into key and node; false at the end.
  Result<bool> advance() {
    if (!TESSEL_TRY(want(4))) {
      if (buffer.size() != used) return corrupt_run("ends inside a record");
      return false;
    }
    const std::uint32_t length = read_run_u32(buffer.data() + used);
    if (!TESSEL_TRY(want(std::size_t{length} + 8))) return corrupt_run("ends inside a record");
    key.assign(buffer.data() + used + 4, length);
    node = read_run_u32(buffer.data() + used + 4 + length);
    used += std::size_t{length} + 8;
    return true;
  }
};

BundleEntrySorter::BundleEntrySorter(std::string scratch_dir, std::size_t budget_bytes)
    : scratch_dir_(std::move(scratch_dir)), budget_(std::max<std::size_t>(budget_bytes, 1)) {}

BundleEntrySorter::~BundleEntrySorter() = default;

Result<void> BundleEntrySorter::add(std::string_view key, std::uint32_t node) {
  if (key.size() > std::numeric_limits<std::uint32_t>::max()) return invalid_index_error("key is too long");
  run_.push_back(Entry{arena_.size(), static_cast<std::uint32_t>(key.size()), node});
  arena_.append(key);
  ++added_;
  if (arena_.size() + run_.size() * sizeof(Entry) >= budget_) TESSEL_TRY(spill());
  return ok();
}

void BundleEntrySorter::sort_run() {
  std::sort(run_.begin(), run_.end(),
            [&](const Entry& a, const Entry& b) { return run_entry_less(key_of(a), a.node, key_of(b), b.node); });
  run_.erase(std::unique(run_.begin(), run_.end(),
                         [&](const Entry& a, const Entry& b) { return a.node == b.node && key_of(a) == key_of(b); }),
             run_.end());
}

Result<void> BundleEntrySorter::spill() {
  if (run_.empty()) return ok();
  sort_run();
  // A private name, unlinked at once: the run lives as long as its handle.
  static std::atomic<std::uint64_t> counter{0};
  const std::string path = path_join(
      scratch_dir_, fmt::format(".index_run_{}_{}", ::getpid(), counter.fetch_add(1, std::memory_order_relaxed)));
  platform::File file = TESSEL_TRY(platform::with_io_context(
      platform::File::open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600), "creating", path));
  (void)file_system().unlink(path);
  std::string out;
  out.reserve(kRunWriteBuffer);
  std::uint64_t size = 0;
  auto drain = [&]() -> Result<void> {
    TESSEL_TRY(platform::with_io_context(file_system().write_all(file.fd(), out.data(), out.size()), "writing", path));
    size += out.size();
    out.clear();
    return ok();
  };
  for (const Entry& e : run_) {
    if (out.size() + e.length + 8 > kRunWriteBuffer && !out.empty()) TESSEL_TRY(drain());
    append_run_u32(out, e.length);
    out.append(key_of(e));
    append_run_u32(out, e.node);
  }
  TESSEL_TRY(drain());
  auto run = std::make_unique<Run>();
  run->file = std::move(file);
  run->size = size;
  runs_.push_back(std::move(run));
  // The run's memory goes back to the allocator, not only its contents.
  std::string().swap(arena_);
  std::vector<Entry>().swap(run_);
  return ok();
}

Result<SharedBundle> BundleEntrySorter::finish(const BundlePaths& paths, const IndexIdentity& identity) {
  return write(paths, identity, std::nullopt);
}

Result<SharedBundle> BundleEntrySorter::finish(const BundlePaths& paths, const IndexIdentity& identity,
                                               SortedBundleEntries sorted) {
  return write(paths, identity, sorted);
}

Result<SharedBundle> BundleEntrySorter::write(const BundlePaths& paths, const IndexIdentity& identity,
                                              std::optional<SortedBundleEntries> sorted) {
  // One run is read from memory; spilled runs are merged, the smallest head
  // first; equal heads (one entry in two runs) come out one after the other
  // and the second is dropped as a duplicate.
  const bool in_memory = runs_.empty();
  if (in_memory) {
    sort_run();
  } else {
    TESSEL_TRY(spill());
  }
  auto later = [&](std::size_t a, std::size_t b) {
    return run_entry_less(runs_[b]->key, runs_[b]->node, runs_[a]->key, runs_[a]->node);
  };
  std::priority_queue<std::size_t, std::vector<std::size_t>, decltype(later)> heads(later);
  for (std::size_t i = 0; i < runs_.size(); ++i)
    if (TESSEL_TRY(runs_[i]->advance())) heads.push(i);
  std::size_t at = 0;
  std::string last_key;
  std::uint32_t last_node = 0;
  bool any = false;
  std::optional<std::size_t> pending;  // the run whose head was handed over last
  auto own = [&](std::string_view& key, std::uint32_t& node) -> Result<bool> {
    if (in_memory) {
      if (at == run_.size()) return false;
      key = key_of(run_[at]);
      node = run_[at].node;
      ++at;
      return true;
    }
    for (;;) {
      if (pending) {
        if (TESSEL_TRY(runs_[*pending]->advance())) heads.push(*pending);
        pending.reset();
      }
      if (heads.empty()) return false;
      const std::size_t i = heads.top();
      heads.pop();
      pending = i;
      const Run& r = *runs_[i];
      if (any && r.node == last_node && r.key == last_key) continue;
      last_key = r.key;
      last_node = r.node;
      any = true;
      key = last_key;
      node = last_node;
      return true;
    }
  };
  if (!sorted) return write_sorted_property_index(paths, own, identity);

  // Two ordered streams merged: each side's key stays readable until that
  // side is asked for its next entry, which happens only once the writer
  // has taken the entry it handed over. An entry on both sides comes out
  // once. The sorted side is checked as it comes: out of order, the bundle
  // would not read.
  std::string_view own_key, base_key;
  std::uint32_t own_node = 0, base_node = 0;
  bool own_has = TESSEL_TRY(own(own_key, own_node));
  bool base_has = TESSEL_TRY((*sorted)(base_key, base_node));
  bool advance_own = false, advance_base = false;
  auto merged = [&](std::string_view& key, std::uint32_t& node) -> Result<bool> {
    if (advance_own) own_has = TESSEL_TRY(own(own_key, own_node));
    if (advance_base) {
      const std::string_view before_key = base_key;
      const std::uint32_t before_node = base_node;
      base_has = TESSEL_TRY((*sorted)(base_key, base_node));
      if (base_has && !run_entry_less(before_key, before_node, base_key, base_node))
        return invalid_index_error("sorted entries are out of order");
    }
    advance_own = advance_base = false;
    if (!own_has && !base_has) return false;
    if (own_has && (!base_has || !run_entry_less(base_key, base_node, own_key, own_node))) {
      key = own_key;
      node = own_node;
      advance_own = true;
      advance_base = base_has && base_node == own_node && base_key == own_key;
    } else {
      key = base_key;
      node = base_node;
      advance_base = true;
    }
    return true;
  };
  return write_sorted_property_index(paths, merged, identity);
}

}  // namespace tessel::disk
