/*
 * Drives sessions without a write-ahead log through begin, working copy, commit and snapshot, and
 * checks which graph and version each outcome leaves visible. A mutating transaction starts from
 * the current snapshot, gets its private graph from transaction_working_copy, and is consumed by
 * commit, which either swaps the graph into the session or reports why not. Snapshots taken
 * earlier serve as witnesses that published graphs stay unchanged. Further tests check what an
 * independent graph copy shares with its source, and how the change log numbers, evicts, filters
 * and forks its events.
 */
#include "graph/session/session.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <deque>
#include <thread>
#include <vector>

#include "graph/cdc/cdc_log.h"
#include "graph/dir_graph/node_write.h"
#include "graph/dir_graph/vacuum.h"
#include "graph/session/session_test_util.h"
#include "graph/storage/recording/capture_state.h"

namespace tessel::session {
namespace {

using testing::add_person;
using testing::commit_person;
using testing::committed;
using testing::find_person;
using testing::property_of;

// The one-argument Session constructor makes a session that is not durable, so its commits skip
// the log append and drop captured changes. Setting the version beforehand gives the tests a known
// base for conflict checks and version arithmetic.
std::unique_ptr<Session> session_at_version(std::uint64_t version) {
  DirGraph g = DirGraph::create();
  g.version = version;
  return std::make_unique<Session>(make_cow<DirGraph>(std::move(g)));
}

TEST(SessionTest, ReadOnlyWorkCommitsAsNoChange) {
  auto s = session_at_version(5);
  Transaction tx = s->begin();
  EXPECT_EQ(transaction_view(tx).version, 5u);
  // No working copy was requested, so commit returns NoChange before validation and before the
  // version check. That is why the version stays at 5 and no writer could conflict with this
  // transaction.
  CommitOutcome o = s->commit(std::move(tx));
  EXPECT_TRUE(std::holds_alternative<NoChange>(o));
  EXPECT_EQ(s->current_snapshot()->version, 5u);

  Transaction ro = s->begin(true);
  auto refused = transaction_working_copy(ro);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(
      refused.error().to_string(),
      "read-only transaction does not support mutations (CREATE/SET/DELETE/REMOVE/MERGE) \u2014 open a read-write "
      "tx via Session::begin");
  EXPECT_FALSE(ro.working.has_value()) << "no copy is made for a refused mutation";
}

TEST(SessionTest, SecondCommitFromTheSameVersionConflicts) {
  auto s = session_at_version(5);
  Transaction first = s->begin();
  Transaction second = s->begin();
  // Both copies are taken from version 5 before either commits, so each transaction carries base
  // version 5. The first commit raises the session's version, which leaves the second one stale.
  add_person(*transaction_working_copy(first).value(), 1, 10);
  add_person(*transaction_working_copy(second).value(), 2, 20);
  CommitOutcome one = s->commit(std::move(first));
  ASSERT_TRUE(committed(one));
  const std::uint64_t after_first = std::get<Committed>(one).version;
  EXPECT_GT(after_first, 5u);

  CommitOutcome two = s->commit(std::move(second));
  ASSERT_TRUE(std::holds_alternative<Conflict>(two));
  // commit_result takes the outcome by value, so passing the named variable copies it. The
  // Conflict maps to an error that carries both versions, base 5 and the version published by the
  // first commit.
  auto err = commit_result(two);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().to_string(),
            fmt::format("Transaction conflict: the graph was modified since begin() (began at version 5, now at "
                        "version {}), so this transaction's changes are based on a stale snapshot and were not "
                        "applied. Retry the transaction \u2014 re-run the work against a fresh begin().",
                        after_first));
  SharedDirGraph now = s->current_snapshot();
  EXPECT_EQ(now->version, after_first);
  EXPECT_FALSE(find_person(*now, 2).has_value()) << "a conflicting commit publishes nothing";

