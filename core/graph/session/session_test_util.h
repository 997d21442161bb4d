// Helpers shared by the session tests: a private directory, and node and
// relationship writes through the engine's own write paths.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <optional>
#include <string>

#include "graph/dir_graph/node_write.h"
#include "graph/dir_graph/type_id_index_entries.h"
#include "graph/schema/base/graph_key_reader.h"
#include "graph/session/durable_open.h"
#include "graph/session/session.h"

namespace tessel::session::testing {

class SessionDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tessel-session-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    graph_path_ = dir_ + "/g.tqz";
    log_path_ = graph_path_ + "-wal";
  }
  void TearDown() override { (void)std::system(("rm -rf '" + dir_ + "'").c_str()); }

  std::unique_ptr<Session> open(Durability level = Durability::Full) {
    auto s = open_session(graph_path_, level);
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().to_string());
    return s.ok() ? std::move(s).value() : nullptr;
  }

  std::string dir_;
  std::string graph_path_;
  std::string log_path_;
};

inline Value int_id(std::int64_t i) { return Value(i); }

// Writes a Person node with a "score" property; the node's slot.
inline std::uint32_t add_person(DirGraph& g, std::int64_t id, std::int64_t score) {
  auto n =
      write_node_row(g, int_id(id), Value("p" + std::to_string(id)), "Person", NodeProperties{{"score", Value(score)}});
  EXPECT_TRUE(n.ok()) << (n.ok() ? "" : n.error().to_string());
  return n.ok() ? n.value() : 0;
}

inline std::optional<std::uint32_t> find_person(const DirGraph& g, std::int64_t id) {
  return indexes::lookup_node_by_id(g, "Person", int_id(id));
}

inline std::optional<Value> property_of(const DirGraph& g, std::uint32_t n, std::string_view name) {
  return key_reader_of(g).node_value(n, name);
}

// One transaction that adds one Person; the commit outcome.
inline CommitOutcome commit_person(Session& s, std::int64_t id, std::int64_t score) {
  Transaction tx = s.begin();
  auto g = transaction_working_copy(tx);
  EXPECT_TRUE(g.ok());
  add_person(*g.value(), id, score);
  return s.commit(std::move(tx));
}

inline bool committed(const CommitOutcome& o) { return std::holds_alternative<Committed>(o); }

}  // namespace tessel::session::testing
