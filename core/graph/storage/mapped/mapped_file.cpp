#include "graph/storage/mapped/mapped_file.h"

namespace tessel::indexes {

Result<std::shared_ptr<const MappedFile>> MappedFile::map(platform::File file, std::size_t size) {
  void* addr = TESSEL_TRY(platform::file_system().map(file.fd(), size, platform::MapAccess::ReadOnly));
  return std::make_shared<const MappedFile>(Key{}, std::move(file), addr, size);
}

MappedFile::~MappedFile() {
  if (addr_ != nullptr) (void)platform::file_system().unmap(addr_, size_);
}

}  // namespace tessel::indexes
