// libFuzzer target: any bytes as an inventory file. A file either reads as
// damaged (and empty) or its entries write out and read back equal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "rivet/server/workspace/inventory.h"

using namespace tessel::rivet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const InventoryRead read = read_inventory_text(text);
  if (read.damaged) {
    if (!read.inventory.empty()) std::abort();
    return 0;
  }
  const InventoryRead again = read_inventory_text(serialise_inventory(read.inventory));
  if (again.damaged || !(again.inventory == read.inventory)) std::abort();
  return 0;
}
