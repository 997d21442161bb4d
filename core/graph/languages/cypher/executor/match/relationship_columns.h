// Typed columns of relationship properties: for one relationship type and
// one key, the cell of every relationship of the type, made from the stored
// properties of one state of a graph held in memory. Numbers are kept
// unboxed, texts once each in a dictionary; a read is one array access where
// the stored entries would be searched and their key hashed and named.
//
// A column describes one state of one graph, named by its instance and
// version (a write raises the version; a copy takes a new instance): the
// saved files never see it. It is made once that state has been read under
// the key often enough to pay for one pass over the relationships, and kept
// for the reads after. Only statements that cannot write read columns: a
// write changes the relationships before it raises the version.
//
// Every cell answers as the stored properties do: a cell the column cannot
// hold (a list, a date, a relationship of another type, a vacant slot, a key
// stored twice) is `Other`, and its reader takes the full rules.
//
//   if (const RelationshipColumn* amount = relationship_column(g, rec.connection_type.value, "amount"))
//     if (std::optional<Value> v = amount->value(edge)) return *v;  // else the full rules
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "datatypes/value.h"
#include "graph/dir_graph/dir_graph.h"

namespace tessel::cypher::exec {

struct RelationshipColumn {
  enum class Cell : std::uint8_t { Other = 0, Null, Int, Float, Text };

  std::uint64_t type = 0;           // the interned relationship type
  std::uint32_t first = 0;          // cells[e - first] is the cell of slot e
  std::vector<Cell> cells;          // Null: nothing but nulls stored under the key
  std::vector<std::uint64_t> bits;  // an Int's value, a Float's bits, a Text's entry in texts
  std::vector<Value> texts;         // the distinct texts

  Cell cell(std::uint32_t e) const {
    if (e < first || e - first >= cells.size()) return Cell::Other;
    return cells[e - first];
  }
  // Asks for the cell of e ahead of a read.
  void prefetch(std::uint32_t e) const {
    if (e < first || e - first >= cells.size()) return;
    __builtin_prefetch(cells.data() + (e - first));
    __builtin_prefetch(bits.data() + (e - first));
  }
  std::int64_t int_at(std::uint32_t e) const { return static_cast<std::int64_t>(bits[e - first]); }
  double float_at(std::uint32_t e) const;
  std::uint32_t text_at(std::uint32_t e) const { return static_cast<std::uint32_t>(bits[e - first]); }
  // The value r.key reads (Null for a Null cell); none for an Other cell.
  std::optional<Value> value(std::uint32_t e) const;
};

// The column of `key` over the relationships of `type` in this state of the
// graph, once the state's reads under the key have paid for it; null until
// then, and for a graph that is not held in memory. Each call counts as one
// read. The column stays valid until the thread's next call. REQUIRES:
// nothing writes the graph while the column is in use.
const RelationshipColumn* relationship_column(const DirGraph& g, std::uint64_t type, std::string_view key);

// The same column, held: it stays valid (and views of its texts with it)
// for as long as the pointer is kept.
std::shared_ptr<const RelationshipColumn> relationship_column_held(const DirGraph& g, std::uint64_t type,
                                                                   std::string_view key);

// Forgets every kept column (tests).
void forget_relationship_columns();

}  // namespace tessel::cypher::exec
