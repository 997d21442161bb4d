"""The single-writer lease across every name of one graph file, and handles
copied into a child by os.fork()."""

import json
import os
import subprocess
import sys

import pytest

import tessel

HOLD = """
import sys, tessel
g = tessel.open(sys.argv[1])
if len(sys.argv) > 2:
    g.cypher("CREATE (:P {name: 'held'})")
    g.save()  # the checkpoint replaces the file the lease was taken on
print("ready", flush=True)
sys.stdin.readline()
"""


class Holder:
    """Another process holding the lease of `path` until it is told to stop."""

    def __init__(self, path, save_first=False):
        args = [sys.executable, "-c", HOLD, path] + (["save"] if save_first else [])
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert self.proc.stdout.readline().strip() == "ready"

    def stop(self):
        self.proc.stdin.write("\n")
        self.proc.stdin.flush()
        assert self.proc.wait(timeout=60) == 0


def spellings(tmp_path, real):
    """Other names of the file at `real`: a symlink, a hard link, ./x and a/../x."""
    os.symlink(real, tmp_path / "sym.tqz")
    os.link(real, tmp_path / "hard.tqz")
    (tmp_path / "sub").mkdir()
    cwd_relative = "./" + os.path.relpath(real)
    return {
        "symlink": str(tmp_path / "sym.tqz"),
        "hard link": str(tmp_path / "hard.tqz"),
        "./x": cwd_relative,
        "a/../x": str(tmp_path / "sub" / ".." / "g.tqz"),
    }


def test_every_name_of_one_graph_file_shares_one_lease(tmp_path):
    real = str(tmp_path / "g.tqz")
    tessel.KnowledgeGraph().save(real)
    names = spellings(tmp_path, real)
    holder = Holder(real)
    try:
        for how, name in names.items():
            with pytest.raises(tessel.WriterLeaseHeldError):
                tessel.open(name)
            with pytest.raises(tessel.WriterLeaseHeldError):
                tessel.KnowledgeGraph().save(name)
    finally:
        holder.stop()
    # The holder's graph is as it left it, and the lease is free again under any name.
    for name in names.values():
        g = tessel.open(name, durable="off")
        del g


def test_the_lease_follows_the_file_a_save_put_in_place(tmp_path):
    real = str(tmp_path / "g.tqz")
    tessel.KnowledgeGraph().save(real)
    holder = Holder(real, save_first=True)
    try:
        # A hard link made after the holder's checkpoint names the new file.
        os.link(real, tmp_path / "late.tqz")
        with pytest.raises(tessel.WriterLeaseHeldError) as info:
            tessel.open(str(tmp_path / "late.tqz"))
        assert "through another name of the same file (a hard link)" in str(info.value)
    finally:
        holder.stop()


def test_a_second_open_in_this_process_through_a_link_is_refused(tmp_path):
    real = str(tmp_path / "g.tqz")
    tessel.KnowledgeGraph().save(real)
    names = spellings(tmp_path, real)
    g = tessel.open(real)
    for name in names.values():
        with pytest.raises(tessel.WriterLeaseHeldError):
            tessel.open(name)
    del g


def test_a_link_to_a_graph_that_has_only_its_log_leads_to_that_graph(tmp_path):
    real, link = tmp_path / "real.tqz", tmp_path / "link.tqz"
    os.symlink("real.tqz", link)
    g = tessel.open(str(real))
    g.cypher("CREATE (:P {name: 'logged'})")
    assert not real.exists() and (tmp_path / "real.tqz-wal").exists()
    # The link names the graph being written: its lease is that graph's.
    with pytest.raises(tessel.WriterLeaseHeldError):
        tessel.open(str(link))
    del g  # no checkpoint: the commit is in the log only
    # Through the link: the real graph's log, replayed; a close writes the real file.
    h = tessel.open(str(link))
    assert h.cypher("MATCH (p:P) RETURN p.name AS n").column("n") == ["logged"]
    h.cypher("CREATE (:P {name: 'through the link'})")
    h.save(str(link))  # the link's own name is the graph's target too
    h.close()
    assert link.is_symlink() and real.is_file()
    assert not (tmp_path / "link.tqz-wal").exists()
    assert sorted(tessel.load(str(real)).cypher("MATCH (p:P) RETURN p.name AS n").column("n")) == [
        "logged", "through the link"]


FORKED = """
import gc, json, os, sys, tessel
path = sys.argv[1]
g = tessel.open(path)
g.cypher("CREATE (:P {name: 'before'})")
out = {}
pid = os.fork()
if pid == 0:
    report = {}
    try:
        g.cypher("CREATE (:P {name: 'child'})")
        report["write"] = "accepted"
    except tessel.ReadOnlyError as e:
        report["write"] = str(e)
    for name, call in [("save", g.save), ("sync", g.sync), ("close", g.close)]:
        try:
            call()
            report[name] = "accepted"
        except tessel.ReadOnlyError:
            report[name] = "refused"
    report["read"] = g.cypher("MATCH (n:P) RETURN count(n) AS n").column("n")[0]
    # The child's copy goes: its lease and log must stay the parent's.
    del g
    gc.collect()
    with open(path + ".child.json", "w") as f:
        json.dump(report, f)
    os._exit(0)
os.waitpid(pid, 0)
with open(path + ".child.json") as f:
    out["child"] = json.load(f)
g.cypher("CREATE (:P {name: 'after'})")
try:
    tessel.open(path)
    out["lease"] = "free"
except tessel.WriterLeaseHeldError as e:
    out["lease"] = "held by self" if e.holder["self"] else "held by another"
print(json.dumps(out))
"""


def test_a_forked_child_cannot_write_through_its_parents_handle(tmp_path):
    path = str(tmp_path / "g.tqz")
    run = subprocess.run([sys.executable, "-c", FORKED, path], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    out = json.loads(run.stdout)
    child = out["child"]
    assert child["write"].startswith("this graph was opened by process ")
    assert "a copy made by os.fork()" in child["write"] and "Reads keep working." in child["write"]
    assert (child["save"], child["sync"], child["close"], child["read"]) == ("refused", "refused", "refused", 1)
    assert out["lease"] == "held by self"  # the child's exit left the parent's lease alone
    g = tessel.open(path)
    assert sorted(g.cypher("MATCH (n:P) RETURN n.name AS name").column("name")) == ["after", "before"]
