/*
 * Drives the lease through real files in a fresh temporary directory per test and checks the
 * outcome, the files left beside the graph and the refusal text. Contention comes from a second
 * acquisition in this process, a raw flock on a separately opened descriptor, or a forked child.
 * Outcomes are told apart by variant index: 0 is the held lease, 1 a lease held elsewhere, 2 an
 * I/O failure. Most acquisitions pass a timeout of zero, so they make one attempt and a refusal
 * returns without polling. The last test checks owner-file parsing and the timestamp without
 * touching files.
 */
#include "graph/io/disk_workspace/path_lease.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/fault_injection.h"
#include "platform/process_probe.h"

namespace tessel::disk_workspace {
namespace {

namespace fsys = std::filesystem;

// The directory exists after SetUp but the graph file does not, so a test leases a graph not yet
// written unless it creates graph_ itself.
class PathLeaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tessel_lease_test_XXXXXX";
    // mkdtemp fills in the X's in place, so tmpl must be a writable array and holds the real name
    // afterwards.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // Where /tmp is itself a symbolic link, the unresolved name would differ from the key path and
    // the messages expected below would not match.
    dir_ = fsys::canonical(tmpl).string();  // the lease names canonical paths
    graph_ = dir_ + "/g.tqz";
  }
  void TearDown() override { fsys::remove_all(dir_); }

