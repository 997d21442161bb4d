/*
 * Creates read-only file mappings as shared objects and unmaps them when the last reference goes;
 * a failed map returns its error before any object exists.
 */
#include "graph/storage/mapped/mapped_file.h"

namespace tessel::indexes {

Result<std::shared_ptr<const MappedFile>> MappedFile::map(platform::File file, std::size_t size) {
  void* addr = TESSEL_TRY(platform::file_system().map(file.fd(), size, platform::MapAccess::ReadOnly));
  return std::make_shared<const MappedFile>(Key{}, std::move(file), addr, size);
}

Result<std::shared_ptr<const MappedFile>> MappedFile::map_checked_lazily(platform::File file, std::size_t size,
                                                                         std::shared_ptr<const BlockCheck> check) {
  void* addr = TESSEL_TRY(platform::file_system().map(file.fd(), size, platform::MapAccess::ReadOnly));
  // Built non-const so that check_ can still be set, then handed out as const.
  auto out = std::make_shared<MappedFile>(Key{}, std::move(file), addr, size);
  out->check_ = std::move(check);
  return std::shared_ptr<const MappedFile>(std::move(out));
}

MappedFile::~MappedFile() {
  // A destructor cannot return the error. file_ is destroyed after this body, so the file outlives
  // the mapping.
  if (addr_ != nullptr) (void)platform::file_system().unmap(addr_, size_);
}

}  // namespace tessel::indexes
