"""A real full disk: a graph directory on a small tmpfs, mounted in a mount
namespace of a child process of its own (gone with the child). Running out
of room is an error the caller can handle, never a crash of the process."""

import os
import shutil
import subprocess
import sys
import textwrap

import pytest

# The child's exit code when it may not mount here (not root, no namespaces).
CANNOT_MOUNT = 77

CHILD = textwrap.dedent("""
    import os, sys
    import tessel

    root, small, large = sys.argv[1:4]
    g = tessel.KnowledgeGraph(storage="disk", path=root)
    try:
        g.load_ntriples(large)
    except tessel.FileIoError as e:  # the load's own error, with the system's text
        assert "No space left on device" in str(e), str(e)
    else:
        raise SystemExit("the load fitted: the dump is too small for this test")
    # The handle stays usable: it answers, and a load that fits goes through
    # on it (the entities the failed load took before stay, as after any
    # failed load), and the directory reopens to what the handle held.
    kept = g.cypher("MATCH (n) RETURN count(n) AS c").to_list()[0]["c"]
    out = g.load_ntriples(small)
    assert out["entities"] == 200 and out["edges"] == 600, out
    g.close()
    back = tessel.load(root)
    assert back.cypher("MATCH (n) RETURN count(n) AS c").to_list() == [{"c": kept + 200}]
    assert back.cypher("MATCH ()-[r]->() RETURN count(r) AS c").to_list() == [{"c": 600}]
    print("ok")
""")


def write_dump(path, n):
    entity = "<http://www.wikidata.org/entity/Q{}>"
    link = "<http://www.wikidata.org/prop/direct/P69>"
    label = "<http://www.w3.org/2000/01/rdf-schema#label>"
    with open(path, "w") as f:
        for i in range(n):
            f.write(f'{entity.format(i)} {label} "e{i}"@en .\n')
            for k in (1, 7, 13):
                f.write(f"{entity.format(i)} {link} {entity.format((i * k + 1) % n)} .\n")


def test_a_load_that_fills_the_disk_fails_with_an_error_and_keeps_the_handle(tmp_path):
    if shutil.which("unshare") is None or shutil.which("mount") is None:
        pytest.skip("unshare and mount are needed to make a small file system")
    small, large = tmp_path / "small.nt", tmp_path / "large.nt"
    write_dump(small, 200)
    write_dump(large, 100_000)
    (tmp_path / "child.py").write_text(CHILD)
    mnt = tmp_path / "mnt"
    mnt.mkdir()
    script = (f"mount --make-rprivate / && mount -t tmpfs -o size=8m tmpfs '{mnt}' || exit {CANNOT_MOUNT}; "
              f"mkdir '{mnt}/tmp' && TESSEL_TMPDIR='{mnt}/tmp' exec '{sys.executable}' '{tmp_path}/child.py' "
              f"'{mnt}/g' '{small}' '{large}'")
    done = subprocess.run(["unshare", "-m", "sh", "-c", script], capture_output=True, text=True, timeout=300,
                          env={**os.environ, "PYTHONWARNINGS": "ignore"})
    if done.returncode == CANNOT_MOUNT or "unshare failed" in done.stderr:
        pytest.skip(f"cannot mount a tmpfs here: {done.stderr.strip()}")
    # -7 (SIGBUS) would be a store through a mapping into room the disk did not have.
    assert done.returncode == 0 and done.stdout.strip() == "ok", (done.returncode, done.stderr[-2000:])
