"""What a path may name: no NUL byte, no device or pipe to write over, none
of the graph's own sidecar files, and no dead writer's temporary file left
behind once its owner is provably gone."""

import fcntl
import os
import socket
import stat
import subprocess
import sys

import pytest

import tessel


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "g.tqz")


def small_graph():
    g = tessel.KnowledgeGraph()
    g.cypher("CREATE (:P {name: 'a'})-[:R]->(:P {name: 'b'})")
    return g


def names(g):
    return sorted(g.cypher("MATCH (n:P) RETURN n.name AS name").column("name"))


def test_a_nul_byte_in_any_path_argument_is_refused(tmp_path):
    victim = tmp_path / "x"
    victim.write_text("keep")
    bad = str(victim) + "\0.tqz"
    g = small_graph()
    calls = [
        ("load()", lambda: tessel.load(bad)),
        ("estimate_load_memory()", lambda: tessel.estimate_load_memory(bad)),
        ("open()", lambda: tessel.open(bad)),
        ("open_session()", lambda: tessel.open_session(bad)),
        ("KnowledgeGraph.save()", lambda: g.save(bad)),
        ("KnowledgeGraph.backup()", lambda: g.backup(bad)),
        ("KnowledgeGraph.backup()", lambda: g.backup(os.fsencode(bad))),
        ("Session.backup()", lambda: g.session().backup(bad)),
    ]
    for method, call in calls:
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value).startswith(f"{method}: 'path' contains a NUL byte (at index {len(str(victim))})")
    assert victim.read_text() == "keep"
    assert sorted(os.listdir(tmp_path)) == ["x"]


def special_files(tmp_path):
    """Existing names that are not regular files, by kind."""
    made = {}
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    made["a FIFO (named pipe)"] = fifo
    made["a directory"] = tmp_path / "dir"
    made["a directory"].mkdir()
    sock = socket.socket(socket.AF_UNIX)
    sock.bind(str(tmp_path / "sock"))
    made["a socket"] = tmp_path / "sock"
    try:
        os.mknod(tmp_path / "null", stat.S_IFCHR | 0o666, os.makedev(1, 3))
        made["a character device"] = tmp_path / "null"
    except PermissionError:
        pass  # creating a device node needs privileges
    return made, sock


def test_save_and_backup_never_replace_a_device_pipe_socket_or_directory(tmp_path, path):
    made, sock = special_files(tmp_path)
    try:
        g = small_graph()
        durable = tessel.open(path)
        durable.cypher("CREATE (:P {name: 'c'})")
        for kind, target in made.items():
            before = os.lstat(target)
            for method, call in [
                ("save()", lambda: g.save(str(target))),
                ("backup()", lambda: g.backup(target)),
                ("save()", lambda: durable.save(str(target))),
                ("backup()", lambda: g.session().backup(target)),
            ]:
                with pytest.raises(ValueError) as info:
                    call()
                assert str(info.value) == (
                    f"{method}: '{target}' is {kind}, not a regular file; a graph file is only written over a "
                    "regular file or to a new name, so that a device, pipe, socket or directory is never replaced. "
                    "Choose another path."
                )
                after = os.lstat(target)
                assert (after.st_mode, after.st_ino) == (before.st_mode, before.st_ino), kind
        # Nothing was left beside them, and the durable graph still writes its own path.
        assert not [n for n in os.listdir(tmp_path) if ".tmp." in n]
        durable.save()
        assert names(tessel.load(path)) == ["c"]
    finally:
        sock.close()


def test_no_writer_replaces_the_graphs_own_log_lease_or_temporary_files(tmp_path, path):
    g = tessel.open(path)
    g.cypher("CREATE (:P {name: 'a'})")
    g.save()
    g.cypher("CREATE (:P {name: 'b'})")  # in the log only
    log = path + "-wal"
    os.symlink(log, tmp_path / "log-link")
    os.link(log, tmp_path / "log-hard")
    cases = [
        (log, "write-ahead log"),
        (str(tmp_path / "log-link"), "write-ahead log"),
        (str(tmp_path / "log-hard"), "write-ahead log"),
        (os.path.relpath(log), "write-ahead log"),
        (path + ".lock", "lease lock file"),
        (path + ".lock-owner", "lease owner file"),
        (path + ".tmp.4242.7", "temporary file"),
    ]
    log_before = open(log, "rb").read()
    for target, role in cases:
        with pytest.raises(ValueError) as info:
            g.backup(target)
        assert str(info.value) == (
            f"backup destination '{target}' is the live graph's {role}; a backup is an independent copy, and writing "
            "it there would destroy that file, so choose another path"
        )
        with pytest.raises(ValueError) as info:
            g.save(target)
        assert str(info.value) == (
            f"save(): '{target}' is the {role} of this graph ('{path}'); writing a graph file there would destroy it. "
            "Save to a path of its own, away from the graph's sidecar files."
        )
    assert open(log, "rb").read() == log_before
    # A plain graph loaded from the path guards the same files.
    with pytest.warns(UserWarning, match="holds 1 commit"):
        loaded = tessel.load(path)
    with pytest.raises(ValueError, match="is the write-ahead log of this graph"):
        loaded.save(log)
    del g
    assert names(tessel.open(path)) == ["a", "b"]


KILLED_DURING_SAVE = """
import os, signal, sys, tessel
path = sys.argv[1]
g = tessel.open(path)
g.cypher("CREATE (:P {name: 'a'})")
# A save in flight: its temporary file is written, the rename never comes.
with open(f"{path}.tmp.{os.getpid()}.0", "wb") as f:
    f.write(b"x" * 65536)
os.kill(os.getpid(), signal.SIGKILL)
"""


def dead_pid():
    done = subprocess.run([sys.executable, "-c", "import os; print(os.getpid())"], capture_output=True, text=True)
    return int(done.stdout)


def test_a_killed_writers_temporary_file_goes_at_the_next_open(tmp_path, path):
    child = subprocess.run([sys.executable, "-c", KILLED_DURING_SAVE, path], timeout=60)
    assert child.returncode == -9
    [leftover] = [n for n in os.listdir(tmp_path) if ".tmp." in n]
    # A fresh temporary file of a process this one cannot see, which never
    # held the lease here and still holds the lock every writer keeps on its
    # temporary file (a writer in another process namespace), stays.
    stranger = tmp_path / f"g.tqz.tmp.{dead_pid()}.0"
    stranger.write_bytes(b"y")
    with open(stranger, "rb") as held:
        fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
        g = tessel.open(path)
    assert names(g) == ["a"]  # the acknowledged commit came back from the log
    assert [n for n in os.listdir(tmp_path) if ".tmp." in n] == [stranger.name]
    assert not (tmp_path / leftover).exists()
