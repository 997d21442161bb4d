"""A thread that cannot start is an error of the call that needed it, or a
slower call, never an abort: the query pool's first start, and the saves
and loads after it, in a process with no room left for the workers' stacks
(each case in a child process)."""

import os
import subprocess
import sys

import pytest

import tessel

NO_ROOM = """
import resource, sys, tessel
path, extra_mib, step = sys.argv[1], int(sys.argv[2]), sys.argv[3]
g = tessel.KnowledgeGraph()
g.cypher("UNWIND range(1, 20000) AS i CREATE (:N {id: i, name: 'n' + toString(i)})")
if step == "after a query":
    g.cypher("MATCH (n:N) WHERE n.id % 7 = 0 RETURN count(n) AS c")
vm = next(int(l.split()[1]) * 1024 for l in open("/proc/self/status") if l.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (vm + (extra_mib << 20), resource.RLIM_INFINITY))
try:
    g.save(path)
    print("saved")
except MemoryError:
    print("MemoryError")
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
print(g.cypher("MATCH (n:N) WHERE n.id % 7 = 0 RETURN count(n) AS c").to_list()[0]["c"])
"""


@pytest.mark.parametrize("step", ["first", "after a query"])
@pytest.mark.parametrize("extra_mib", [16, 64])
def test_a_save_with_no_room_left_for_the_pools_threads_does_not_abort(tmp_path, extra_mib, step):
    path = str(tmp_path / "g.tqz")
    env = dict(os.environ, TESSEL_QUERY_THREADS="32")
    done = subprocess.run([sys.executable, "-c", NO_ROOM, path, str(extra_mib), step], env=env,
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, (done.returncode, done.stderr[-2000:])
    outcome, count = done.stdout.split()
    assert outcome in ("saved", "MemoryError") and count == "2857"
    if outcome == "saved":
        assert tessel.load(path).shape == (20000, 0)


NO_ROOM_LOAD = """
import resource, sys, tessel
dump, extra_mib = sys.argv[1], int(sys.argv[2])
g = tessel.KnowledgeGraph()
vm = next(int(l.split()[1]) * 1024 for l in open("/proc/self/status") if l.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (vm + (extra_mib << 20), resource.RLIM_INFINITY))
try:
    print("loaded", g.load_ntriples(dump)["entities"])
except MemoryError:
    print("MemoryError")
except tessel.InternalError as e:
    assert "failed to spawn thread" in str(e), str(e)
    print("refused")
except tessel.FileIoError as e:
    # A decoder that cannot get its buffers says so; the input is not damaged.
    assert "ran out of memory" in str(e), str(e)
    print("refused")
"""


# The room left decides how many threads start and which allocation finds
# none left: a spread of caps reaches each.
@pytest.mark.parametrize("extra_mib", [4, 16, 32, 48, 64, 80, 96])
def test_a_load_with_no_room_left_for_its_reader_or_decoder_threads_does_not_abort(tmp_path, extra_mib):
    import bz2

    entity = "<http://www.wikidata.org/entity/Q{}> <http://www.w3.org/2000/01/rdf-schema#label> \"e{}\"@en .\n"
    dump = tmp_path / "dump.nt.bz2"
    # Several bzip2 streams: the load decodes them on threads of its own.
    dump.write_bytes(b"".join(bz2.compress("".join(entity.format(i, i) for i in range(k, k + 500)).encode())
                              for k in range(1, 3001, 500)))
    done = subprocess.run([sys.executable, "-c", NO_ROOM_LOAD, str(dump), str(extra_mib)],
                          env=dict(os.environ, TESSEL_QUERY_THREADS="32"), capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, (done.returncode, done.stderr[-2000:])
    assert done.stdout.split()[0] in ("loaded", "MemoryError", "refused"), done.stdout
