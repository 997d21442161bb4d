"""A process forked after its parent ran queries on the worker pool inherits
none of the pool's threads: its own parallel queries run on its calling
thread and give the parent's answers instead of waiting forever."""

import json
import os
import signal
import subprocess
import sys

SCRIPT = r"""
import json, os, sys, tessel
g = tessel.KnowledgeGraph()
g.cypher("UNWIND range(0, 19999) AS i CREATE (:P {id: i, age: i % 90})")
g.cypher("UNWIND range(0, 5999) AS i MATCH (a:P {id: i}), (b:P {id: (i * 7 + 1) % 20000}) CREATE (a)-[:K]->(b)")
QUERIES = [
    "MATCH (p:P) WHERE p.age < 30 RETURN count(*) AS c",
    "MATCH (p:P) WHERE p.age < 30 RETURN p.id AS id ORDER BY id",
    "MATCH (p:P) RETURN p.age % 7 AS k, count(*) AS c ORDER BY k",
    "MATCH (p:P)-[:K]->(q:P) RETURN sum(q.age) AS s",
]
def answers():
    return [g.cypher(q, parallel=True).to_list() for q in QUERIES]
parent = answers()
read, write = os.pipe()
pid = os.fork()
if pid == 0:
    os.close(read)
    try:
        data = json.dumps(answers()).encode()
        while data:
            data = data[os.write(write, data):]
    finally:
        os._exit(0)
os.close(write)
with os.fdopen(read, "rb") as f:
    child = json.loads(f.read() or b"null")
os.waitpid(pid, 0)
print(json.dumps({"same": child == parent, "rows": len(parent[1])}))
"""


def test_a_forked_child_runs_parallel_queries_on_its_own_thread():
    proc = subprocess.Popen([sys.executable, "-c", SCRIPT], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, start_new_session=True)
    try:
        stdout, stderr = proc.communicate(timeout=90)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)  # the parent and its forked child
        proc.communicate()
        raise AssertionError("the forked child never finished its queries")
    assert proc.returncode == 0, stderr
    report = json.loads(stdout.strip().splitlines()[-1])
    assert report == {"same": True, "rows": 6680}
