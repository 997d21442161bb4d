// libFuzzer target: any bytes as a text that holds a list ("[1, 'a']") or a
// map ("{k: 1}"), read the way list operations and property reads take such
// texts. A list text splits into one item per top-level comma plus one, and
// every item reads as a scalar; a list index over the text answers the item
// read on its own; a map text answers a key's value, or nothing.
//
//   build/fuzz/core/fuzz/list_map_text_fuzz -max_total_time=180 corpus/ core/fuzz/seeds/list_map_text_fuzz
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "datatypes/list_text.h"
#include "datatypes/value.h"
#include "graph/languages/cypher/executor/expression/evaluate.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessel;
  if (size > 8192) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto list = read_list_text(text);
  if (list.has_value() != is_list_text(text)) std::abort();
  if (list) {
    const std::string_view t = trim_white_space(text);
    const std::string_view inner = t.substr(1, t.size() - 2);
    const auto items = split_list_text_items(inner);
    if (trim_white_space(inner).empty()) {
      if (!list->empty() && list->size() != 1) std::abort();
    } else if (items.size() != list->size()) {
      std::abort();
    }
    for (const std::string_view item : items) (void)read_list_text_item(item);
    const Value as_text{std::string(text)};
    for (std::int64_t at : {std::int64_t{0}, std::int64_t{-1}, static_cast<std::int64_t>(list->size())}) {
      auto got = list_index_value(as_text, at);
      if (!got.ok()) std::abort();
      const std::int64_t n = static_cast<std::int64_t>(list->size());
      const std::int64_t k = at < 0 ? at + n : at;
      if (k < 0 || k >= n) {
        if (!got->is_null()) std::abort();
      } else if (!value_equals(*got, (*list)[static_cast<std::size_t>(k)]) &&
                 !((*list)[static_cast<std::size_t>(k)].tag() == ValueTag::Float64 &&
                   got->tag() == ValueTag::Float64)) {
        std::abort();
      }
    }
  }
  for (std::string_view key : {"a", "name", "k", ""}) (void)cypher::exec::map_text_property(text, key);
  return 0;
}
