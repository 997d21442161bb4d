// libFuzzer target: any bytes as lines of a tag listing. Every accepted tag
// keeps its name, its prefix is a prefix of the name, and the newest-first
// order is total (sorting twice gives the same order).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "rivet/list_orders/list_orders.h"
#include "rivet/server/workspace/revisions.h"

using namespace tessel::rivet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto names = collect_trimmed_nonempty_lines(text);
  const auto tags = parse_release_tags(names);
  for (const auto& tag : tags) {
    if (tag.name.rfind(tag.prefix, 0) != 0 || tag.version.empty()) std::abort();
  }
  std::vector<std::reference_wrapper<const ParsedTag>> order(tags.begin(), tags.end());
  order_tags_newest_first(order);
  auto again = order;
  order_tags_newest_first(again);
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (&order[i].get() != &again[i].get()) std::abort();
  }
  return 0;
}