  // A file that cannot be opened reads as the empty text, the same as an empty file.
  static std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The stream closes on return, so the text is there for whoever opens the file next.
  static void spit(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  // A holder outside the lease code: its own open file description of the
  // lock file, locked, as another process would hold it.
  int hold_lock() {
    // flock belongs to the open file description, not to the process, so this descriptor conflicts
    // with the lease code even though both run here. The caller closes it to let the lock go.
    int fd = ::open((graph_ + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    return fd;
  }
  // The full refusal text with the holder's description as its one variable part; it names graph_
  // whatever spelling was asked for.
  std::string held_message(const std::string& description) {
    return graph_ + " is open for writing by " + description +
           "; only one process may write a graph at a time. The lock is released automatically when that "
           "process exits, even on a crash \xe2\x80\x94 deleting " +
           graph_ + ".lock does not release it.";
  }

  std::string dir_;
  std::string graph_;
};

TEST_F(PathLeaseTest, SecondLeaseInOneProcessIsRefusedWithTheHolder) {
  LeaseAcquisition first = acquire_path_lock(graph_, std::chrono::nanoseconds(0), std::string("cli shell"));
  ASSERT_EQ(first.index(), 0u);
  std::string owner = slurp(graph_ + ".lock-owner");
  // The two checks meet at the timestamp: this one fixes the lines before it, the next one its
  // final "Z" and the lines after it.
  EXPECT_TRUE(owner.starts_with("pid=" + std::to_string(own_pid()) + "\nsince=")) << owner;
  EXPECT_TRUE(owner.ends_with("Z\nhost=" + lease_host_name() + "\nlabel=cli shell\n")) << owner;
  EXPECT_EQ(slurp(graph_ + ".lock"), "");

  // This opens the lock file anew, so the kernel refuses it although the holder is the same
  // process.
  LeaseAcquisition second = acquire_path_lock(graph_, std::chrono::nanoseconds(0));
  ASSERT_EQ(second.index(), 1u);
  LeaseHeld held = std::get<LeaseHeld>(std::move(second));
  // An empty optional compares unequal to a value, so these two lines also check that the fields
  // were read.
  EXPECT_EQ(held.holder.pid, own_pid());
  EXPECT_EQ(held.holder.label, "cli shell");
  EXPECT_EQ(held.message, held_message("this same process (pid " + std::to_string(own_pid()) +
                                       "), which has not closed an earlier open() of it"));

  // Passes a copy, because held is compared with the resulting error below.
  GraphError error = path_lock_error(held);
  const auto* lease = error.as<GraphError::WriterLeaseHeld>();
  ASSERT_NE(lease, nullptr);
  EXPECT_EQ(lease->holder.pid, own_pid());
  EXPECT_EQ(lease->holder.label, "cli shell");
  EXPECT_EQ(lease->holder.since, held.holder.since.value());
  EXPECT_EQ(error.to_string(), held.message);

  // Released: the owner file says so and the next caller gets the lease.
  std::get<PathLock>(first).release();
  owner = slurp(graph_ + ".lock-owner");
  EXPECT_NE(owner.find("\nreleased="), std::string::npos) << owner;
  // A timestamp ends in "Z", so this shows that the released line was appended last, after the
  // label line.
  EXPECT_TRUE(owner.ends_with("Z\n"));
  auto third = acquire_path_lock_or_error(graph_, std::chrono::nanoseconds(0));
  ASSERT_TRUE(third.ok());
  // The new holder gave no label. Finding none shows that the owner file was replaced whole, not
  // merged with the first holder's.
  EXPECT_EQ(slurp(graph_ + ".lock-owner").find("label="), std::string::npos);
}

TEST_F(PathLeaseTest, StaleOwnerFileOfADeadHolderIsOverwritten) {
  // A crashed holder leaves its owner file; the lock went with the process.
  spit(graph_ + ".lock", "");
  // Nobody has flocked the lock file, so the lease is free whatever this text claims.
  spit(graph_ + ".lock-owner", "pid=999999999\nsince=2020-01-01T00:00:00Z\nlabel=old\n");
  auto lock = acquire_path_lock_or_error(graph_, std::chrono::nanoseconds(0));
  ASSERT_TRUE(lock.ok()) << lock.error().to_string();
  std::string owner = slurp(graph_ + ".lock-owner");
  EXPECT_TRUE(owner.starts_with("pid=" + std::to_string(own_pid()) + "\n")) << owner;
  EXPECT_EQ(owner.find("old"), std::string::npos);
  // Only the two lease files and nothing temporary remain beside the graph.
  std::vector<std::string> names;
  for (const auto& entry : fsys::directory_iterator(dir_)) names.push_back(entry.path().filename().string());
  // directory_iterator gives no fixed order. The expected list has no "g.tqz", since taking a
  // lease does not create the graph.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"g.tqz.lock", "g.tqz.lock-owner"}));
}

TEST_F(PathLeaseTest, HolderIsDescribedFromItsOwnerFile) {
  struct Case {
    std::string owner_text;
    std::string description;
  };
  // In order: all fields; no since; no label, with "+" and carriage returns accepted; blanks
  // around the pid; a repeated pid where the later 8 wins over 7 and an empty label counts as
  // none; and this process's own pid, which selects the "same process" wording even with a label,
  // while the released line and the line without "=" are passed over.
  const std::vector<Case> cases = {
      {"pid=42\nsince=2025-01-31T09:15:02Z\nlabel=mcp server\n", "\"mcp server\" (pid 42, since 2025-01-31T09:15:02Z)"},
      {"pid=42\nlabel=mcp\n", "\"mcp\" (pid 42)"},
      {"pid=+42\r\nsince=2025-01-31T09:15:02Z\r\n", "pid 42 (since 2025-01-31T09:15:02Z)"},
      {"pid= 42 \n", "pid 42"},
      {"pid=7\npid=8\nother=x\nlabel=\n", "pid 8"},
      {"pid=1\nreleased=now\nnoequals\npid=" + std::to_string(own_pid()) + "\nlabel=x\n",
       "this same process (pid " + std::to_string(own_pid()) + "), which has not closed an earlier open() of it"},
  };
  int fd = hold_lock();
  for (const Case& c : cases) {
    // The lock sits on the ".lock" file, so rewriting the owner file leaves the lease held and
    // changes just the description.
    spit(graph_ + ".lock-owner", c.owner_text);
    LeaseAcquisition outcome = acquire_path_lock(graph_, std::chrono::nanoseconds(0));
    ASSERT_EQ(outcome.index(), 1u) << c.owner_text;
    EXPECT_EQ(std::get<LeaseHeld>(outcome).message, held_message(c.description)) << c.owner_text;
  }
  // A waiter never changes the lease files.
  EXPECT_EQ(slurp(graph_ + ".lock-owner"), cases.back().owner_text);
  ::close(fd);
}

TEST_F(PathLeaseTest, HolderWithoutAReadablePidIsDescribedByLabelOrNot) {
  int fd = hold_lock();
  // No pid after ten reads: every field is dropped, since and label too.
  for (const std::string text :
       {"since=2025-01-31T09:15:02Z\nlabel=x\n", "pid=4294967296\n", "pid=abc\n", "\xff\xfe"}) {
    // The texts cover a missing pid, 4294967296 (one past the largest 32-bit value), a pid that is
    // no number, and bytes that are not UTF-8.
    spit(graph_ + ".lock-owner", text);
    LeaseAcquisition outcome = acquire_path_lock(graph_, std::chrono::nanoseconds(0));
    ASSERT_EQ(outcome.index(), 1u);
    const LeaseHeld& held = std::get<LeaseHeld>(outcome);
    EXPECT_EQ(held.message, held_message("another process")) << text;
    EXPECT_FALSE(held.holder.pid || held.holder.since || held.holder.label);
    GraphError error = path_lock_error(held);
    // The error's pid is not optional, so an unknown holder shows up as 0.
    EXPECT_EQ(error.as<GraphError::WriterLeaseHeld>()->holder.pid, 0u);
  }
  // With no owner file at all the lock still refuses, and the wording is the same as for an
  // unreadable one.
  fsys::remove(graph_ + ".lock-owner");
  EXPECT_EQ(std::get<LeaseHeld>(acquire_path_lock(graph_, std::chrono::nanoseconds(0))).message,
            held_message("another process"));
  ::close(fd);
}

TEST_F(PathLeaseTest, LabelDescriptionWithoutPidAndLabelCleaning) {
  EXPECT_EQ(describe_lease_holder({std::nullopt, std::nullopt, std::string("job")}), "\"job\"");
  // The bytes C2 85 are U+0085 in UTF-8, a control character: it becomes a space and is trimmed
  // with the blanks around it, while the inner tab stays as one space.
  EXPECT_EQ(clean_lease_label("  build\tjob \xc2\x85 "), "build job");
  // The literal is split because "b" is a hex digit and would otherwise be read as part of the
  // \x7f escape.
  EXPECT_EQ(clean_lease_label("a\x7f"
                              "b\nc"),
            "a b c");
  EXPECT_EQ(clean_lease_label(""), "");

  auto lock = acquire_path_lock_or_error(graph_, std::chrono::nanoseconds(0), std::string("  build\tjob \xc2\x85 "));
  ASSERT_TRUE(lock.ok());
  std::string owner = slurp(graph_ + ".lock-owner");
  EXPECT_TRUE(owner.ends_with("\nlabel=build job\n")) << owner;
  // Needed before the next acquisition, which would otherwise be refused by this same process's
  // lease.
  lock->release();
  // A label that cleans to nothing still counts as given, so its line is written with an empty
  // value.
  auto empty_label = acquire_path_lock_or_error(graph_, std::chrono::nanoseconds(0), std::string(" \t"));
  ASSERT_TRUE(empty_label.ok());
  EXPECT_TRUE(slurp(graph_ + ".lock-owner").ends_with("\nlabel=\n"));
}

TEST_F(PathLeaseTest, WaiterGetsTheLeaseOnceTheHolderLetsGo) {
  auto first = acquire_path_lock_or_error(graph_, std::chrono::nanoseconds(0));
  ASSERT_TRUE(first.ok());
  // 120 ms outlasts two polls of 50 ms, so the waiter should be refused a few times before it
  // succeeds.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    first->release();
  });
  auto second = acquire_path_lock_or_error(graph_, std::chrono::seconds(10));
  // Joined before the result is checked, so the thread is done with first on every path;
  // destroying a joinable std::thread would end the program.
  releaser.join();
  EXPECT_TRUE(second.ok());
}

TEST_F(PathLeaseTest, PlantedLinksAndSpecialFilesAreRefused) {
  std::string victim = dir_ + "/victim";
  spit(victim, "keep");
  fsys::create_symlink(victim, graph_ + ".lock");
  LeaseAcquisition outcome = acquire_path_lock(graph_, std::chrono::nanoseconds(0));
  ASSERT_EQ(outcome.index(), 2u);
  GraphError error = std::get<GraphError>(outcome);
  ASSERT_TRUE(error.is<GraphError::FileIo>());
  // ELOOP is what an open that refuses to follow links reports for a link. Following it would have
  // locked the victim file instead.
  EXPECT_EQ(error.as<GraphError::FileIo>()->error.os_code, ELOOP);
  EXPECT_TRUE(error.to_string().find("opening '" + graph_ + ".lock'") != std::string::npos) << error.to_string();
  fsys::remove(graph_ + ".lock");

  // A FIFO at the lock name is no lock file either.
  ASSERT_EQ(::mkfifo((graph_ + ".lock").c_str(), 0600), 0);
  // A FIFO is no link, so the regular-file rule has to catch it, and the text is checked instead
  // of an error code.
  outcome = acquire_path_lock(graph_, std::chrono::nanoseconds(0));
  ASSERT_EQ(outcome.index(), 2u);
  EXPECT_NE(std::get<GraphError>(outcome).to_string().find("is not a regular file"), std::string::npos);
  fsys::remove(graph_ + ".lock");

  // A link planted at the owner name is replaced, its target left alone.
  fsys::create_symlink(victim, graph_ + ".lock-owner");
  // The owner file arrives by a rename, which replaces the link itself; writing through the name
  // would have overwritten the victim.
  auto lock = acquire_path_lock_or_error(graph_, std::chrono::nanoseconds(0));
  ASSERT_TRUE(lock.ok());
  EXPECT_EQ(slurp(victim), "keep");
  // symlink_status does not follow links. Plain status would report the victim's type and pass
  // even if the link were still there.
  EXPECT_TRUE(fsys::is_regular_file(fsys::symlink_status(graph_ + ".lock-owner")));
  lock->release();
  // Release appends to the owner file, a second chance to write through a link, so the victim is
  // checked again.
  EXPECT_EQ(slurp(victim), "keep");
}

TEST_F(PathLeaseTest, FileSystemFailures) {
  platform::FaultInjectingFileSystem faults;
  platform::ScopedFileSystem scoped(faults);

  // Taking the lock fails for another reason than "held": reported, not retried.
  faults.fail(platform::FsOp::Lock, ENOLCK);
  // The timeout is long on purpose: treating ENOLCK as "held" would poll about 100 times in 5 s
  // (every 50 ms), so the single Lock call counted below proves that it gave up at once.
  LeaseAcquisition outcome = acquire_path_lock(graph_, std::chrono::seconds(5));
  ASSERT_EQ(outcome.index(), 2u);
  EXPECT_EQ(std::get<GraphError>(outcome).as<GraphError::FileIo>()->error.os_code, ENOLCK);
  EXPECT_EQ(faults.calls(platform::FsOp::Lock), 1u);
  faults.clear();

  // Taking the lease flushes nothing to the disk: the owner file is a record
  // for the holder's lifetime only.
  {
    // Taken as a baseline, so flushes counted before this point do not affect the comparison.
    const std::uint64_t flushes = faults.calls(platform::FsOp::Fsync) + faults.calls(platform::FsOp::SyncDir);
    auto lock = acquire_path_lock_or_error(graph_, std::chrono::nanoseconds(0), std::string("x"));
    ASSERT_TRUE(lock.ok());
    EXPECT_NE(slurp(graph_ + ".lock-owner").find("\nlabel=x\n"), std::string::npos);
    EXPECT_EQ(faults.calls(platform::FsOp::Fsync) + faults.calls(platform::FsOp::SyncDir), flushes);
    lock->release();
    // The loop below expects no owner file after a failed write, and one left from this lease
    // would break that check.
    fsys::remove(graph_ + ".lock-owner");
  }

  // A failed owner-file write or rename does not cost the lease, and leaves
  // no temporary file behind.
  for (platform::FsOp op : {platform::FsOp::Write, platform::FsOp::Rename}) {
    faults.fail(op, EIO);
    auto lock = acquire_path_lock_or_error(graph_, std::chrono::nanoseconds(0), std::string("x"));
    ASSERT_TRUE(lock.ok());
    EXPECT_FALSE(fsys::exists(graph_ + ".lock-owner")) << static_cast<int>(op);
    for (const auto& entry : fsys::directory_iterator(dir_)) {
      EXPECT_EQ(entry.path().filename().string().find(".tmp."), std::string::npos);
    }
    // The fault is still set here. The next round relies on this release not creating an owner
    // file.
    lock->release();
    faults.clear();
  }

  // An out-of-memory failure becomes the memory-limit error.
  faults.fail(platform::FsOp::Open, ENOMEM, 0, ".lock");
  // The same kind of failure with ENOLCK stayed a file I/O error above; ENOMEM is the one that
  // changes its variant.
  auto oom = acquire_path_lock_or_error(graph_, std::chrono::nanoseconds(0));
  ASSERT_FALSE(oom.ok());
  EXPECT_TRUE(oom.error().is<GraphError::LoadMemoryLimit>());
}

TEST_F(PathLeaseTest, LeaseOfAKilledProcessIsFreeAtOnce) {
  const std::string lock_path = graph_ + ".lock";
  // Created before the fork, because both processes open it without O_CREAT.
  spit(lock_path, "");
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // One process holds the lock and nothing else: no helper process that
    // could outlive it for a moment while still sharing the descriptor.
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
    // The child's flock blocks, since the parent's probe below may hold the lock for a moment.
    // _exit keeps the child from running the parent's exit handlers.
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(127);
    for (;;) ::pause();
  }
  // Wait until the child holds the lock.
  bool held_elsewhere = false;
  // Up to 500 probes with 10 ms pauses, about 5 s in all. A probe that gets the lock gives it back
  // before sleeping, so the child can take it.
  for (int i = 0; i < 500 && !held_elsewhere; ++i) {
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      held_elsewhere = true;
    } else {
      ::flock(fd, LOCK_UN);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::close(fd);
  }
  ASSERT_TRUE(held_elsewhere) << "the child never took the lock";
  // The other process writes its owner file as a holder does.
  spit(graph_ + ".lock-owner", "pid=" + std::to_string(child) + "\nsince=2025-01-31T09:15:02Z\nlabel=vault build\n");
  LeaseAcquisition outcome = acquire_path_lock(graph_, std::chrono::nanoseconds(0));
  ASSERT_EQ(outcome.index(), 1u);
  EXPECT_EQ(std::get<LeaseHeld>(outcome).holder.pid, static_cast<std::uint32_t>(child));
  EXPECT_EQ(std::get<LeaseHeld>(outcome).message,
            held_message("\"vault build\" (pid " + std::to_string(child) + ", since 2025-01-31T09:15:02Z)"));
  ::kill(child, SIGKILL);
  // Reaping the child guarantees that its descriptors are closed, which the single attempt below
  // depends on.
  int status = 0;
  ::waitpid(child, &status, 0);
  auto lock = acquire_path_lock_or_error(graph_, std::chrono::nanoseconds(0));
  EXPECT_TRUE(lock.ok()) << (lock.ok() ? std::string() : lock.error().to_string());
}

