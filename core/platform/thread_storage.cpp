#include "platform/thread_storage.h"

#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <exception>

#include <absl/container/flat_hash_set.h>

namespace tessel::platform {
namespace {
thread_local bool t_prepared = false;

std::size_t round_to_pages(std::size_t bytes, std::size_t page) { return (bytes + page - 1) / page * page; }

// The pages a new thread's lazily allocated storage can take: a block for
// every loaded object that keeps thread-local data (each allocation made
// apart under a cap, so page by page), with slack for the C library's own
// per-thread tables.
std::size_t thread_room_bytes() {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::size_t bytes = 16 * page;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* out) {
        const auto page_size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& header = info->dlpi_phdr[i];
          if (header.p_type != PT_TLS) continue;
          *static_cast<std::size_t*>(out) += round_to_pages(header.p_memsz + header.p_align + 64, page_size);
        }
        return 0;
      },
      &bytes);
  return bytes;
}
}  // namespace

void prepare_thread_storage() noexcept {
  if (t_prepared) return;  // the engine's own block is taken by this read
  t_prepared = true;
  // The C++ runtime's exception state, read on every throw.
  (void)std::uncaught_exceptions();
  // The hash tables' per-thread seed, read on inserts.
  try {
    absl::flat_hash_set<int> probe;
    probe.insert(0);
  } catch (...) {
    t_prepared = false;  // not yet: a later entry tries again
  }
}

std::optional<ThreadRoom> ThreadRoom::hold() noexcept {
  const std::size_t size = thread_room_bytes();
  void* base = ::mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (base == MAP_FAILED) return std::nullopt;
  return ThreadRoom(base, size);
}

void ThreadRoom::give_back() noexcept {
  if (base_ != nullptr) (void)::munmap(base_, size_);
  base_ = nullptr;
  size_ = 0;
}

void ThreadRoom::enter() noexcept {
  give_back();
  prepare_thread_storage();
}

}  // namespace tessel::platform