  // Without the check the same work is published on top.
  Transaction third = s->begin();
  // This transaction begins before the third one commits, so its base version is outdated by the
  // time it commits. Only check_version = false lets it past the comparison that returned Conflict
  // above.
  Transaction stale = s->begin();
  add_person(*transaction_working_copy(third).value(), 3, 30);
  ASSERT_TRUE(committed(s->commit(std::move(third))));
  add_person(*transaction_working_copy(stale).value(), 4, 40);
  CommitOutcome forced = s->commit(std::move(stale), false);
  ASSERT_TRUE(committed(forced));
  EXPECT_GT(std::get<Committed>(forced).version, s->current_snapshot()->version - 1);
  EXPECT_TRUE(find_person(*s->current_snapshot(), 4).has_value());
}

TEST(SessionTest, WorkingCopyIsPrivateUntilCommit) {
  auto s = session_at_version(0);
  // The session's slot and this reader both refer to the graph, so the transaction cannot take it
  // over and has to copy it. The reader also keeps the old state alive for the check after the
  // commit.
  SharedDirGraph reader = s->current_snapshot();
  Transaction tx = s->begin();
  DirGraph* g = transaction_working_copy(tx).value();
  EXPECT_NE(g->instance, reader->instance) << "a shared graph is copied, with a new instance";
  add_person(*g, 1, 10);
  EXPECT_EQ(transaction_working_copy(tx).value(), g) << "the second mutation reuses the copy";
  EXPECT_FALSE(find_person(*s->current_snapshot(), 1).has_value());
  ASSERT_TRUE(committed(s->commit(std::move(tx))));
  EXPECT_FALSE(find_person(*reader, 1).has_value()) << "an old snapshot never changes";
  EXPECT_TRUE(find_person(*s->current_snapshot(), 1).has_value());

  // Using tx after the move is deliberate. commit_working_copy resets the caller's working copy
  // and snapshot explicitly, because a moved-from optional stays engaged, so the ended transaction
  // yields an error instead of a usable graph.
  auto after = transaction_working_copy(tx);
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().to_string(), "Invalid argument: transaction already committed or rolled back");
}

TEST(SessionTest, CommitLeavingManyTombstonesCompactsBeforePublication) {
  auto s = session_at_version(0);
  Transaction fill = s->begin();
  // Ids are inserted in order into an empty graph, so person i sits in slot i, and capacity and
  // count both reach 300. The later slot checks depend on this. Repeated calls for the working
  // copy return the same graph.
  for (int i = 0; i < 300; ++i) add_person(*transaction_working_copy(fill).value(), i, i);
  ASSERT_TRUE(committed(s->commit(std::move(fill))));
  SharedDirGraph reader = s->current_snapshot();

  Transaction tx = s->begin();
  DirGraph* g = transaction_working_copy(tx).value();
  ASSERT_NE(g->backend.innermost().forked(), nullptr) << "the working copy forks the shared graph";
  // Removing ids 0 to 199 leaves 200 tombstones in 300 slots, enough for the commit to compact.
  // The survivors 200 to 299 keep their order and move to slots 0 to 99, so id 299 is found at
  // slot 99.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(remove_graph_node(*g, *find_person(*g, i)).ok());
  ASSERT_TRUE(committed(s->commit(std::move(tx))));
  SharedDirGraph now = s->current_snapshot();
  EXPECT_EQ(node_capacity_and_count(*now), (std::pair<std::uint64_t, std::uint64_t>{100, 100}));
  EXPECT_EQ(find_person(*now, 299), 99u);
  EXPECT_TRUE(*property_of(*now, 99, "score") == Value(std::int64_t{299}));
  // A reader of the older snapshot sees its own slots and values.
  EXPECT_EQ(node_capacity_and_count(*reader), (std::pair<std::uint64_t, std::uint64_t>{300, 300}));
  EXPECT_EQ(find_person(*reader, 299), 299u);
  EXPECT_TRUE(*property_of(*reader, 0, "score") == Value(std::int64_t{0}));

  // Few tombstones (here 50, ratio 0.5) leave the slots as they are.
  Transaction small = s->begin();
  // After the compaction ids 200 to 249 occupy slots 0 to 49. Removing them leaves 100 slots with
  // 50 live nodes, and the unchanged capacity shows that this commit did not compact.
  DirGraph* w = transaction_working_copy(small).value();
  for (int i = 200; i < 250; ++i) ASSERT_TRUE(remove_graph_node(*w, *find_person(*w, i)).ok());
  ASSERT_TRUE(committed(s->commit(std::move(small))));
  EXPECT_EQ(node_capacity_and_count(*s->current_snapshot()), (std::pair<std::uint64_t, std::uint64_t>{100, 50}));
}

TEST(SessionTest, SoleHolderTakesTheGraphOver) {
  DirGraph base = DirGraph::create();
  const std::uint64_t instance = base.instance;
  // The graph is moved straight into begin_transaction, so nobody else holds a reference. The
  // working copy can then be the same object, which the unchanged instance number proves; a shared
  // graph would get a new one.
  Transaction tx = begin_transaction(make_cow<DirGraph>(std::move(base)));
  EXPECT_EQ(transaction_working_copy(tx).value()->instance, instance);
}

