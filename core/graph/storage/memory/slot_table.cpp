#include "graph/storage/memory/slot_table.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace tessel::storage {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::size_t whole_pages(std::size_t bytes) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return (bytes + page - 1) / page * page;
}

}  // namespace

void* map_table_bytes(std::size_t bytes) {
  const std::size_t length = whole_pages(bytes);
  // Mapped with a huge page of slack, then trimmed so that the table starts
  // on a huge-page boundary: only whole aligned 2 MiB ranges can take one.
  void* raw = ::mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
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

void unmap_table_bytes(void* at, std::size_t bytes) { (void)::munmap(at, whole_pages(bytes)); }

}  // namespace tessel::storage
