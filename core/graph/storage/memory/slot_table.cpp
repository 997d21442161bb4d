#include "graph/storage/memory/slot_table.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/thread_storage.h"

namespace tessel::storage {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

// A table's mapping: whole huge pages, so that any part of a kept mapping
// handed out again starts on a huge-page boundary too.
std::size_t mapped_length(std::size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

// Null when the system refuses the mapping. `flags` are added to the
// private anonymous mapping's.
void* try_map_fresh(std::size_t length, int flags) {
  // Mapped with a huge page of slack, then trimmed so that the table starts
  // on a huge-page boundary: only whole aligned 2 MiB ranges can take one.
  void* raw = ::mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | flags, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (start + kHugePage - 1) & ~(std::uintptr_t{kHugePage} - 1);
  if (aligned > start) (void)::munmap(raw, aligned - start);
  const std::size_t tail = kHugePage - (aligned - start);
  if (tail > 0) (void)::munmap(reinterpret_cast<void*>(aligned + length), tail);
  void* at = reinterpret_cast<void*>(aligned);
#ifdef MADV_HUGEPAGE
  // Advice only: where huge pages are off, the table keeps small pages.
  (void)::madvise(at, length, MADV_HUGEPAGE);
#endif
  return at;
}

void* map_fresh(std::size_t length) {
  void* at = try_map_fresh(length, 0);
  if (at == nullptr) throw std::bad_alloc();
  return at;
}

// Mappings of tables let go, kept a few seconds for the next tables. A
// graph dropped and another loaded soon after (a reopen, a reload) then
// fills pages the process already holds, instead of having the system find,
// clear and map hundreds of megabytes afresh; on a virtual machine whose
// host takes back the memory a guest frees, that costs more than the load's
// own work. Kept pages are marked free to the system (MADV_FREE), which
// takes them back when it runs short of memory; a thread of its own unmaps
// each kept mapping that was not taken again in time.
// What a kept mapping held is undefined when it is handed out again: every
// user of these mappings writes its bytes before it reads them.
class KeptMappings;
KeptMappings& kept_mappings();

class KeptMappings {
 public:
  KeptMappings() {
    // A child forked while the reaper holds the lock would find it held for
    // ever; and the child has no reaper until it keeps a mapping itself.
    (void)::pthread_atfork([] { kept_mappings().mutex_.lock(); }, [] { kept_mappings().mutex_.unlock(); },
                           [] {
                             KeptMappings& kept = kept_mappings();
                             kept.reaping_ = false;
                             // Made anew over the parent's, whose waiter the
                             // child does not have: destroying it would wait
                             // for that waiter for ever.
                             std::construct_at(&kept.woken_);
                             kept.mutex_.unlock();
                           });
  }

  void* take(std::size_t length) {
    std::lock_guard lock(mutex_);
    forget_stale(std::chrono::steady_clock::now());
    // The smallest kept mapping that is large enough, of equal ones the
    // one let go last (its pages the likeliest still in place); a larger
    // one gives its head and keeps the rest.
    auto best = kept_.end();
    for (auto it = kept_.begin(); it != kept_.end(); ++it)
      if (it->length >= length && (best == kept_.end() || it->length <= best->length)) best = it;
    if (best == kept_.end()) return nullptr;
    auto* at = static_cast<std::uint8_t*>(best->at);
    kept_bytes_ -= length;
    if (best->length == length) {
      kept_.erase(best);
    } else {
      best->at = at + length;
      best->length -= length;
    }
    return at;
  }

  void give(void* at, std::size_t length) {
    if (length > most_kept_bytes()) {
      (void)::munmap(at, length);
      return;
    }
#ifdef MADV_FREE
    (void)::madvise(at, length, MADV_FREE);
#endif
    std::lock_guard lock(mutex_);
    forget_stale(std::chrono::steady_clock::now());
    if (!reaping_) {
      // Detached: it waits on this object, which is never destroyed.
      std::thread reaper;
      if (!platform::start_thread(reaper, [this] { reap(); })) {
        // No thread to reap what is kept: the mapping goes back at once.
        (void)::munmap(at, length);
        return;
      }
      reaper.detach();
      reaping_ = true;
    }
    const bool first = kept_.empty();
    kept_.push_back(Kept{at, length, std::chrono::steady_clock::now()});
    kept_bytes_ += length;
    if (first) woken_.notify_one();
    // Over the bound, the mappings kept longest go first.
    while (kept_bytes_ > most_kept_bytes()) {
      const Kept oldest = kept_.front();
      kept_.erase(kept_.begin());
      kept_bytes_ -= oldest.length;
      (void)::munmap(oldest.at, oldest.length);
    }
  }

 private:
  struct Kept {
    void* at;
    std::size_t length;
    std::chrono::steady_clock::time_point since;
  };
  // A mapping not taken again within this long goes back to the system.
  static constexpr std::chrono::seconds kKeptFor{5};

  // An eighth of the machine's memory, and no more than 4 GiB.
  static std::size_t most_kept_bytes() {
    static const std::size_t most = [] {
      const long pages = ::sysconf(_SC_PHYS_PAGES);
      const long page = ::sysconf(_SC_PAGESIZE);
      const std::size_t physical =
          pages > 0 && page > 0 ? static_cast<std::size_t>(pages) * static_cast<std::size_t>(page) : 0;
      return std::min(physical / 8, std::size_t{4} << 30);
    }();
    return most;
  }
  [[noreturn]] void reap() {
    std::unique_lock lock(mutex_);
    while (true) {
      if (kept_.empty())
        woken_.wait(lock);
      else
        woken_.wait_until(lock, kept_.front().since + kKeptFor);
      forget_stale(std::chrono::steady_clock::now());
    }
  }
  void forget_stale(std::chrono::steady_clock::time_point now) {
    // Kept in the order they were given: the stale ones lead.
    auto fresh = kept_.begin();
    while (fresh != kept_.end() && now - fresh->since >= kKeptFor) {
      (void)::munmap(fresh->at, fresh->length);
      kept_bytes_ -= fresh->length;
      ++fresh;
    }
    kept_.erase(kept_.begin(), fresh);
  }

  std::mutex mutex_;
  std::condition_variable woken_;
  bool reaping_ = false;
  std::vector<Kept> kept_;  // in the order they were given
  std::size_t kept_bytes_ = 0;
};

KeptMappings& kept_mappings() {
  static KeptMappings* kept = new KeptMappings();  // never destroyed: tables may outlive static destruction
  return *kept;
}

}  // namespace

void* map_table_bytes(std::size_t bytes) {
  // Rounding up to whole huge pages must not wrap around.
  if (bytes > std::numeric_limits<std::size_t>::max() / 2) throw std::bad_alloc();
  const std::size_t length = mapped_length(bytes);
  if (void* at = kept_mappings().take(length)) return at;
  return map_fresh(length);
}

void* map_table_bytes_with_room(std::size_t bytes, std::size_t& room) {
  if (std::max(bytes, room) > std::numeric_limits<std::size_t>::max() / 2) throw std::bad_alloc();
  const std::size_t wanted = mapped_length(std::max(bytes, room));
  if (void* at = kept_mappings().take(wanted)) {
    room = wanted;
    return at;
  }
  // Address space only: the pages past the ones written are never touched,
  // so they take no memory, and no commit charge is made for them.
  if (void* at = try_map_fresh(wanted, MAP_NORESERVE)) {
    room = wanted;
    return at;
  }
  room = mapped_length(bytes);
  return map_table_bytes(bytes);
}

void unmap_table_bytes(void* at, std::size_t bytes) { kept_mappings().give(at, mapped_length(bytes)); }

void unmap_table_bytes_now(void* at, std::size_t bytes) { (void)::munmap(at, mapped_length(bytes)); }

void release_table_pages(void* at, std::size_t used_bytes, std::size_t table_bytes) {
  const std::size_t from = mapped_length(used_bytes), to = mapped_length(table_bytes);
  if (from >= to) return;
  std::byte* first = static_cast<std::byte*>(at) + from;
#ifdef MADV_FREE
  (void)::madvise(first, to - from, MADV_FREE);
#else
  (void)::madvise(first, to - from, MADV_DONTNEED);
#endif
}

void* grow_table_bytes(void* at, std::size_t bytes, std::size_t new_bytes) {
  const std::size_t held = mapped_length(bytes);
  if (mapped_length(new_bytes) <= held) return at;
  void* grown = map_table_bytes(new_bytes);
#ifdef MREMAP_FIXED
  // The page tables move, whole huge pages at a time (both mappings start
  // on a huge-page boundary): no byte is copied and no page is touched
  // afresh, where a copy would write every byte into new pages.
  if (::mremap(at, held, held, MREMAP_MAYMOVE | MREMAP_FIXED, grown) != MAP_FAILED) return grown;
#endif
  std::memcpy(grown, at, bytes);
  unmap_table_bytes_now(at, bytes);
  return grown;
}

void* table_bytes(std::size_t bytes) {
  if (bytes >= kLargeTableBytes) return map_table_bytes(bytes);
  return ::operator new (bytes, std::align_val_t{alignof(std::max_align_t)});
}

void free_table_bytes(void* at, std::size_t bytes) {
  if (bytes >= kLargeTableBytes)
    unmap_table_bytes(at, bytes);
  else
    ::operator delete (at, std::align_val_t{alignof(std::max_align_t)});
}

}  // namespace tessel::storage