TEST(SessionTest, CommitNeverSetsTheVersionBack) {
  auto s = session_at_version(3);
  Transaction tx = s->begin();
  DirGraph* g = transaction_working_copy(tx).value();
  // The base version recorded at begin is still 3, so the version check passes although the copy
  // itself is now at 7. The commit must publish 7, not 4 as one step above the base would give.
  for (int i = 0; i < 4; ++i) g->bump_version();  // the copy's own writes raised it to 7
  const std::uint64_t instance = g->instance;
  CommitOutcome o = s->commit(std::move(tx));
  ASSERT_TRUE(committed(o));
  EXPECT_EQ(std::get<Committed>(o).version, 7u);
  EXPECT_EQ(s->current_snapshot()->instance, instance) << "moving forward keeps the instance";
  // Each later commit rises above the one before.
  std::uint64_t last = 7;
  for (std::int64_t i = 0; i < 3; ++i) {
    CommitOutcome next = commit_person(*s, i, i);
    ASSERT_TRUE(committed(next));
    // One person per commit raises the version by exactly one, so the three rounds give 8, 9 and
    // 10.
    EXPECT_EQ(std::get<Committed>(next).version, last + 1);
    last = std::get<Committed>(next).version;
  }
}

TEST(SessionTest, DirectWritesMutateTheCommittedGraph) {
  auto s = session_at_version(0);
  SharedDirGraph before = s->current_snapshot();
  {
    // The guard holds the slot mutex until the block ends, and current_snapshot takes the same
    // mutex, so the guard has to be released before the checks. Because the earlier snapshot still
    // refers to the graph, graph_mut puts a copy into the slot and writes there.
    SessionWriteGuard guard = s->lock_for_write();
    add_person(guard.graph_mut(), 9, 90);
  }
  EXPECT_TRUE(find_person(*s->current_snapshot(), 9).has_value());
  EXPECT_FALSE(find_person(*before, 9).has_value()) << "a reader's snapshot was copied, not changed";
  EXPECT_FALSE(s->next_lsn().has_value());
  EXPECT_FALSE(s->sync().ok()) << "a session without a log has nothing to flush";
}

TEST(SessionTest, IndependentCopyOwnsNoLog) {
  DirGraph g = DirGraph::create();
  // Only durable capture is switched on here. It belongs to the graph whose session owns the log,
  // so on its own it gives an independent copy no reason to record anything.
  storage::wrap_for_capture(g.backend).durable_capture = true;
  g.git_sha = "abc";
  g.modified_by = "writer";
  DirGraph copy = independent_graph_copy(g);
  EXPECT_EQ(copy.backend.recording(), nullptr) << "without change capture the copy captures nothing";
  EXPECT_FALSE(copy.git_sha || copy.modified_by) << "a running write's provenance stays with the source";
  EXPECT_NE(copy.instance, g.instance);
  storage::CaptureState& state = *g.backend.recording();
  // With change capture on, the copy does need a recording layer of its own. The durable flag must
  // still stay off, or the copy would capture changes for a log it does not have.
  state.change_capture = true;
  DirGraph copy2 = independent_graph_copy(g);
  EXPECT_NE(copy2.instance, copy.instance);
  ASSERT_NE(copy2.backend.recording(), nullptr);
  EXPECT_FALSE(copy2.backend.recording()->durable_capture);
}

TEST(SessionTest, IndependentCopyKeepsItsOwnDistinctCounts) {
  DirGraph g = DirGraph::create();
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(
        write_node_row(g, Value(std::int64_t{i}), Value(fmt::format("p{}", i)), "Person", NodeProperties{}).ok());
  // The first count of a property is stored in the graph's statistics, so this call leaves one
  // entry, for id, which the copy below then inherits.
  ASSERT_EQ(distinct_value_count(g, "Person", "id"), 3u);
  DirGraph copy = independent_graph_copy(g);
  ASSERT_NE(copy.distinct_value_stats, g.distinct_value_stats);
  auto entries = [](const DirGraph& of) {
    ReaderLock lock(of.distinct_value_stats->mu);
    return of.distinct_value_stats->by_property.size();
  };
  EXPECT_EQ(entries(copy), 1u) << "the source's counts are copied";
  // Counting title, which was not counted before the copy, adds a second entry. The two graphs
  // hold separate statistics objects, so the source must still show one.
  ASSERT_EQ(distinct_value_count(copy, "Person", "title"), 3u);
  EXPECT_EQ(entries(copy), 2u);
  EXPECT_EQ(entries(g), 1u) << "a count stored in the copy stays out of the source";
}

