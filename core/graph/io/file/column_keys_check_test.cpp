/*
 * Checks that check_column_keys_registered accepts a graph whose column store keys were all
 * interned and refuses it once a store gains a key without a name.
 */
#include "graph/io/file/column_keys_check.h"

#include <gtest/gtest.h>

#include "graph/storage/column_store/column_store.h"

namespace tessel::graph_file {
namespace {

TEST(ColumnKeysCheck, EveryStoreKeyNeedsAName) {
  DirGraph g = DirGraph::create();
  ASSERT_TRUE(intern_name(g.interner, "Person").ok());
  ASSERT_TRUE(intern_name(g.interner, "age").ok());
  ASSERT_TRUE(register_property_keys(g, "Person", std::vector<InternedKey>{name_key("age")}).ok());
  ASSERT_TRUE(ensure_column_store_for_push(g, "Person").ok());
  EXPECT_TRUE(check_column_keys_registered(g).ok());

  // A key slot whose name never reached the interner.
  storage::ColumnStore& store = g.backend.heap_mut().column_stores.at(name_key("Person")).make_mut();
  // Pushing into key_slots directly bypasses intern_name, so the store now holds a key that the
  // interner cannot turn back into text.
  ASSERT_TRUE(store.key_slots.make_mut().push(InternedKey{12345}).has_value());
  auto refused = check_column_keys_registered(g);
  ASSERT_FALSE(refused.ok());
  // The error must be the FileIo variant, since the kind and message below are read through it.
  const auto* io = refused.error().as<GraphError::FileIo>();
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->error.kind, IoErrorKind::InvalidData);
  EXPECT_EQ(io->error.message,
            "ColumnStore for type 'Person' contains unregistered InternedKey 12345; refusing to serialize an unknown "
            "property name");
}

}  // namespace
}  // namespace tessel::graph_file
