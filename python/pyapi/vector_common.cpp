#include "pyapi/vector_common.h"

#include <fmt/format.h>

namespace tessel::py {

std::optional<EntityKind> entity_arg(const BoundArgs& args, std::size_t slot, std::string_view method) {
  if (!args.given(slot)) return EntityKind::Node;
  std::string word;
  if (!args.to_string(slot, word)) return std::nullopt;
  if (word == "node") return EntityKind::Node;
  if (word == "relationship") return EntityKind::Relationship;
  raise_value_error(
      fmt::format("{}(entity='{}'): entity must be 'node' (the default) or 'relationship'", method, word));
  return std::nullopt;
}

bool optional_bool_arg(const BoundArgs& args, std::size_t slot, bool& out) {
  return args.get_unless_none(slot) == nullptr || args.to_bool(slot, out);
}

}  // namespace tessel::py
