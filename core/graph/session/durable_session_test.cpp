/*
 * Runs durable sessions against real files: the tests commit, then close, damage, starve or kill
 * the writer, open the same path again and compare what comes back. The fixture's directory, graph
 * path and log path are shared by the opens of one test, so a later open meets what an earlier one
 * left on disk. Damage comes from edited log bytes, from a file system that fails chosen calls,
 * and from a killed child process. next_lsn serves as a cross-check on how many commits the log
 * took.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <random>
#include <set>

#include "datatypes/value_text.h"
#include "graph/dir_graph/node_write.h"
#include "graph/dir_graph/vacuum.h"
#include "graph/session/durable_open.h"
#include "graph/session/session_test_util.h"
#include "graph/storage/backend/backend_iter.h"
#include "graph/storage/backend/backend_write.h"
#include "platform/fault_injection.h"

namespace tessel::session {
namespace {

using testing::add_person;
using testing::commit_person;
using testing::committed;
using testing::find_person;
using testing::property_of;
using Bytes = std::vector<std::uint8_t>;

// A file that cannot be opened reads as empty, so the size and content checks of the callers fail
// instead of crashing.
Bytes read_bytes(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}
// Replaces the whole file. The tests plant their damage with it while no session has the log open.
void write_bytes(const std::string& p, const Bytes& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
// Start offsets of the frames of a log, from its length fields.
std::vector<std::size_t> frame_offsets(const Bytes& log) {
  std::vector<std::size_t> out;
  // Frames start after a 5-byte header, and each has an 8-byte head whose first four bytes hold
  // the payload length, low byte first. A length of 20 puts the second frame at 5 + 8 + 20 = 33.
  // Payloads are not checked, so a frame with a damaged payload is listed too.
  for (std::size_t at = 5; at + 8 <= log.size();) {
    out.push_back(at);
    // The top byte is widened before the shift, since a byte of 128 or more shifted by 24 does not
    // fit a signed int.
    const std::uint32_t len = log[at] | (log[at + 1] << 8) | (log[at + 2] << 16) | (std::uint32_t{log[at + 3]} << 24);
    at += 8 + len;
  }
  return out;
}
// Matches a part of the name because the saved copies end in a suffix the tests do not know
// beforehand.
std::size_t count_siblings(const std::string& dir, std::string_view fragment) {
  std::size_t n = 0;
  auto names = platform::file_system().list_dir(dir);
  for (const auto& name : names.value())
    if (name.find(fragment) != std::string::npos) ++n;
  return n;
}

class DurableSessionTest : public testing::SessionDirTest {};

TEST_F(DurableSessionTest, CommitsSurviveReopenAndSequenceNumbersContinue) {
  {
    auto s = open();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->next_lsn(), 1u) << "a new graph starts after checkpoint 0";
    // These three commits take sequence numbers 1 to 3.
    for (std::int64_t i = 1; i <= 3; ++i) ASSERT_TRUE(committed(commit_person(*s, i, i * 10)));
    // A change and a removal are logged as the final state of each node.
    Transaction tx = s->begin();
    DirGraph* g = transaction_working_copy(tx).value();
    ASSERT_TRUE(remove_graph_node(*g, *find_person(*g, 2)).ok());
    auto p3 = find_person(*g, 3);
    ASSERT_TRUE(storage::backend_set_node_property(g->backend, *p3, intern_name(g->interner, "score").value(),
                                                   Value(std::int64_t{333}))
                    .ok());
    auto a = find_person(*g, 1);
    ASSERT_TRUE(add_graph_edge(*g, *a, *p3, storage::EdgeRecord{{}, intern_name(g->interner, "KNOWS").value()}).ok());
    // The removal, the changed score and the new edge share one transaction and so one frame,
    // number 4. That is why 5 comes next below.
    ASSERT_TRUE(committed(s->commit(std::move(tx))));
    // A transaction that wrote nothing appends no frame.
    const auto length = s->log_length();
    ASSERT_TRUE(std::holds_alternative<NoChange>(s->commit(s->begin())));
    EXPECT_EQ(s->log_length(), length);
    EXPECT_EQ(s->next_lsn(), 5u);
  }
  auto s = open();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->next_lsn(), 5u);
  SharedDirGraph g = s->current_snapshot();
  ASSERT_TRUE(find_person(*g, 1).has_value());
  EXPECT_FALSE(find_person(*g, 2).has_value());
  auto p3 = find_person(*g, 3);
  ASSERT_TRUE(p3.has_value());
  EXPECT_TRUE(*property_of(*g, *p3, "score") == Value(std::int64_t{333}));
  EXPECT_EQ(storage::backend_edge_count(g->backend), 1u);
  // A commit after recovery shows that the reopened log takes appends, not just reads.
  ASSERT_TRUE(committed(commit_person(*s, 4, 40)));
  EXPECT_EQ(s->next_lsn(), 6u);
}

// Persons (id, score) and KNOWS/LIKES edges by id, sorted: the graph
// without its slots.
std::vector<std::string> describe_people(const DirGraph& g) {
  std::vector<std::string> out;
  const auto& heap = g.backend.heap().graph;
  auto id_of = [&](std::uint32_t n) { return value_display_string(*storage::backend_node_id(g.backend, n)); };
  heap.for_each_node([&](std::uint32_t n, const storage::NodeRecord&) {
    // A person without a score prints as null, so a property lost in recovery changes the text.
    out.push_back(id_of(n) + " score=" + value_display_string(property_of(g, n, "score").value_or(Value::null())));
  });
  heap.for_each_edge([&](std::uint32_t, std::uint32_t a, std::uint32_t b, const storage::EdgeRecord& rec) {
    // Type keys are turned into names through the graph's own interner, so two graphs compare by
    // name and not by key.
    out.push_back(id_of(a) + " -" + std::string(resolve_key(*g.interner, rec.connection_type).value()) + "-> " +
                  id_of(b));
  });
  // Nodes and edges come in slot order, which compaction and replay may change; sorting makes
  // equal graphs give equal lists.
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(DurableSessionTest, CompactingCommitLogsTheNodesItNamedAndRecoversTheSameGraph) {
  std::vector<std::string> expected;
  {
    auto s = open();
    ASSERT_TRUE(s);
    Transaction fill = s->begin();
    DirGraph* g = transaction_working_copy(fill).value();
    const InternedKey knows = intern_name(g->interner, "KNOWS").value();
    std::vector<std::uint32_t> people;
    for (std::int64_t i = 0; i < 300; ++i) people.push_back(add_person(*g, i, i));
    // The chain makes 299 edges. Each touches a person whose id is not a multiple of 3, so none
    // outlives the removals below.
    for (std::size_t i = 0; i + 1 < people.size(); ++i)
      ASSERT_TRUE(add_graph_edge(*g, people[i], people[i + 1], storage::EdgeRecord{{}, knows}).ok());
    // Links each multiple of 3 to the one before it: i runs from 0 to 294 and makes 99 edges, all
    // between survivors.
    for (std::size_t i = 0; i + 3 < people.size(); i += 3)
      ASSERT_TRUE(add_graph_edge(*g, people[i + 3], people[i], storage::EdgeRecord{{}, knows}).ok());
    ASSERT_TRUE(committed(s->commit(std::move(fill))));

    // Two of every three persons go, and a survivor changes: the frame is
    // encoded before the compaction renumbers the slots.
    Transaction cut = s->begin();
    g = transaction_working_copy(cut).value();
    for (std::int64_t i = 0; i < 300; ++i)
      if (i % 3 != 0) ASSERT_TRUE(remove_graph_node(*g, *find_person(*g, i)).ok());
    ASSERT_TRUE(storage::backend_set_node_property(g->backend, *find_person(*g, 297),
                                                   intern_name(g->interner, "score").value(), Value(std::int64_t{-1}))
                    .ok());
    ASSERT_TRUE(committed(s->commit(std::move(cut))));
    // Capacity equal to the count, 100 of each after 300 slots were filled, proves that the commit
    // compacted the graph.
    EXPECT_EQ(node_capacity_and_count(*s->current_snapshot()), (std::pair<std::uint64_t, std::uint64_t>{100, 100}));

    // Writes after the renumbering are logged against the new slots.
    Transaction after = s->begin();
    g = transaction_working_copy(after).value();
    // Persons are looked up again by id, because the slots kept in the people vector are stale
    // after the renumbering.
    ASSERT_TRUE(storage::backend_set_node_property(g->backend, *find_person(*g, 3),
                                                   intern_name(g->interner, "score").value(), Value(std::int64_t{33}))
                    .ok());
    const std::uint32_t extra = add_person(*g, 1000, 1);
    const InternedKey likes = intern_name(g->interner, "LIKES").value();
    ASSERT_TRUE(add_graph_edge(*g, *find_person(*g, 6), extra, storage::EdgeRecord{{}, likes}).ok());
    ASSERT_TRUE(committed(s->commit(std::move(after))));
    expected = describe_people(*s->current_snapshot());
    ASSERT_EQ(expected.size(), 201u) << "101 persons, 99 KNOWS, 1 LIKES";
    EXPECT_NE(std::find(expected.begin(), expected.end(), "297 score=-1"), expected.end());
    EXPECT_NE(std::find(expected.begin(), expected.end(), "6 -LIKES-> 1000"), expected.end());
  }
  auto s = open();
  ASSERT_TRUE(s);
  EXPECT_EQ(describe_people(*s->current_snapshot()), expected);
}

TEST_F(DurableSessionTest, CheckpointFoldsTheLogIntoTheGraphFile) {
  {
    auto s = open();
    for (std::int64_t i = 1; i <= 3; ++i) ASSERT_TRUE(committed(commit_person(*s, i, i)));
    ASSERT_TRUE(s->checkpoint().ok());
    EXPECT_EQ(read_bytes(log_path_).size(), 5u) << "the log is an empty header again";
    ASSERT_TRUE(committed(commit_person(*s, 4, 4)));
  }
  auto s = open();
  ASSERT_TRUE(s);
  // Emptying the log does not restart the numbers: the checkpoint covers 1 to 3, the one frame
  // left is 4, so 5 follows.
  EXPECT_EQ(s->next_lsn(), 5u);
  // Persons 1 to 3 can come only from the graph file, person 4 only from the log.
  for (std::int64_t i = 1; i <= 4; ++i) EXPECT_TRUE(find_person(*s->current_snapshot(), i).has_value()) << i;
}

TEST_F(DurableSessionTest, DirectWritesRefuseLaterCommitsUntilCheckpoint) {
  auto s = open();
  ASSERT_TRUE(committed(commit_person(*s, 1, 1)));
  {
    // The guard lives in its own block so that it is released before the next commit.
    SessionWriteGuard guard = s->lock_for_write();
    add_person(guard.graph_mut(), 2, 2);
  }
  const auto version = s->current_snapshot()->version;
  CommitOutcome refused = commit_person(*s, 3, 3);
  ASSERT_TRUE(std::holds_alternative<Refused>(refused));
  EXPECT_NE(std::get<Refused>(refused).message.find("was mutated through a direct write (Session::lock_for_write)"),
            std::string::npos);
  EXPECT_EQ(s->current_snapshot()->version, version);
  EXPECT_EQ(s->next_lsn(), 2u);
  // Saves the direct write in the graph file. Person 2 was never logged, so the checkpoint is what
  // brings it back after the reopen below.
  ASSERT_TRUE(s->checkpoint().ok());
  ASSERT_TRUE(committed(commit_person(*s, 3, 3)));
  s.reset();
  auto again = open();
  for (std::int64_t i = 1; i <= 3; ++i) EXPECT_TRUE(find_person(*again->current_snapshot(), i).has_value()) << i;
}

TEST_F(DurableSessionTest, FailedAppendLeavesGraphAndSequenceNumberUnmoved) {
  auto s = open();
  ASSERT_TRUE(committed(commit_person(*s, 1, 1)));
  const std::uint64_t version = s->current_snapshot()->version;
  const Bytes log_before = read_bytes(log_path_);
  {
    platform::FaultInjectingFileSystem faults;
    // The failing file system is in place only inside this block; the session was opened before it
    // and goes on after it.
    platform::ScopedFileSystem scoped(faults);
    faults.fail(platform::FsOp::Write, ENOSPC);
    CommitOutcome o = commit_person(*s, 2, 2);
    ASSERT_TRUE(std::holds_alternative<Refused>(o));
    auto err = commit_result(o);
    // rfind with position 0 tests for a prefix, so the message must begin with these words.
    EXPECT_EQ(err.error().to_string().rfind("commit was NOT applied \u2014 the write-ahead log rejected it", 0), 0u);
  }
  EXPECT_EQ(s->current_snapshot()->version, version);
  EXPECT_FALSE(find_person(*s->current_snapshot(), 2).has_value());
  EXPECT_EQ(s->next_lsn(), 2u);
  // Comparing bytes and not just length shows that the rejected append left no part of a frame
  // behind.
  EXPECT_EQ(read_bytes(log_path_), log_before);
  ASSERT_TRUE(committed(commit_person(*s, 2, 2))) << "the log was cut back, so the next append succeeds";
  EXPECT_EQ(s->next_lsn(), 3u);
}

TEST_F(DurableSessionTest, FailedFlushPoisonsUntilReopen) {
  auto s = open();
  ASSERT_TRUE(committed(commit_person(*s, 1, 1)));
  {
    platform::FaultInjectingFileSystem faults;
    platform::ScopedFileSystem scoped(faults);
    faults.fail(platform::FsOp::Fsync, EIO);
    EXPECT_FALSE(s->sync().ok());
  }
  // The injected fault is gone by now, so this refusal comes from state the session remembers from
  // the failed flush.
  EXPECT_FALSE(s->sync().ok()) << "a later flush that succeeds proves nothing";
  EXPECT_TRUE(std::holds_alternative<Refused>(commit_person(*s, 2, 2)));
  // A checkpoint is refused as well, so reopening is the way out this test takes.
  EXPECT_FALSE(s->checkpoint().ok());
  s.reset();
  auto again = open();
  ASSERT_TRUE(again);
  EXPECT_TRUE(committed(commit_person(*again, 2, 2)));
}

TEST_F(DurableSessionTest, TornLastFrameIsCutAndSaved) {
  {
    auto s = open();
    for (std::int64_t i = 1; i <= 3; ++i) ASSERT_TRUE(committed(commit_person(*s, i, i)));
  }
  Bytes log = read_bytes(log_path_);
  const std::size_t intact = log.size();
  // Eleven bytes in all: an 8-byte head that promises 200 payload bytes, then only 3. Nothing
  // follows them, so the open treats them as a torn tail and not as damage with data after it.
  for (std::uint8_t b : {200, 0, 0, 0, 1, 2, 3, 4, 9, 9, 9}) log.push_back(b);  // len 200, 3 payload bytes
  write_bytes(log_path_, log);

  ::testing::internal::CaptureStderr();
  auto s = open();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(s);
  EXPECT_NE(err.find("[tessel] WAL recovery stopped at a torn/corrupt frame at byte offset " + std::to_string(intact)),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[tessel] WARN the write-ahead log ended in 11 non-empty byte(s)"), std::string::npos) << err;
  // The cut removes just the added bytes and leaves the three whole frames.
  EXPECT_EQ(read_bytes(log_path_).size(), intact);
  EXPECT_EQ(count_siblings(dir_, "g.tqz-wal.torn-"), 1u);
  SharedDirGraph g = s->current_snapshot();
  ASSERT_EQ(g->diagnostics.size(), 1u);
  EXPECT_EQ(g->diagnostics[0].kind, "wal_tail_saved");
  for (std::int64_t i = 1; i <= 3; ++i) EXPECT_TRUE(find_person(*g, i).has_value());
  EXPECT_EQ(s->next_lsn(), 4u);
}

TEST_F(DurableSessionTest, FlippedByteInAMiddleFrameStopsReplayThere) {
  {
    auto s = open();
    for (std::int64_t i = 1; i <= 3; ++i) ASSERT_TRUE(committed(commit_person(*s, i, i)));
  }
  Bytes log = read_bytes(log_path_);
  auto frames = frame_offsets(log);
  ASSERT_EQ(frames.size(), 3u);
  // Offset 10 lies past the 8-byte head, so the flip spoils the payload of the second frame but
  // not its length, and the third frame can still be found.
  log[frames[1] + 10] ^= 0x40;
  write_bytes(log_path_, log);

  ::testing::internal::CaptureStderr();
  auto s = open();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(s);
  EXPECT_NE(err.find("[tessel] WAL recovery stopped at a corrupt frame at byte offset " + std::to_string(frames[1])),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("At least 1 later frame(s) still decode cleanly"), std::string::npos) << err;
  EXPECT_NE(err.find("[tessel] ERROR the write-ahead log held damage"), std::string::npos) << err;
  EXPECT_EQ(count_siblings(dir_, "g.tqz-wal.quarantine-"), 1u);
  // What remains is the log header and the first frame; the rest lives in the quarantine copy.
  EXPECT_EQ(read_bytes(log_path_).size(), frames[1]);
  SharedDirGraph g = s->current_snapshot();
  EXPECT_TRUE(find_person(*g, 1).has_value());
  EXPECT_FALSE(find_person(*g, 2).has_value());
  EXPECT_FALSE(find_person(*g, 3).has_value()) << "a frame after the damage is never replayed";
  ASSERT_EQ(g->diagnostics.size(), 1u);
  EXPECT_EQ(g->diagnostics[0].kind, "wal_quarantined");
  // Numbers follow the last replayed frame, so 2 is given out again although frames 2 and 3 once
  // existed.
  EXPECT_EQ(s->next_lsn(), 2u);
}

TEST_F(DurableSessionTest, OpenRefusals) {
  // A second durable owner of one graph.
  auto s = open();
  // The snapshot shares the session's graph and with it the durable mark, so the second open is
  // refused before the log is read.
  SharedDirGraph owned = s->current_snapshot();
  auto second = open_durable(owned, graph_path_, Durability::Full);
  ASSERT_TRUE(std::holds_alternative<OpenFailure>(second));
  EXPECT_EQ(std::get<OpenFailure>(second).kind, OpenFailureKind::Value);
  ASSERT_TRUE(committed(commit_person(*s, 1, 1)));
  s.reset();
  // "off" over a log that holds commits the checkpoint lacks.
  auto off = open_session(graph_path_, Durability::Off);
  ASSERT_FALSE(off.ok());
  EXPECT_NE(off.error().to_string().find("durability level 'off' would neither replay them nor keep them"),
            std::string::npos);
  // Two nodes whose ids are one number.
  DirGraph dup = DirGraph::create();
  add_person(dup, 7, 1);
  // Int64 7 and Float64 7.0 are stored as different kinds of value but count as one id.
  ASSERT_TRUE(write_node_row(dup, Value(7.0), Value("x"), "Person", {}).ok());
  auto failure = check_logical_node_identities(dup);
  ASSERT_TRUE(failure.has_value());
  // The second node was written with 7.0, yet the message says Int64(7): it prints the id of the
  // shared key, not the stored value.
  EXPECT_EQ(failure->message.rfind("duplicate logical node identity in type 'Person' with id Int64(7);", 0), 0u);
  DirGraph distinct = DirGraph::create();
  add_person(distinct, 7, 1);
  ASSERT_TRUE(write_node_row(distinct, Value("7"), Value("x"), "Person", {}).ok());
  EXPECT_FALSE(check_logical_node_identities(distinct).has_value());
}

// A log whose header is empty, cut short or not a log's is no log to go on
// from: the open fails naming the log and leaves the file as it found it.
TEST_F(DurableSessionTest, ShortLogFailsTheOpenAndStaysAsItWas) {
  // The first three are shorter than the 5-byte header; the last has the full length but not its
  // content.
  for (Bytes short_log : {Bytes{}, Bytes{'T', 'W', 'A'}, Bytes{'T', 'W', 'A', 'L'}, Bytes{0, 0, 0, 0, 0}}) {
    write_bytes(log_path_, short_log);
    auto s = open_session(graph_path_, Durability::Full);
    ASSERT_FALSE(s.ok()) << short_log.size();
    EXPECT_NE(s.error().to_string().find(log_path_), std::string::npos) << s.error().to_string();
    EXPECT_EQ(read_bytes(log_path_), short_log);
    ::unlink(log_path_.c_str());
    ::unlink(graph_path_.c_str());
  }
}

// A child commits at durability "full" and reports each acknowledged commit
// through a pipe; it is killed at a random point. Every acknowledged commit
// must be there after reopening, and sequence numbers must continue.
TEST_F(DurableSessionTest, KilledWriterLosesNoAcknowledgedCommit) {
  // The fixed seed repeats the delays, though the point the child has reached when it is killed
  // still differs between runs.
  std::mt19937 rng(12345);
  std::set<std::int64_t> acknowledged;
  for (int round = 0; round < 3; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Each round has its own range, starting at 1,000,000, 2,000,000 and 3,000,000, so ids from
    // different rounds do not meet.
    const std::int64_t base = (round + 1) * 1'000'000;
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      // The child opens its own session after the fork and leaves only through _exit, so it never
      // returns into the test runner.
      auto s = open_session(graph_path_, Durability::Full);
      if (!s.ok()) ::_exit(3);
      for (std::int64_t i = base;; ++i) {
        // The id is sent only after the commit is acknowledged. A kill between the two steps
        // leaves a commit in the log that the parent never hears of.
        if (!committed(commit_person(*s.value(), i, i))) ::_exit(4);
        if (::write(fds[1], &i, sizeof i) != static_cast<ssize_t>(sizeof i)) ::_exit(5);
      }
    }
    ::close(fds[1]);
    ::usleep(std::uniform_int_distribution<int>(30'000, 250'000)(rng));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child that exits by itself was not killed, and its status 3, 4 or 5 tells whether the
    // open, a commit or the pipe failed.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself with status " << WEXITSTATUS(status);
    // Ids already in the pipe outlive the child. Reading ends at end of file, which needs the
    // parent's own write end closed, as done above.
    std::int64_t id = 0;
    while (::read(fds[0], &id, sizeof id) == static_cast<ssize_t>(sizeof id)) acknowledged.insert(id);
    ::close(fds[0]);

    auto s = open();
    ASSERT_TRUE(s);
    SharedDirGraph g = s->current_snapshot();
    // The set grows over the rounds, so commits from earlier rounds are checked again after each
    // later kill.
    for (std::int64_t ack : acknowledged) ASSERT_TRUE(find_person(*g, ack).has_value()) << ack;
    const std::uint64_t nodes = storage::backend_node_count(g->backend);
    EXPECT_GE(nodes, acknowledged.size());
    // Unreported commits add up: one extra node is allowed after the first kill, three after the
    // third.
    EXPECT_LE(nodes, acknowledged.size() + round + 1) << "at most one unacknowledged commit per kill";
    // No checkpoint is taken and each commit adds one node, so 40 nodes mean numbers 1 to 40 are
    // used and 41 is next.
    EXPECT_EQ(s->next_lsn(), nodes + 1) << "one frame per commit, sequence numbers without gaps";
  }
  // Without this the test would pass even if each child died before its first commit.
  EXPECT_GT(acknowledged.size(), 0u);
}

}  // namespace
}  // namespace tessel::session