TEST(SessionTest, ATransactionWritesToAForkOfTheChangeLogUntilItCommits) {
  DirGraph g = DirGraph::create();
  ASSERT_TRUE(cdc::enable_cdc(g, 4, cdc::Enrichment::Off).ok());
  const std::shared_ptr<cdc::CdcLog> base = g.cdc_log;
  auto events = [](int n) { return std::vector<cdc::CdcEvent>(static_cast<std::size_t>(n), cdc::CdcEvent{}); };
  // The four events get sequence numbers 1 to 4. The fork made for the transaction continues from
  // there, so its own event becomes number 5 while the base stays at 4.
  base->publish(events(4));
  Transaction tx = begin_transaction(make_cow<DirGraph>(DirGraph(g)));
  DirGraph& working = *transaction_working_copy(tx).value();
  ASSERT_NE(working.cdc_log, base);
  EXPECT_EQ(tx.cdc_base, base);
  working.cdc_log->publish(events(1));
  EXPECT_EQ(base->status().current, 4u) << "the transaction's event stays in its fork";
  EXPECT_EQ(working.cdc_log->status().current, 5u);

  // The base evicted events meanwhile: the fork drops them too at commit.
  base->reconfigure(2, cdc::Enrichment::Full);
  const std::shared_ptr<cdc::CdcLog> fork = working.cdc_log;
  // Shrinking the base to two events left it with 3 and 4. Adoption keeps the fork, with its event
  // 5, but gives it the base's epoch and enrichment and moves its earliest event up to 3.
  cdc::adopt_cdc_log(working, tx.cdc_base, base);
  EXPECT_EQ(working.cdc_log, fork);
  const cdc::CdcStatus adopted = fork->status();
  EXPECT_EQ(adopted.epoch, base->status().epoch);
  EXPECT_EQ(adopted.earliest, 3u);
  EXPECT_EQ(adopted.enrichment, cdc::Enrichment::Full);

  // A graph that serves another log by now keeps it.
  DirGraph other = DirGraph::create();
  ASSERT_TRUE(cdc::enable_cdc(other, 4, cdc::Enrichment::Off).ok());
  cdc::adopt_cdc_log(working, tx.cdc_base, other.cdc_log);
  EXPECT_EQ(working.cdc_log, other.cdc_log);
  rollback(tx);
  EXPECT_EQ(tx.cdc_base, nullptr);
}

// Writers commit one node each, retrying on conflict; readers check that
// every snapshot they take is a whole committed state.
TEST(SessionTest, ConcurrentWritersAndReaders) {
  auto s = session_at_version(0);
  constexpr int kWriters = 8, kReaders = 8;
  std::atomic<bool> stop{false};
  std::atomic<std::int64_t> next_id{0};
  std::atomic<int> bad_snapshots{0};
  // Each writer appends only to its own vector, and the main thread reads them after joining, so
  // no lock is needed.
  std::vector<std::int64_t> written[kWriters];
  std::vector<std::thread> threads;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      while (std::chrono::steady_clock::now() < until) {
        const std::int64_t id = next_id.fetch_add(1);
        // Commit ends the transaction even on a conflict, so each retry begins a new one from the
        // latest snapshot. The id is kept across retries, and the deadline is tested only between
        // ids, so a started id is carried through to its commit.
        for (;;) {
          Transaction tx = s->begin();
          add_person(*transaction_working_copy(tx).value(), id, id * 2);
          CommitOutcome o = s->commit(std::move(tx));
          if (committed(o)) break;
          ASSERT_TRUE(std::holds_alternative<Conflict>(o));
        }
        written[w].push_back(id);
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      std::uint64_t last_version = 0;
      while (!stop.load()) {
        SharedDirGraph snap = s->current_snapshot();
        if (snap->version < last_version) bad_snapshots.fetch_add(1);
        last_version = snap->version;
        // The session starts empty at version 0 and each added person raises the version at least
        // once, so a whole state cannot hold more nodes than its version number. A larger count
        // would mean that nodes became visible before their version.
        if (storage::backend_node_count(snap->backend) > snap->version) bad_snapshots.fetch_add(1);
      }
    });
  }
  // Writers are joined first so that readers keep sampling during all commits. Readers loop until
  // stop is set, so joining them before that would hang.
  for (int w = 0; w < kWriters; ++w) threads[w].join();
  stop.store(true);
  for (int r = kWriters; r < kWriters + kReaders; ++r) threads[r].join();
  EXPECT_EQ(bad_snapshots.load(), 0);
  SharedDirGraph final_graph = s->current_snapshot();
  std::size_t total = 0;
  for (const auto& ids : written) {
    total += ids.size();
    for (std::int64_t id : ids) {
      auto n = find_person(*final_graph, id);
      ASSERT_TRUE(n.has_value()) << id;
      EXPECT_TRUE(*property_of(*final_graph, *n, "score") == Value(id * 2));
    }
  }
  // Finding each id shows that no acknowledged commit was lost; the equal total shows that no
  // retry left an extra node behind.
  EXPECT_EQ(storage::backend_node_count(final_graph->backend), total);
}