TEST_F(PathLeaseTest, EverySpellingOfOneFileSharesTheLease) {
  spit(graph_, "graph");
  fsys::create_symlink(graph_, dir_ + "/sym.tqz");
  fsys::create_hard_link(graph_, dir_ + "/hard.tqz");
  fsys::create_directory(dir_ + "/sub");
  auto first = acquire_path_lock_or_error(graph_, std::chrono::nanoseconds(0));
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->lock_path(), graph_ + ".lock");
  // Four of these spellings resolve to graph_ and meet its lock file. The hard link has its own
  // canonical path and its own lock file, so it is refused by the lock on the graph file itself,
  // which is why that file had to exist before the first lease.
  for (const std::string& other :
       {dir_ + "/sym.tqz", dir_ + "/hard.tqz", dir_ + "/./g.tqz", dir_ + "/sub/../g.tqz", dir_ + "/sub/../sym.tqz"}) {
    LeaseAcquisition outcome = acquire_path_lock(other, std::chrono::nanoseconds(0));
    ASSERT_EQ(outcome.index(), 1u) << other;
    const std::string& message = std::get<LeaseHeld>(outcome).message;
    if (other.ends_with("hard.tqz")) {
      EXPECT_NE(message.find("through another name of the same file (a hard link)"), std::string::npos) << message;
      // The refused name keeps no lock of its own.
      int fd = ::open((other + ".lock").c_str(), O_RDWR | O_CLOEXEC);
      // The refused attempt leaves its lock file behind, so opening without O_CREAT works; the
      // flock then succeeds only if no lock was kept on it.
      ASSERT_GE(fd, 0);
      EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
      ::close(fd);
    } else {
      // The message points at the lock file of the real graph, not at one beside the spelling
      // used.
      EXPECT_NE(message.find("deleting " + graph_ + ".lock does not"), std::string::npos) << message;
    }
  }
  first->release();
  // Through the link, the lease is the real file's.
  auto via_link = acquire_path_lock_or_error(dir_ + "/sym.tqz", std::chrono::nanoseconds(0));
  ASSERT_TRUE(via_link.ok());
  EXPECT_EQ(via_link->key_path(), graph_);
  EXPECT_FALSE(fsys::exists(dir_ + "/sym.tqz.lock"));
  // The directory part is resolved, "sub/.." included, and the missing file's name is kept as
  // spelled.
  EXPECT_EQ(lease_key_path(dir_ + "/sub/../new.tqz"), dir_ + "/new.tqz");  // not written yet
}

