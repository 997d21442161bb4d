// The key of a group while rows are grouped: one slot per key item, a value
// or, for a key read from a node, the node itself until its value is needed.
// Slots of one kind compare by node or by value equality (value_equals).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <variant>
#include <vector>

#include "datatypes/value.h"

namespace tessel::cypher::exec {

// A key slot stands for a node until the node's property is read.
struct NodeIdentity {
  std::uint32_t node = 0;
  friend bool operator==(NodeIdentity, NodeIdentity) = default;
};
using GroupKeySlot = std::variant<Value, NodeIdentity>;
using GroupKey = std::vector<GroupKeySlot>;

struct GroupKeyHash {
  std::size_t operator()(const GroupKey& key) const {
    std::size_t h = key.size();
    for (const GroupKeySlot& slot : key) {
      std::size_t s = std::holds_alternative<NodeIdentity>(slot)
                          ? std::hash<std::uint32_t>{}(std::get<NodeIdentity>(slot).node) * 31 + 7
                          : value_hash(std::get<Value>(slot));
      h = h * 1000003u ^ s;
    }
    // Spread the bits: the table places entries by the high bits, and node
    // indices alone would crowd a few of them.
    std::uint64_t x = h;
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    return static_cast<std::size_t>(x);
  }
};
struct GroupKeyEq {
  bool operator()(const GroupKey& a, const GroupKey& b) const {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (a[i].index() != b[i].index()) return false;
      if (const auto* n = std::get_if<NodeIdentity>(&a[i])) {
        if (!(*n == std::get<NodeIdentity>(b[i]))) return false;
      } else if (!value_equals(std::get<Value>(a[i]), std::get<Value>(b[i]))) {
        return false;
      }
    }
    return true;
  }
};

}  // namespace tessel::cypher::exec