// The change feed's window after a cursor: sequence numbers above it, in
// log order, cut to the limit.
TEST(CdcEventsAfterTest, WindowAfterACursor) {
  std::deque<cdc::CdcEvent> log;
  // Numbering starts at 11 to model a log whose older events are gone. A sequence number therefore
  // differs from a position, and cursor 0 must still return everything from 11 on.
  for (std::uint64_t seq = 11; seq <= 15; ++seq) log.push_back(cdc::CdcEvent{seq});
  struct Case {
    std::uint64_t cursor;
    std::optional<std::uint64_t> limit;
    std::vector<std::uint64_t> seqs;
  };
  const Case cases[] = {
      {0, std::nullopt, {11, 12, 13, 14, 15}},
      {10, 2, {11, 12}},
      {12, std::nullopt, {13, 14, 15}},
      {12, 5, {13, 14, 15}},
      {13, 0, {}},
      {15, std::nullopt, {}},
      {99, 3, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::uint64_t> got;
    for (const cdc::CdcEvent* e : cdc::cdc_events_after(log, c.cursor, c.limit)) got.push_back(e->seq);
    EXPECT_EQ(got, c.seqs) << "cursor " << c.cursor;
  }
  EXPECT_TRUE(cdc::cdc_events_after(std::deque<cdc::CdcEvent>{}, 0, std::nullopt).empty());
  // Through the log: the limit counts the events the filter keeps.
  cdc::CdcLog feed(1, 16, cdc::Enrichment::Off);
  std::vector<cdc::CdcEvent> batch(5);
  // Publishing numbers the batch 1 to 5, so the relationship events are 2 and 4. Reading after
  // cursor 1 with limit 2 must give 3 and 5; applying the limit before the filter would look at 2
  // and 3 and return only 3.
  for (std::size_t i = 0; i < batch.size(); ++i) batch[i].relationship = i % 2 == 1;
  feed.publish(batch);
  std::vector<std::uint64_t> kept;
  for (const cdc::CdcEvent& e : feed.read(1, 2, [](const cdc::CdcEvent& e) { return !e.relationship; }))
    kept.push_back(e.seq);
  EXPECT_EQ(kept, (std::vector<std::uint64_t>{3, 5}));
}

// The log's ring reuses the slots of evicted events: across growth, wrap
// and a smaller capacity every retained event keeps its own content, oldest
// first.
TEST(CdcEventRingTest, KeepsTheNewestEventsInOrderAcrossGrowthWrapAndShrink) {
  cdc::CdcLog log(1, 20, cdc::Enrichment::Off);
  // The range has to continue the log's own numbering, because retained compares each event's
  // content with the sequence number the log assigned. A slot that kept an evicted event's name or
  // title would show up as a mismatch.
  auto publish = [&](std::uint64_t from, std::uint64_t to) {
    std::vector<cdc::CdcEvent> batch;
    for (std::uint64_t i = from; i <= to; ++i) {
      cdc::CdcEvent e;
      e.node_type = fmt::format("a type name long enough to live on the heap {}", i);
      e.after = cdc::CdcImage{Value(static_cast<std::int64_t>(i)), {}, nullptr};
      batch.push_back(std::move(e));
    }
    log.publish(std::move(batch));
  };
  auto retained = [&] {
    std::vector<std::uint64_t> seqs;
    for (const cdc::CdcEvent& e : log.read(0, std::nullopt, [](const cdc::CdcEvent&) { return true; })) {
      EXPECT_EQ(e.node_type, fmt::format("a type name long enough to live on the heap {}", e.seq));
      EXPECT_TRUE(e.after && e.after->title == Value(static_cast<std::int64_t>(e.seq)));
      seqs.push_back(e.seq);
    }
    return seqs;
  };
  auto range = [](std::uint64_t from, std::uint64_t to) {
    std::vector<std::uint64_t> out;
    for (std::uint64_t i = from; i <= to; ++i) out.push_back(i);
    return out;
  };
  publish(1, 17);  // past the first block of slots
  EXPECT_EQ(retained(), range(1, 17));
  // These 28 events exceed the capacity of 20, so part of the batch is evicted by its own later
  // events and 26 to 45 remain. The eight single commits that follow push the window on to 34 to
  // 53.
  publish(18, 45);  // one commit beyond the capacity, wrapping around
  EXPECT_EQ(retained(), range(26, 45));
  for (std::uint64_t i = 46; i <= 53; ++i) publish(i, i);
  EXPECT_EQ(retained(), range(34, 53));
  const cdc::CdcStatus s = log.status();
  EXPECT_EQ(std::tie(s.buffered, s.earliest, s.current), std::make_tuple(20u, 34u, 53u));
  // Shrinking drops the oldest events and keeps the newest seven, 47 to 53. Three more then evict
  // 47 to 49.
  log.reconfigure(7, cdc::Enrichment::Off);
  EXPECT_EQ(retained(), range(47, 53));
  publish(54, 56);
  EXPECT_EQ(retained(), range(50, 56));
  std::vector<std::uint64_t> forked;  // a transaction's copy of the log
  for (const cdc::CdcEvent& e : log.fork()->read(52, 2, [](const cdc::CdcEvent&) { return true; }))
    forked.push_back(e.seq);
  EXPECT_EQ(forked, (std::vector<std::uint64_t>{53, 54}));
  log.reconfigure(1, cdc::Enrichment::Off);
  publish(57, 59);
  EXPECT_EQ(retained(), range(59, 59));
  // Raising the capacity does not bring evicted events back: 59 is the only one left from the
  // capacity of 1, and 60 and 61 join it.
  log.reconfigure(100, cdc::Enrichment::Off);
  publish(60, 61);
  EXPECT_EQ(retained(), range(59, 61));
}

// A log longer than one block of slots: growing, wrapping, growing again
// after a wrap and shrinking keep every event's content and order.
TEST(CdcEventRingTest, KeepsOrderAcrossManyBlocks) {
  cdc::CdcLog log(1, 150, cdc::Enrichment::Off);
  std::uint64_t next = 1;
  auto publish = [&](std::uint64_t count) {
    std::vector<cdc::CdcEvent> batch(count);
    for (cdc::CdcEvent& e : batch) e.node_id = Value(static_cast<std::int64_t>(next++));
    log.publish(std::move(batch));
  };
  auto check = [&](std::uint64_t first, std::uint64_t last) {
    // Counting up from the expected first number catches gaps, reordering and duplicates, and the
    // final comparison catches a log that ends too early or is empty.
    std::uint64_t want = first;
    for (const cdc::CdcEvent& e : log.read(0, std::nullopt, [](const cdc::CdcEvent&) { return true; })) {
      EXPECT_EQ(e.seq, want);
      EXPECT_TRUE(e.node_id == Value(static_cast<std::int64_t>(e.seq))) << e.seq;
      ++want;
    }
    EXPECT_EQ(want, last + 1) << "events " << first << ".." << last;
  };
  publish(140);
  check(1, 140);
  // The log now reaches event 200 with room for 150, so 1 to 50 are evicted one commit at a time.
  for (int i = 0; i < 60; ++i) publish(1);  // wraps: the oldest slots take the newest events
  check(51, 200);
  log.reconfigure(300, cdc::Enrichment::Off);
  // The oldest event no longer sits in the first slot when the capacity rises to 300, so growth
  // must preserve the circular order. All 210 events from 51 to 260 fit, and none may be lost.
  publish(60);  // grows again from a wrapped circle
  check(51, 260);
  log.reconfigure(100, cdc::Enrichment::Off);
  check(161, 260);
  // The batch covers 261 to 390, and with a capacity of 100 only 291 to 390 survive; everything
  // retained before it is replaced.
  publish(130);  // one commit beyond the capacity
  check(291, 390);
}

}  // namespace
}  // namespace tessel::session