TEST_F(PathLeaseTest, TheFileLockFollowsAReplacedFile) {
  spit(graph_, "old");
  // The graph exists here, so the lease also locks the file now at graph_, the one holding "old".
  auto lease = acquire_path_lock_or_error(graph_, std::chrono::nanoseconds(0));
  ASSERT_TRUE(lease.ok());
  // A save replaces the file by a rename; a link made afterwards names the new one.
  spit(dir_ + "/g.tqz.new", "new");
  fsys::rename(dir_ + "/g.tqz.new", graph_);
  fsys::create_hard_link(graph_, dir_ + "/late.tqz");
  // The lease still locks the replaced file, so the new one is free through its other name. The
  // lease taken here is a temporary dropped at the end of the statement; if it lived on,
  // follow_replaced_file could not lock the new file.
  EXPECT_EQ(acquire_path_lock(dir_ + "/late.tqz", std::chrono::nanoseconds(0)).index(), 0u) << "not followed yet";
  lease->follow_replaced_file();
  EXPECT_EQ(acquire_path_lock(dir_ + "/late.tqz", std::chrono::nanoseconds(0)).index(), 1u);
}

TEST_F(PathLeaseTest, AForkedCopyLetsGoWithoutReleasingTheHoldersLease) {
  auto lease = acquire_path_lock_or_error(graph_, std::chrono::nanoseconds(0));
  ASSERT_TRUE(lease.ok());
  const std::string owner = slurp(graph_ + ".lock-owner");
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child's descriptors share the parent's open file descriptions, so an explicit unlock
    // here would free the parent's lease too. Closing them does not, as the parent still has its
    // own.
    lease->release();
    ::_exit(lease->held() ? 1 : 0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // Exit status 0 means held() was false in the child after its release; the parent's lease is
  // probed next.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(acquire_path_lock(graph_, std::chrono::nanoseconds(0)).index(), 1u);
  EXPECT_EQ(slurp(graph_ + ".lock-owner"), owner);  // no "released=" from the copy
}

TEST_F(PathLeaseTest, AProvablyGoneHoldersTemporaryFilesGoAtOnce) {
  // Forks a child that exits at once and reaps it, which yields the pid of a process that existed
  // and is gone.
  auto dead_pid = [] {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return static_cast<std::uint32_t>(pid);
  };
  const std::uint32_t holder = dead_pid(), stranger = dead_pid();
  const std::string host = lease_host_name();
  // A pid can be judged only on the machine it belongs to, so the test needs a known host name.
  ASSERT_FALSE(host.empty());
  // The writer's pid is part of the temporary name, which lets the sweep match a file to the
  // holder named in the owner file.
  const std::string holder_temp = graph_ + ".tmp." + std::to_string(holder) + ".0";
  const std::string stranger_temp = graph_ + ".tmp." + std::to_string(stranger) + ".0";
  // With this host recorded, the holder's pid is provably dead and its file goes. With another
  // host the same pid proves nothing here, so the file stays.
  for (const auto& [owner_host, swept] : {std::pair{host, true}, std::pair{host + "-elsewhere", false}}) {
    spit(holder_temp, "x");
    spit(stranger_temp, "y");
    // The previous round's lease was dropped at the end of its body, so its release cannot append
    // to this text.
    spit(graph_ + ".lock-owner",
         "pid=" + std::to_string(holder) + "\nsince=2025-01-31T09:15:02Z\nhost=" + owner_host + "\n");
    // Both writers' files still carry their writers' locks (held here, as
    // writers this process cannot see would hold them): only the proof of
    // the lease takes the holder's.
    const int holder_lock = ::open(holder_temp.c_str(), O_RDONLY | O_CLOEXEC);
    const int stranger_lock = ::open(stranger_temp.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(holder_lock, LOCK_EX | LOCK_NB), 0);
    ASSERT_EQ(::flock(stranger_lock, LOCK_EX | LOCK_NB), 0);
    // Taking the lease also does the sweep. The two descriptors are closed only afterwards, so
    // both files are locked while it runs.
    auto lease = acquire_path_lock_or_error(graph_, std::chrono::nanoseconds(0));
    ::close(holder_lock);
    ::close(stranger_lock);
    ASSERT_TRUE(lease.ok());
    EXPECT_EQ(fsys::exists(holder_temp), !swept) << owner_host;
    EXPECT_TRUE(fsys::exists(stranger_temp)) << "a fresh file of a process that never held the lease stays";
    EXPECT_NE(slurp(graph_ + ".lock-owner").find("\nhost=" + host + "\n"), std::string::npos);
  }
}

TEST(LeaseOwnerParse, LinesKeysAndTimestamp) {
  // A line splits at its first "=", so "label=a=b" gives "a=b"; blanks and the carriage return
  // around a value are trimmed.
  LeaseOwnerRecord r = parse_lease_owner("pid=+42\nsince= 2025-01-31T09:15:02Z \nlabel=a=b\r\n");
  EXPECT_EQ(r.pid, 42u);
  EXPECT_EQ(r.since, "2025-01-31T09:15:02Z");
  EXPECT_EQ(r.label, "a=b");
  EXPECT_EQ(parse_lease_owner("pid=1\nhost= box-1 \n").host, "box-1");
  EXPECT_FALSE(parse_lease_owner("pid=4294967296\n").pid.has_value());
  // The largest 32-bit value fits, and a last line without a newline still counts.
  EXPECT_EQ(parse_lease_owner("pid=4294967295").pid, 4294967295u);
  // A later bad pid clears the earlier 5 instead of leaving it in place.
  EXPECT_FALSE(parse_lease_owner("pid=5\npid=-1\n").pid.has_value());
  EXPECT_FALSE(parse_lease_owner("PID=5\n").pid.has_value());
  std::string ts = lease_timestamp();
  // Ten characters of date, "T", eight of time and "Z" make 20, which puts "T" at index 10 and "Z"
  // at 19.
  ASSERT_EQ(ts.size(), 20u);
  EXPECT_EQ(ts[4], '-');
  EXPECT_EQ(ts[10], 'T');
  EXPECT_EQ(ts[19], 'Z');
}

}  // namespace
}  // namespace tessel::disk_workspace
