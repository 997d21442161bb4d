// Reads of one property of scanned nodes straight from the typed columns of
// their node type's column store. The column of every layer of the store is
// found once per node type; after that a read is the record lookup and one
// array access, with no hashing of the key and no value built for a test
// that the typed cell decides.
//
// Whatever the slices cannot answer (a null cell, a Mixed column, a row
// beyond them, a removed row, a type with field aliases, an inline record)
// takes the reader's full rules, so every answer is the one node_property
// gives.
//
//   NodeColumnRead age(graph, "age");
//   Value v = age.read(node);                  // as reader.node_property(node, "age")
//   std::optional<Tri> t = age.compare(node, ComparisonOp::GreaterThan, 30);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "graph/languages/cypher/executor/helpers.h"
#include "graph/languages/cypher/executor/match/dir_graph_reader.h"
#include "graph/languages/cypher/executor/match/row.h"
#include "graph/storage/column_store/typed_column.h"

namespace tessel::cypher::exec {

// One layer of a store as a read sees it: global rows [begin, begin + rows).
struct ColumnSlice {
  std::uint32_t begin = 0;
  std::uint32_t rows = 0;
  const storage::TypedColumn* column = nullptr;  // null: the layer has no column for the key
  const std::vector<std::uint8_t>* removed = nullptr;
};

// A typed cell that holds a value.
struct ColumnCell {
  const storage::TypedColumn* column = nullptr;
  std::uint32_t local = 0;
};

class NodeColumnRead {
 public:
  // REQUIRES: the graph outlives this; one reader per thread.
  NodeColumnRead(const DirGraph& graph, std::string key);

  const std::string& key() const { return key_; }

  // The property as DirGraphReader::node_property answers it.
  Value read(NodeIdx node);
  // The record's value when its typed cell (or, for "id" and "title", its
  // own field) holds one: then it is the value every read rule gives. None
  // when the full rules must decide.
  std::optional<Value> stored(const storage::NodeRecord& rec);
  // The typed cell holding the node's value, when the slices answer.
  std::optional<ColumnCell> cell(NodeIdx node);
  // `value op literal` decided on an Int64 cell; none when the cell cannot
  // decide it (then the caller compares values).
  std::optional<Tri> compare_int(NodeIdx node, ComparisonOp op, std::int64_t literal);

 private:
  std::optional<ColumnCell> cell_of(const storage::NodeRecord& rec);
  void resolve(::tessel::InternedKey type);

  DirGraphReader reader_;
  std::string key_;
  ::tessel::InternedKey interned_{};
  enum class Which : std::uint8_t { Property, Id, Title } which_ = Which::Property;
  bool resolved_ = false;
  std::uint64_t type_ = 0;
  bool usable_ = false;  // the key reads without the alias rules and the type has a column store
  std::vector<ColumnSlice> slices_;
  PropertyReadCache fallback_;
};

}  // namespace tessel::cypher::exec
