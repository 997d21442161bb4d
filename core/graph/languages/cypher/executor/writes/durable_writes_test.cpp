// Cypher writes on a durable graph: what a statement changes is in the log,
// and a reopen without a checkpoint replays it.
#include <gtest/gtest.h>

#include <new>

#include "datatypes/value_text.h"
#include "graph/dir_graph/type_id_index_entries.h"
#include "graph/languages/cypher/executor/pipeline/dir_graph_view.h"
#include "graph/languages/cypher/executor/pipeline/mutable_entry.h"
#include "graph/languages/cypher/executor/pipeline/result_rows.h"
#include "graph/session/session_test_util.h"
#include "graph/storage/backend/backend_iter.h"
#include "graph/storage/backend/backend_write.h"
#include "graph/wal/wal_format.h"

namespace tessel::cypher::exec::durable_writes_test {
namespace {

using Rows = std::vector<std::string>;
using session::Session;
using session::Transaction;
using session::testing::committed;

std::string render(const Value& v) {
  if (const auto* s = v.as_string()) return "'" + *s + "'";
  return value_display_string(v);
}

class DurableWrites : public session::testing::SessionDirTest {
 protected:
  void write(Session& s, const std::string& statement) {
    SCOPED_TRACE(statement);
    Transaction tx = s.begin();
    DirGraph* g = session::transaction_working_copy(tx).value();
    auto result = execute_mut(*g, statement, {});
    ASSERT_TRUE(result.ok()) << result.error().to_string();
    ASSERT_TRUE(committed(s.commit(std::move(tx))));
  }

