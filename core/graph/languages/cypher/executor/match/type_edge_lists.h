// The relationship lists of one relationship type and one direction, by
// node, in one flat array: node n's relationships of the type are the
// entries [offsets[n], offsets[n + 1]), each the relationship's slot and the
// node at its other end, in the order the storage's own list of n gives
// them. A walk then reads a node's relationships as one run of memory
// instead of following a link per relationship from slot to slot, which on
// a graph loaded in no particular order costs a cache miss each.
//
// The lists describe one state of one graph held in memory (or mapped),
// named by its instance and version, and are kept for the walks after. They
// are made in two passes over the relationship slots in order, and only
// when every storage list of the direction runs by descending slot (a graph
// whose slots were never reused): then a node's list order is known from
// the slots alone, so the lists give the same relationships in the same
// order as the links. They are made once the walks of a state have followed
// enough links to pay for the passes. Only statements that cannot write read
// them: a write changes the relationships before it raises the version.
//
//   TypeListReads reads(g, type_key, /*outgoing=*/false);
//   if (const TypeEdgeLists* lists = reads.lists()) for (auto i = lists->begin(n); ...)
//   else { walk the links; reads.count(links_followed); }
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "graph/dir_graph/dir_graph.h"

namespace tessel::cypher::exec {

struct TypeEdgeLists {
  std::uint64_t type = 0;              // the interned relationship type
  bool outgoing = true;                // outgoing lists (other: the target), else incoming (other: the source)
  std::vector<std::uint32_t> offsets;  // node bound + 1 entries
  std::vector<std::uint32_t> edges;
  std::vector<std::uint32_t> others;

  // Whether node n is below the bound the lists were made for.
  bool covers(std::uint32_t n) const { return std::size_t{n} + 1 < offsets.size(); }
};

struct TypeListsEntry;

// One walk's handle on the lists of (type, direction) in the graph's state:
// the lists once they are made, and the links the walk followed meanwhile.
// Used by one thread; the entry behind it is shared.
class TypeListReads {
 public:
  TypeListReads() = default;
  // Nothing for a graph that is not held in memory.
  TypeListReads(const DirGraph& g, std::uint64_t type, bool outgoing);
  TypeListReads(TypeListReads&&) noexcept;
  TypeListReads& operator=(TypeListReads&&) noexcept;
  ~TypeListReads();

  const TypeEdgeLists* lists() const { return lists_.get(); }
  // Counts `links` list links followed through the storage; once the
  // state's walks have followed enough, one of them makes the lists.
  void count(std::size_t links);

 private:
  const DirGraph* graph_ = nullptr;
  std::uint64_t type_ = 0;
  bool outgoing_ = true;
  std::shared_ptr<TypeListsEntry> entry_;
  std::shared_ptr<const TypeEdgeLists> lists_;
  std::uint64_t pending_ = 0;
  std::uint64_t needed_ = 1;  // links the state's walks follow before the lists are made
};

// The lists of (type, direction) over the heap graph's slots; null when a
// storage list of the direction leaves descending slot order.
std::shared_ptr<const TypeEdgeLists> build_type_edge_lists(const storage::HeapGraph& heap, std::uint64_t type,
                                                           bool outgoing);

// Forgets every kept list (tests).
void forget_type_edge_lists();

}  // namespace tessel::cypher::exec
