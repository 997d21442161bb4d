"""`tessel-mcp-server` beside the same work done in process, in one run:

1. `cypher_query` round trip over stdio for a point lookup (raw JSON-RPC
   lines over the server's pipes, no client library in between) against the
   same query in process, and kuzu in process when it is installed
   (`bench/install-peers`). Target: the server's overhead at most 1 ms at p50.
2. The `grep` tool over a 50,000-file tree (a `--source-root` server)
   against `git grep -n` on the same committed tree. Target: within 3x.
3. A ~10 MB result turned into its preview: the `cypher_query` call's time
   less the same query's time in process. Target: under 100 ms.

    python bench/mcp_server.py [--nodes 100000] [--lookups 2000] [--files 50000]

Never part of `make test`.
"""

from __future__ import annotations

import argparse
import json
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "build" / "bench-peers"))

import tessel  # noqa: E402

SERVER = str(Path(sys.executable).with_name("tessel-mcp-server"))
INIT = {
    "jsonrpc": "2.0",
    "id": 0,
    "method": "initialize",
    "params": {"protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "bench", "version": "1"}},
}


class LineServer:
    """A server process spoken to in raw JSON-RPC lines."""

    def __init__(self, args):
        # Buffered pipes: an unbuffered readline would read the answer one
        # byte per system call and time the client, not the server.
        self.proc = subprocess.Popen([SERVER, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL)
        self.next_id = 1
        self.call_raw(INIT)
        self.send({"jsonrpc": "2.0", "method": "notifications/initialized"})

    def send(self, message):
        self.proc.stdin.write((json.dumps(message) + "\n").encode())
        self.proc.stdin.flush()

    def call_raw(self, message):
        self.send(message)
        return json.loads(self.proc.stdout.readline())

    def tool(self, name, arguments):
        self.next_id += 1
        return self.call_raw({"jsonrpc": "2.0", "id": self.next_id, "method": "tools/call",
                              "params": {"name": name, "arguments": arguments}})

    def tool_line(self, name, arguments):
        """The answer's raw line, left unparsed (a large answer's parse would
        time the client)."""
        self.next_id += 1
        self.send({"jsonrpc": "2.0", "id": self.next_id, "method": "tools/call",
                   "params": {"name": name, "arguments": arguments}})
        return self.proc.stdout.readline()

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=60)


def p50_ms(samples):
    return statistics.median(samples) * 1000


def round_trip(nodes, lookups, workdir):
    g = tessel.KnowledgeGraph()
    g.cypher(f"UNWIND range(0, {nodes - 1}) AS i CREATE (:Person {{id: i, name: 'p' + toString(i)}})")
    g.cypher("CREATE INDEX FOR (p:Person) ON (p.id)")
    path = workdir / "people.tqz"
    g.save(str(path))
    keys = [random.randrange(nodes) for _ in range(lookups)]
    query = "MATCH (p:Person {{id: {}}}) RETURN p.name AS name"

    in_process = []
    for k in keys:
        t = time.perf_counter()
        g.cypher(query.format(k)).to_list()
        in_process.append(time.perf_counter() - t)

    server = LineServer(["--graph", str(path)])
    over_stdio = []
    for k in keys:
        t = time.perf_counter()
        answer = server.tool("cypher_query", {"query": query.format(k)})
        over_stdio.append(time.perf_counter() - t)
        assert not answer["result"].get("isError"), answer
    server.close()

    row = {"in process p50 ms": p50_ms(in_process), "over stdio p50 ms": p50_ms(over_stdio)}
    row["overhead p50 ms"] = row["over stdio p50 ms"] - row["in process p50 ms"]
    try:
        import kuzu

        db = kuzu.Database(str(workdir / "kuzu"))
        conn = kuzu.Connection(db)
        conn.execute("CREATE NODE TABLE Person(id INT64, name STRING, PRIMARY KEY (id))")
        conn.execute(f"UNWIND range(0, {nodes - 1}) AS i CREATE (:Person {{id: i, name: 'p' + CAST(i AS STRING)}})")
        peer = []
        for k in keys:
            t = time.perf_counter()
            conn.execute(query.format(k)).get_all()
            peer.append(time.perf_counter() - t)
        row["kuzu in process p50 ms"] = p50_ms(peer)
    except ImportError:
        row["kuzu in process p50 ms"] = None
    return row


def grep_tree(files, workdir):
    tree = workdir / "tree"
    for i in range(files):
        d = tree / f"d{i // 1000:03d}"
        d.mkdir(parents=True, exist_ok=True)
        body = "".join(f"line {j} of file {i}\n" for j in range(20))
        if i % 997 == 0:
            body += "needle_marker here\n"
        (d / f"f{i}.txt").write_text(body)
    git = ["git", "-C", str(tree)]
    subprocess.run(git + ["init", "-q"], check=True)
    subprocess.run(git + ["add", "-A"], check=True)
    # No background gc: it would still be writing when the tree is removed.
    subprocess.run(git + ["-c", "gc.auto=0", "-c", "user.email=b@b", "-c", "user.name=b", "commit", "-qm", "tree"],
                   check=True)

    git_times = []
    for _ in range(3):
        t = time.perf_counter()
        out = subprocess.run(git + ["grep", "-n", "needle_marker"], capture_output=True, text=True)
        git_times.append(time.perf_counter() - t)
    hits = len(out.stdout.splitlines())

    server = LineServer(["--source-root", str(tree)])
    tool_times = []
    for _ in range(3):
        t = time.perf_counter()
        answer = server.tool("grep", {"pattern": "needle_marker", "max_results": hits + 10})
        tool_times.append(time.perf_counter() - t)
        assert not answer["result"].get("isError"), answer
    server.close()
    row = {"files": files, "matches": hits, "git grep ms": p50_ms(git_times), "grep tool ms": p50_ms(tool_times)}
    row["ratio"] = row["grep tool ms"] / row["git grep ms"]
    return row


def big_preview(workdir):
    g = tessel.KnowledgeGraph()
    g.cypher("CREATE (:Seed)")
    path = workdir / "seed.tqz"
    g.save(str(path))
    query = "UNWIND range(1, 100000) AS i RETURN i, 'row ' + toString(i) + ' ' + '" + "x" * 80 + "' AS text"
    runs = []
    for _ in range(3):
        t = time.perf_counter()
        result = g.cypher(query)
        len(result)
        runs.append(time.perf_counter() - t)
    in_process = statistics.median(runs)
    size = len(json.dumps(result.to_list()))
    server = LineServer(["--graph", str(path)])
    times = []
    for _ in range(3):
        t = time.perf_counter()
        line = server.tool_line("cypher_query", {"query": query})
        times.append(time.perf_counter() - t)
        assert b'"isError":true' not in line
    server.close()
    # The call's time less the query's own run: the preview, the envelope,
    # the answer's serialisation and the pipe together.
    return {"result MB": size / 1e6, "answer MB": len(line) / 1e6, "in process ms": in_process * 1000,
            "tool call ms": p50_ms(times), "beyond the query ms": p50_ms(times) - in_process * 1000}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nodes", type=int, default=100_000)
    parser.add_argument("--lookups", type=int, default=2000)
    parser.add_argument("--files", type=int, default=50_000)
    args = parser.parse_args()
    random.seed(7)
    with tempfile.TemporaryDirectory() as tmp:
        work = Path(tmp)
        print("round trip:", json.dumps(round_trip(args.nodes, args.lookups, work), indent=1))
        print("grep:", json.dumps(grep_tree(args.files, work), indent=1))
        print("preview:", json.dumps(big_preview(work), indent=1))


if __name__ == "__main__":
    main()