  Rows read(Session& s, const std::string& query) {
    SharedDirGraph g = s.current_snapshot();
    DirGraphQuery view(*g);
    auto result = execute_read(view.query(), query, {});
    EXPECT_TRUE(result.ok()) << result.error().to_string();
    if (!result.ok()) return {};
    std::vector<std::vector<Value>> values = result->rows;
    if (result->lazy_rows) {
      auto resolved = lazy_range_values(*result, view.reader, result->graph_stamp, 0, result->lazy_rows->size());
      EXPECT_TRUE(resolved.ok());
      if (resolved.ok()) values = std::move(*resolved);
    }
    Rows out;
    for (const auto& row : values) {
      std::string line;
      for (std::size_t i = 0; i < row.size(); ++i) line += (i ? " | " : "") + render(row[i]);
      out.push_back(line);
    }
    return out;
  }
};

// SET and REMOVE of relationship properties, on a lone relationship and on
// parallel ones (with equal and with different properties): each
// relationship keeps its own values across the reopen.
TEST_F(DurableWrites, RelationshipPropertyChangesSurviveReopen) {
  auto all = [this](Session& s) {
    Rows rows = read(s, "MATCH (a:P)-[r:R]->(:P) RETURN a.id, r.k, r.w, r.note ORDER BY a.id, r.k, r.w");
    for (std::string& row : read(s, "MATCH (a:P)-[r:S]->(:P) RETURN a.id, 'S', r.w, r.note")) rows.push_back(row);
    return rows;
  };
  Rows expected;
  {
    auto s = open();
    ASSERT_TRUE(s);
    write(*s,
          "CREATE (a:P {id: 1}), (b:P {id: 2}), (c:P {id: 3}), "
          "(a)-[:R {k: 'x', w: 1}]->(b), (a)-[:R {k: 'y', w: 1}]->(b), (a)-[:S {w: 5}]->(b), "
          "(c)-[:R {w: 7}]->(b), (c)-[:R {w: 7}]->(b)");
    write(*s, "MATCH (:P {id: 1})-[r:R {k: 'x'}]->(:P {id: 2}) SET r.w = 2, r.note = 'n'");
    write(*s, "MATCH (:P {id: 1})-[r:R {k: 'y'}]->() REMOVE r.k");
    write(*s, "MATCH ()-[r:S]->() SET r.w = null");
    // One of two identical parallel relationships changes.
    write(*s, "MATCH (:P {id: 3})-[r:R]->() WITH r LIMIT 1 SET r.w = 8");
    expected = all(*s);
    EXPECT_EQ(expected, (Rows{"1 | 'x' | 2 | 'n'", "1 | null | 1 | null", "3 | null | 7 | null", "3 | null | 8 | null",
                              "1 | 'S' | null | null"}));
    EXPECT_GT(s->log_length(), 5u) << "the changes are in the log, not in a checkpoint";
  }
  auto s = open();
  ASSERT_TRUE(s);
  EXPECT_EQ(all(*s), expected);
  EXPECT_EQ(storage::backend_edge_count(s->current_snapshot()->backend), 5u);
  // The recovered graph logs further changes on top of the replayed ones.
  write(*s, "MATCH ()-[r:R {note: 'n'}]->() SET r.note = 'm'");
  s.reset();
  s = open();
  EXPECT_EQ(read(*s, "MATCH ()-[r:R {w: 2}]->() RETURN r.note"), Rows{"'m'"});
}

// A statement refused after it changed a relationship leaves neither the
// graph nor the log with the change.
TEST_F(DurableWrites, RefusedRelationshipWriteIsNotLogged) {
  {
    auto s = open();
    write(*s, "CREATE (:P {id: 1})-[:R {w: 1}]->(:P {id: 2})");
    Transaction tx = s->begin();
    DirGraph* g = session::transaction_working_copy(tx).value();
    auto refused = execute_mut(*g, "MATCH ()-[r:R]->(p:P {id: 2}) SET r.w = 9, p.id = 5", {});
    ASSERT_FALSE(refused.ok());
    (void)s->commit(std::move(tx));
    EXPECT_EQ(read(*s, "MATCH ()-[r:R]->() RETURN r.w"), Rows{"1"});
  }
  auto s = open();
  EXPECT_EQ(read(*s, "MATCH ()-[r:R]->() RETURN r.w"), Rows{"1"});
}

// Removing one of two parallel relationships is logged as the group's
// remaining members, also beside node changes in the same commit.
TEST_F(DurableWrites, RemovingOneParallelRelationshipSurvivesReopen) {
  {
    auto s = open();
    write(*s, "CREATE (a:P {id: 1}), (b:P {id: 2}), (a)-[:R {w: 1}]->(b), (a)-[:R {w: 2}]->(b)");
    Transaction tx = s->begin();
    DirGraph* g = session::transaction_working_copy(tx).value();
    std::optional<std::uint32_t> doomed;
    const std::uint32_t a = *indexes::lookup_node_by_id(*g, "P", Value(std::int64_t{1}));
    storage::EdgesIter edges = storage::backend_edges_directed(g->backend, a, storage::Direction::Outgoing);
    while (auto e = edges.next())
      if (e->record->properties.size() == 1 && value_equals(e->record->properties[0].second, Value(std::int64_t{2})))
        doomed = e->index;
    ASSERT_TRUE(doomed);
    ASSERT_TRUE(storage::backend_remove_edge(g->backend, *doomed).has_value());
    auto touched = execute_mut(*g, "MATCH (p:P {id: 1}) SET p.seen = true", {});
    ASSERT_TRUE(touched.ok()) << touched.error().to_string();
    ASSERT_TRUE(committed(s->commit(std::move(tx))));
  }
  auto s = open();
  ASSERT_TRUE(s);
  EXPECT_EQ(read(*s, "MATCH (a:P)-[r:R]->() RETURN a.seen, r.w"), Rows{"true | 1"});
}

std::string scalar_of(DirGraph& g, const std::string& query) {
  DirGraphQuery view(g);
  auto result = execute_read(view.query(), query, {});
  EXPECT_TRUE(result.ok()) << result.error().to_string();
  if (!result.ok() || result->rows.size() != 1) return "<no row>";
  return value_display_string(result->rows[0][0]);
}

constexpr const char* kState = "MATCH (n) RETURN count(n) + sum(n.x) * 100";

// A statement whose publication (the log append) fails is taken back, and
// the failure is the statement's error.
TEST(StatementPublish, AFailedPublicationTakesTheStatementBack) {
  struct Case {
    const char* name;
    StatementPublisher publish;
    GraphErrorKind kind;
  };
  std::string seen;
  auto look_then = [&seen](auto fail) {
    return [&seen, fail](DirGraph& g) -> Result<void> {
      seen = scalar_of(g, kState);
      return fail();
    };
  };
  const Case cases[] = {
      {"error", look_then([]() -> Result<void> { return wal::wal_io_error(IoErrorKind::Other, "disk full"); }),
       GraphErrorKind::FileIo},
      {"bad_alloc", look_then([]() -> Result<void> { throw std::bad_alloc(); }), GraphErrorKind::OutOfMemory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DirGraph g = DirGraph::create();
    ASSERT_TRUE(execute_mut(g, "CREATE (:A {x: 1})", {}).ok());
    const std::uint64_t version = g.version;
    auto refused = execute_mut(g, "MATCH (a:A) SET a.x = 2 CREATE (:B), (:B)", {}, c.publish);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), c.kind);
    EXPECT_EQ(seen, "203");  // the publication saw the statement's changes
    EXPECT_EQ(scalar_of(g, kState), "101");
    EXPECT_EQ(g.version, version);
    // The graph writes on as before.
    ASSERT_TRUE(execute_mut(g, "CREATE (:C)", {}, [](DirGraph&) -> Result<void> { return ok(); }).ok());
    EXPECT_EQ(scalar_of(g, kState), "102");
  }
}

}  // namespace
}  // namespace tessel::cypher::exec::durable_writes_test
