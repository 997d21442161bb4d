"""The installed `tessel` command: parsing, exit statuses, which stream carries
which text, `query`/`write` and the three renderings."""

import os
import subprocess
import sys
import time
from pathlib import Path

import pytest

TESSEL = str(Path(sys.executable).with_name("tessel"))


def run(*args, cwd=None, stdin=None, env=None):
    return subprocess.run(
        [TESSEL, *args], cwd=cwd, input=stdin, capture_output=True, text=True, timeout=60, env=env
    )


@pytest.fixture
def graph(tmp_path):
    path = tmp_path / "g.tqz"
    done = run("write", str(path), "CREATE (:P {name: 'a', n: 1}), (:P {name: 'b,\"c', n: 2.5})", "--save")
    assert done.returncode == 0, done.stderr
    return path


def test_help_and_version_go_to_stdout_with_status_0():
    version = run("--version")
    assert (version.returncode, version.stdout, version.stderr) == (0, f"tessel {_module_version()}\n", "")
    listing = run("--help")
    assert listing.returncode == 0 and listing.stderr == ""
    names = ["query", "write", "ready-set", "skill", "describe", "session", "export-text", "diff",
             "export-sqlite", "export", "migrate", "schema-version", "response", "mdv"]
    positions = [listing.stdout.index(f"\n  {name} ") for name in names]
    assert positions == sorted(positions)
    sub = run("help", "query")
    assert sub.returncode == 0 and "--timeout-ms" in sub.stdout


def _module_version():
    import tessel

    return tessel.__version__


@pytest.mark.parametrize(
    "args, fragment",
    [
        (["mdv"], "check"),  # a group without its subcommand shows its help
        (["response"], "expand"),
        (["g.tqz", "query", "RETURN 1"], ""),  # GRAPH and a subcommand exclude each other
        (["g.tqz", "query", "a", "b"], "cannot be used"),
        (["query", "g.tqz", "RETURN 1", "--format", "JSON"], "possible values: table, csv, json, agent"),
        (["schema-version", "g.tqz", "--set", "4294967296"], "4294967296"),
        (["query", "g.tqz", "RETURN 1", "--timeout-ms", "-5"], "--timeout-ms"),
        (["query", "g.tqz", "RETURN 1", "--timeout-ms", "5ms"], "--timeout-ms"),
        (["query", "g.tqz", "RETURN 1", "--timeout-ms", "18446744073709551616"], "--timeout-ms"),
        (["query", "g.tqz", "RETURN 1", "--parallel", "--parallel"], "more than once"),
        (["query", "g.tqz", "RETURN 1", "--response-max-bytes", "5000", "--response-full"], "excludes"),
        (["query", "g.tqz", "RETURN 1", "--valid-time-default", "2023-02-29"],
         "valid-time default '2023-02-29' is not 'today', 'all' or a YYYY-MM-DD date"),
        (["ready-set", "g.tqz", "--done", "x", "--format", "agent"], "possible values: table, csv, json"),
        (["response", "purge"], "--all"),
        (["diff", "a.tqz"], "B"),
    ],
)
def test_usage_failures_exit_2_on_stderr(tmp_path, args, fragment):
    done = run(*args, cwd=tmp_path)
    assert done.returncode == 2
    assert done.stdout == ""
    assert fragment in done.stderr
    assert not list(tmp_path.iterdir())  # nothing was opened or created


@pytest.mark.parametrize(
    "extra",
    [["--timeout-ms", "+5"], ["--timeout-ms", "0"], ["--valid-time-default", " ALL "],
     ["--valid-time-default", "TODAY"], ["--valid-time-default", "2024-02-29"], ["--format=csv"]],
)
def test_accepted_option_values(graph, extra):
    done = run("query", str(graph), "RETURN 1 AS x", *extra)
    assert done.returncode == 0, done.stderr


@pytest.mark.parametrize(
    "args, message",
    [
        (["--response-full"], "--response-max-bytes and --response-full require --format agent"),
        (["--response-max-bytes", "5000"], "--response-max-bytes and --response-full require --format agent"),
        (["--format", "agent", "--response-max-bytes", "4095"], "max_bytes must be at least 4096"),
    ],
)
def test_response_controls_are_checked_before_the_graph_opens(tmp_path, args, message):
    done = run("query", str(tmp_path / "missing.tqz"), "RETURN 1", *args)
    assert done.returncode == 1
    assert done.stderr == f"error: {message}\n"


def test_renderings_byte_for_byte(graph):
    query = "UNWIND [[1, 2.5], [10, null]] AS r RETURN r[0] AS n, r[1] AS total"
    table = run("query", str(graph), query)
    assert table.stdout == "n  | total\n-- | -----\n1  | 2.50 \n10 | NULL \n(2 rows)\n"
    csv = run("query", str(graph), "MATCH (p:P) RETURN p.name AS name, p.n AS n, null AS z ORDER BY n",
              "--format", "csv")
    assert csv.stdout == 'name,n,z\na,1,\n"b,""c",2.5,\n'
    as_json = run("query", str(graph), "RETURN 3 AS a, [1, {k: 'v'}] AS b", "--format", "json")
    assert as_json.stdout == (
        '[\n  {\n    "a": 3,\n    "b": [\n      1,\n      {\n        "k": "v"\n      }\n    ]\n  }\n]\n'
    )
    empty = run("query", str(graph), "MATCH (x:Nothing) RETURN x.a AS a", "--format", "json")
    assert empty.stdout == "[]\n"
    no_columns = run("query", str(graph), "MATCH (x:Nothing) RETURN x.a AS a", "--format", "csv")
    assert no_columns.stdout == "a\n"
    one = run("query", str(graph), "RETURN 'x' AS s")
    assert one.stdout == 's  \n---\n"x"\n(1 row)\n'


def test_large_csv_results_stream_in_order_with_quoting(tmp_path):
    # More rows than one streamed piece, text that needs quoting, a missing value.
    path = tmp_path / "rows.tqz"
    made = run("write", str(path), "UNWIND range(1, 70000) AS i CREATE (:R {i: i, s: CASE WHEN i % 3 = 0 THEN null "
               "ELSE 'a,\"' + toString(i) END})", "--save")
    assert made.returncode == 0, made.stderr
    out = run("query", str(path), "MATCH (r:R) RETURN r.i AS i, r.s AS s ORDER BY i", "--format", "csv")
    assert out.returncode == 0, out.stderr
    expected = "i,s\n" + "".join(f"{i},\n" if i % 3 == 0 else f'{i},"a,""{i}"\n' for i in range(1, 70001))
    assert out.stdout == expected
    unordered = run("query", str(path), "MATCH (r:R) RETURN r.i AS i", "--format", "csv").stdout.split("\n")
    assert unordered[0] == "i" and sorted(int(x) for x in unordered[1:-1]) == list(range(1, 70001))


# Stored cells whose CSV text is easy to get wrong: (property literal, cell).
# A missing property and an empty text both give an empty field.
AWKWARD_CELLS = [
    ("'plain'", "plain"),
    ("'a,b'", '"a,b"'),
    ("'say \\\"hi\\\"'", '"say ""hi"""'),
    ("'line\\nbreak'", '"line\nbreak"'),
    ("'cr\\rhere'", '"cr\rhere"'),
    ("''", ""),
    (None, ""),
    ("1.0", "1"),
    ("0.1", "0.1"),
    ("-0.0", "-0"),
    ("1e20", "100000000000000000000"),
    ("1.5e-7", "0.00000015"),
    ("-9223372036854775807 - 1", "-9223372036854775808"),
    ("true", "true"),
    ("[1, 'x,y', null, 2.5]", '"[1, ""x,y"", NULL, 2.5]"'),
    ("['a\\\"b']", '"[""a""b""]"'),
    ("date('2024-02-29')", "2024-02-29"),
    ("datetime('2024-02-29T10:11:12.5')", "2024-02-29T10:11:12.500"),
    ("duration({days: 1, hours: 2})", '"duration(M=0, D=1, S=7200)"'),
    ("point({longitude: 1.5, latitude: -2})", "POINT(1.5 -2)"),
    ("'\u00fcn\u00ef,\u00e7\u00f8d\u00e9'", '"\u00fcn\u00ef,\u00e7\u00f8d\u00e9"'),
]


@pytest.fixture
def awkward(tmp_path):
    path = tmp_path / "cells.tqz"
    nodes = ", ".join(f"(:C {{k: {k}}})" if literal is None else f"(:C {{k: {k}, v: {literal}}})"
                      for k, (literal, _) in enumerate(AWKWARD_CELLS))
    made = run("write", str(path), f"CREATE {nodes} WITH 1 AS one MATCH (a:C {{k: 0}}), (b:C {{k: 1}}) "
               "CREATE (a)-[:R {w: 0.5}]->(b)", "--save")
    assert made.returncode == 0, made.stderr
    return path


def test_csv_cells_keep_their_text_on_the_streamed_and_whole_result_paths(awkward):
    expected = "k,v\n" + "".join(f"{k},{cell}\n" for k, (_, cell) in enumerate(AWKWARD_CELLS))
    # The plain MATCH ... RETURN streams from the match; SKIP 0 and ORDER BY
    # take the whole-result path. All three print the same bytes.
    # Bytes, not text: a text read would turn the carriage return into a line feed.
    for query in ["MATCH (c:C) RETURN c.k AS k, c.v AS v", "MATCH (c:C) RETURN c.k AS k, c.v AS v SKIP 0",
                  "MATCH (c:C) RETURN c.k AS k, c.v AS v ORDER BY k"]:
        done = subprocess.run([TESSEL, "query", str(awkward), query, "--format", "csv"], capture_output=True,
                              timeout=60)
        assert (done.returncode, done.stderr) == (0, b""), query
        assert done.stdout == expected.encode(), query
    # Values only a computed row holds: maps (keys sorted), nodes,
    # relationships, paths, special floats.
    computed = run("query", str(awkward), "MATCH p = (a:C {k: 0})-[r:R]->(b) RETURN {b: 'x,y', a: [1, null], "
                   "d: date('2024-01-02')} AS m, a AS n, r, p, toFloat('NaN') AS nan, -toFloat('Infinity') AS ninf, "
                   "1.0 / 3 AS third, b.v AS bv", "--format", "csv")
    assert computed.stdout == ('m,n,r,p,nan,ninf,third,bv\n"{a: [1, NULL], b: ""x,y"", d: ""2024-01-02""}",'
                               '(:C {id: 0}),"[:R {id: 0, start: 0, end: 1}]","path(nodes=2, rels=1)",NaN,-inf,'
                               '0.3333333333333333,"a,b"\n')


def test_streamed_csv_over_relationships_matches_the_whole_result(awkward):
    query = "MATCH (a:C)-[r:R]->(b:C) RETURN a.k AS a, r.w AS w, b.v AS bv"
    streamed = run("query", str(awkward), query, "--format", "csv")
    whole = run("query", str(awkward), query + " SKIP 0", "--format", "csv")
    assert streamed.stdout == whole.stdout == 'a,w,bv\n0,0.5,"a,b"\n'
    nothing = run("query", str(awkward), "MATCH (x:Missing) RETURN x.a AS a, x.b AS b", "--format", "csv")
    assert (nothing.returncode, nothing.stdout) == (0, "a,b\n")


def test_streamed_csv_into_a_closed_pipe_is_success(tmp_path):
    path = tmp_path / "many.tqz"
    assert run("write", str(path), "UNWIND range(1, 200000) AS i CREATE (:R {i: i})", "--save").returncode == 0
    reader = subprocess.Popen([TESSEL, "query", str(path), "MATCH (r:R) RETURN r.i AS i", "--format", "csv"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    reader.stdout.read(10)
    reader.stdout.close()
    assert reader.wait(timeout=60) == 0
    assert reader.stderr.read() == b""


# Columns of one kind each, read straight from their typed column, with
# gaps; (kind, values in row order, cell texts). The long texts cross the
# writer's 1 MiB block.
LONG_PLAIN = "x" * (3 << 20)
LONG_QUOTED = 'a,"b\n' * 300_000
TYPED_CELLS = [
    ("int", [0, -1, None, 2**63 - 1, -(2**63), 42, 7], ["0", "-1", "", "9223372036854775807", "-9223372036854775808",
                                                         "42", "7"]),
    ("float", [0.5, -0.0, None, 1e20, 1.5e-7, 1 / 3, 2.0, float("nan"), float("-inf")],
     ["0.5", "-0", "", "100000000000000000000", "0.00000015", "0.3333333333333333", "2", "NaN", "-inf"]),
    ("text", ["plain", "", None, "a,b", 'say "hi"', "line\nbreak", "cr\rhere", "\u00fcn\u00ef,\u00e7", '"',
              LONG_PLAIN, LONG_QUOTED, "tail"],
     ["plain", "", "", '"a,b"', '"say ""hi"""', '"line\nbreak"', '"cr\rhere"', '"\u00fcn\u00ef,\u00e7"', '""""',
      LONG_PLAIN, '"' + LONG_QUOTED.replace('"', '""') + '"', "tail"]),
]


@pytest.fixture(scope="module")
def typed(tmp_path_factory):
    import tessel

    path = tmp_path_factory.mktemp("typed") / "typed.tqz"
    g = tessel.KnowledgeGraph()
    for kind, values, _ in TYPED_CELLS:
        rows = [{"k": k} if v is None else {"k": k, "v": v} for k, v in enumerate(values)]
        g.cypher(f"UNWIND $rows AS r CREATE (:{kind.capitalize()} {{k: r.k, v: r.v}})", params={"rows": rows})
    g.save(str(path))
    return path


@pytest.mark.parametrize("kind, values, cells", TYPED_CELLS, ids=[kind for kind, _, _ in TYPED_CELLS])
def test_csv_cells_of_typed_columns_byte_for_byte(typed, kind, values, cells):
    label = kind.capitalize()
    expected = ("k,v\n" + "".join(f"{k},{cell}\n" for k, cell in enumerate(cells))).encode()
    # The plain scan streams cells from the columns; ORDER BY takes the
    # whole-result path. Both print the same bytes.
    for query in [f"MATCH (c:{label}) RETURN c.k AS k, c.v AS v",
                  f"MATCH (c:{label}) RETURN c.k AS k, c.v AS v ORDER BY k"]:
        done = subprocess.run([TESSEL, "query", str(typed), query, "--format", "csv"], capture_output=True,
                              timeout=60)
        assert (done.returncode, done.stderr) == (0, b""), query
        assert done.stdout == expected, query


def test_csv_stream_failing_midway_keeps_whole_rows_and_reports_on_stderr(tmp_path):
    # The reader stalls after the first bytes, so the statement's deadline
    # passes while its first block is being written: the rows already out
    # stay whole lines, the failure goes to stderr with status 1.
    path = tmp_path / "rows.tqz"
    made = run("write", str(path), "UNWIND range(1, 300000) AS i CREATE (:R {i: i, s: 'v' + toString(i)})", "--save")
    assert made.returncode == 0, made.stderr
    reader = subprocess.Popen([TESSEL, "query", str(path), "MATCH (r:R) RETURN r.i AS i, r.s AS s", "--format", "csv",
                               "--timeout-ms", "1500"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    head = reader.stdout.read(16)
    time.sleep(2.0)
    out = head + reader.stdout.read()
    assert reader.wait(timeout=60) == 1
    stderr = reader.stderr.read().decode()
    assert stderr.startswith("error: ") and "timed out" in stderr.lower(), stderr
    lines = out.decode().split("\n")
    assert lines[0] == "i,s" and lines[-1] == "" and 2 < len(lines) < 300002
    for line in lines[1:-1]:
        i, s = line.split(",")
        assert s == "v" + i, line


def test_csv_write_failure_goes_to_stderr(tmp_path):
    path = tmp_path / "rows.tqz"
    assert run("write", str(path), "UNWIND range(1, 200000) AS i CREATE (:R {i: i})", "--save").returncode == 0
    with open("/dev/full", "wb") as full:
        done = subprocess.run([TESSEL, "query", str(path), "MATCH (r:R) RETURN r.i AS i", "--format", "csv"],
                              stdout=full, stderr=subprocess.PIPE, timeout=60)
    assert done.returncode == 1
    assert done.stderr == b"error: failed to write to standard output: No space left on device\n"


def test_query_refuses_mutations_without_a_lease(graph):
    before = graph.read_bytes()
    done = run("query", str(graph), "CREATE (:X)")
    assert done.returncode == 1
    assert done.stderr == "error: query is read-only; use `tessel write` for mutations\n"
    assert graph.read_bytes() == before
    parse = run("query", str(graph), "MATCH (")
    assert parse.returncode == 1 and parse.stderr.startswith("error: Cypher parse error: ")


def test_a_query_warning_is_printed_once_by_every_statement_runner(graph):
    warning = "warning: MATCH references unknown node label 'E'"
    statement = "MATCH (e:E) RETURN count(e) AS c"
    for done in (
        run("query", str(graph), statement),
        run("write", str(graph), statement),
        run(str(graph), stdin=statement + ";\n"),
    ):
        assert done.returncode == 0, done.stderr
        assert done.stderr.count(warning) == 1, done.stderr


def test_missing_graph_messages(tmp_path):
    missing = tmp_path / "nope.tqz"
    query = run("query", str(missing), "RETURN 1")
    assert query.returncode == 1 and query.stderr.startswith(f"error: failed to open {missing}: ")
    write = run("write", str(missing), "RETURN 1")
    assert write.stderr == (
        f"error: failed to open or create {missing}: graph path '{missing}' does not exist and no creation "
        "storage mode was provided\n"
    )
    assert not missing.exists()


def test_write_save_persists_only_after_success(graph):
    before = graph.read_bytes()
    failed = run("write", str(graph), "MATCH (p:P) SET p.x = 1/0", "--save")
    assert failed.returncode == 1 and "Cypher execution failed" in failed.stderr
    assert graph.read_bytes() == before
    unsaved = run("write", str(graph), "CREATE (:Q)")
    assert unsaved.returncode == 0
    assert graph.read_bytes() == before
    # A write reports what it changed, and what it leaves unsaved.
    assert unsaved.stdout == "(0 rows)\n1 node created\n"
    assert unsaved.stderr == f"note: 1 change not saved to {graph}; pass --save to keep it\n"
    as_csv = run("write", str(graph), "MATCH (p:P) SET p.seen = true RETURN p.name AS n ORDER BY n", "--format", "csv")
    assert as_csv.stdout == 'n\na\n"b,""c"\n'
    assert as_csv.stderr == f"2 properties set\nnote: 2 changes not saved to {graph}; pass --save to keep them\n"
    nothing = run("write", str(graph), "MATCH (p:P) WHERE p.n > 100 DELETE p", "--format", "json")
    assert (nothing.stdout, nothing.stderr) == ("[]\n", "no changes\n")
    saved = run("write", str(graph), "CREATE (:Q {k: 7}) RETURN 1 AS done", "--save")
    assert (saved.stdout, saved.stderr) == ("done\n----\n1   \n(1 row)\n1 node created\n", "")
    assert run("query", str(graph), "MATCH (q:Q) RETURN q.k AS k", "--format", "csv").stdout == "k\n7\n"


def test_write_save_waits_for_another_writer(graph):
    child = subprocess.Popen(
        [sys.executable, "-c",
         "import fcntl, sys, time\n"
         f"f = open({str(graph) + '.lock'!r}, 'a')\n"
         "fcntl.flock(f, fcntl.LOCK_EX)\n"
         "print('held', flush=True)\n"
         "time.sleep(1.0)\n"],
        stdout=subprocess.PIPE, text=True,
    )
    assert child.stdout.readline() == "held\n"
    done = run("write", str(graph), "CREATE (:W)", "--save")
    child.wait()
    assert done.returncode == 0, done.stderr  # waited for the lease, then saved
    assert run("query", str(graph), "MATCH (w:W) RETURN count(w) AS c", "--format", "csv").stdout == "c\n1\n"


def test_broken_pipe_is_success(graph):
    reader = subprocess.Popen([TESSEL, "query", str(graph), "UNWIND range(1, 200000) AS i RETURN i"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    reader.stdout.read(10)
    reader.stdout.close()
    assert reader.wait(timeout=60) == 0
    assert reader.stderr.read() == b""


def test_columns_caps_cells_only_on_a_terminal(graph):
    # Through a pipe nothing is cut, whatever COLUMNS says.
    env = dict(os.environ, COLUMNS="5")
    done = run("query", str(graph), "RETURN 'abcdefghijklmnopqrstuvwxyz' AS s", env=env)
    assert '"abcdefghijklmnopqrstuvwxyz"' in done.stdout


def test_schema_version_print_and_stamp(graph):
    assert run("schema-version", str(graph)).stdout == "0\n"
    stamped = run("schema-version", str(graph), "--set", "5")
    assert stamped.stdout == f"{graph}: user-schema version 0 -> 5\n"
    again = run("schema-version", str(graph), "--set", "5")
    assert again.stdout == f"{graph}: user-schema version 5 -> 5\n"
    assert run("schema-version", str(graph)).stdout == "5\n"


def test_export_sqlite_to_stdout_and_file(graph, tmp_path):
    done = run("export-sqlite", str(graph))
    assert done.returncode == 0 and done.stderr == "" and done.stdout.endswith("COMMIT;\n\n")
    out = tmp_path / "g.sql"
    done = run("export-sqlite", str(graph), str(out))
    assert (done.returncode, done.stdout) == (0, "")
    assert done.stderr == f"wrote {out} ({out.stat().st_size} bytes)\n"
    loaded = subprocess.run(["sqlite3", "-bail", str(tmp_path / "t.db")], stdin=open(out), capture_output=True,
                            text=True)
    assert loaded.returncode == 0, loaded.stderr
    names = subprocess.run(["sqlite3", str(tmp_path / "t.db"), "SELECT name FROM P ORDER BY name"],
                           capture_output=True, text=True)
    assert names.stdout == 'a\nb,"c\n'
    failed = run("export-sqlite", str(graph), str(tmp_path / "missing" / "g.sql"))
    assert failed.returncode == 1 and f"failed to write {tmp_path / 'missing' / 'g.sql'}" in failed.stderr
    gone = run("export-sqlite", str(tmp_path / "none.tqz"))
    assert gone.returncode == 1 and "failed to open" in gone.stderr


def test_diff_compares_listing_lines_as_sets(graph, tmp_path):
    assert (run("diff", str(graph), str(graph)).stdout, run("diff", str(graph), str(graph)).returncode) == ("", 0)
    other = tmp_path / "h.tqz"
    run("write", str(other), "CREATE (:P {name: 'a', n: 1}), (:P {name: 'b,\"c', n: 3}), (:Q)", "--save")
    done = run("diff", str(graph), str(other))
    assert done.returncode == 0, done.stderr
    minus = [l for l in done.stdout.splitlines() if l.startswith("-")]
    plus = [l for l in done.stdout.splitlines() if l.startswith("+")]
    assert done.stdout.splitlines() == minus + plus and minus and plus
    assert all(l[1:].strip() for l in minus + plus)
    assert any("n=2.5" in l for l in minus) and any("n=3" in l for l in plus) and any("# Q" in l for l in plus)
    missing = run("diff", str(tmp_path / "none.tqz"), str(graph))
    assert missing.returncode == 1 and f"failed to open {tmp_path / 'none.tqz'}" in missing.stderr


def _migrations(directory, files):
    directory.mkdir(exist_ok=True)
    for name, text in files.items():
        (directory / name).write_text(text)
    return directory


def test_migrate_applies_pending_in_order_and_saves_once(graph, tmp_path):
    steps = _migrations(tmp_path / "m", {
        "1_a.cypher": "CREATE (:M {v: 1})",
        "2_b.cypher": "CREATE (:M {v: 2});",
        "+3_c.cypher": "CREATE (:M {v: 3}); CREATE (:M {v: 33})",
        "4_d.cypher": "// only a comment\nCREATE (:M {v: 4})\n",
        "README.md": "ignored", "5_z.sql": "ignored",
    })
    assert run("schema-version", str(graph), "--set", "2").returncode == 0
    dry = run("migrate", str(graph), str(steps), "--dry-run")
    assert dry.stdout == (f"{graph} at user-schema version 2: 2 already applied, 2 pending\n"
                          "  003_c\n  004_d\ndry run — nothing applied\n")
    done = run("migrate", str(graph), str(steps))
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[-3:] == [
        "applied 003_c (2 statement(s)) — now at version 3",
        "applied 004_d (1 statement(s)) — now at version 4",
        f"saved {graph} at user-schema version 4",
    ]
    values = run("query", str(graph), "MATCH (m:M) RETURN m.v AS v ORDER BY v", "--format", "csv").stdout
    assert values == "v\n3\n4\n33\n"
    again = run("migrate", str(graph), str(steps))
    assert again.stdout.endswith("4 already applied, 0 pending\nnothing to do\n")


def test_saves_of_a_disk_mode_directory_publish_new_generations(tmp_path):
    """write --save, schema-version --set, migrate, the session's save and
    the shell's .save write a disk-mode directory as a new generation of it,
    never converting it to another storage mode."""
    import tessel

    root = tmp_path / "disk"
    g = tessel.KnowledgeGraph(storage="disk", path=str(root))
    g.cypher("CREATE (:A {id: 1})")
    g.save(str(root))
    del g
    assert run("write", str(root), "CREATE (:A {id: 2})", "--save").returncode == 0
    assert run("schema-version", str(root), "--set", "1").returncode == 0
    steps = _migrations(tmp_path / "m", {"1_a.cypher": "RETURN 1", "2_b.cypher": "CREATE (:A {id: 3})"})
    migrated = run("migrate", str(root), str(steps))
    assert migrated.returncode == 0, migrated.stderr
    lines = ['{"op":"write","query":"CREATE (:A {id: 4})"}', '{"op":"save","id":1}']
    saved = run("session", str(root), stdin="\n".join(lines) + "\n")
    assert saved.stdout.splitlines()[-1] == '{"id":1,"ok":true,"op":"save"}', saved.stdout
    shell = run(str(root), stdin="CREATE (:A {id: 5});\n.save\n")
    assert f"saved to {root}\n" in shell.stdout, shell.stderr
    assert run("schema-version", str(root)).stdout == "2\n"
    counted = run("query", str(root), "MATCH (a:A) RETURN count(a) AS c", "--format", "csv")
    assert counted.stdout == "c\n5\n"


def test_a_write_to_a_disk_mode_directory_takes_its_writer_lock_first(tmp_path):
    import tessel

    root = tmp_path / "disk"
    tessel.KnowledgeGraph(storage="disk", path=str(root)).close()
    holder = tessel.load(str(root))
    holder.cypher("CREATE (:A {id: 1})")  # holds the directory's writer lock
    refused = run("write", str(root), "CREATE (:A {id: 2})", "--save")
    assert refused.returncode != 0
    assert f"disk mutation lease failed: disk graph {root} already has an active writer: " in refused.stderr
    # Reads take no lock.
    assert run("query", str(root), "MATCH (a:A) RETURN count(a) AS c", "--format", "csv").stdout == "c\n0\n"
    del holder
    assert run("write", str(root), "CREATE (:A {id: 2})", "--save").returncode == 0
    assert tessel.load(str(root)).shape == (1, 0)


def test_write_save_keeps_the_storage_mode_the_file_records(tmp_path):
    import tessel

    path = tmp_path / "mapped.tqz"
    g = tessel.KnowledgeGraph(storage="mapped")
    g.cypher("CREATE (:A)")
    g.save(str(path))
    del g
    assert run("write", str(path), "CREATE (:A)", "--save").returncode == 0
    assert tessel.load(str(path)).graph_info()["storage_mode"] == "mapped"


def test_migrate_refuses_a_file_that_is_not_utf8_text(graph, tmp_path):
    steps = _migrations(tmp_path / "m", {"1_a.cypher": "CREATE (:M)"})
    (steps / "2_b.cypher").write_bytes(b"CREATE (:M {s: '\xff'})")
    before = graph.read_bytes()
    done = run("migrate", str(graph), str(steps))
    assert done.returncode == 1
    assert done.stderr == f"error: cannot read migration {steps / '2_b.cypher'}: stream did not contain valid UTF-8\n"
    assert graph.read_bytes() == before


def test_migrate_failure_saves_nothing(graph, tmp_path):
    steps = _migrations(tmp_path / "m", {"1_a.cypher": "CREATE (:M)", "2_b.cypher": "CREATE (:M); RETURN 1/0"})
    before = graph.read_bytes()
    done = run("migrate", str(graph), str(steps))
    assert done.returncode == 1
    assert "applied 001_a" in done.stdout
    assert done.stderr.startswith("error: migration 002_b failed at statement 2 of 2: RETURN 1/0: ")
    assert graph.read_bytes() == before


@pytest.mark.parametrize(
    "files, message",
    [
        ({"1_a.cypher": "", "001_b.cypher": ""}, "both declare version 1 — renumber one"),
        ({"2x_y.cypher": ""}, "migration 2x_y.cypher must start with an integer version, got 2x"),
        ({"nounderscore.cypher": ""}, "migration nounderscore.cypher must be named <version>_<name>.cypher"),
        ({"0_base.cypher": ""}, "migration 0_base.cypher declares version 0"),
    ],
)
def test_migrate_refuses_misnamed_files(graph, tmp_path, files, message):
    done = run("migrate", str(graph), str(_migrations(tmp_path / "m", files)))
    assert done.returncode == 1 and message in done.stderr


def test_migrate_refuses_a_foreign_stamp(graph, tmp_path):
    steps = _migrations(tmp_path / "m", {"1_a.cypher": "", "3_c.cypher": ""})
    run("schema-version", str(graph), "--set", "2")
    done = run("migrate", str(graph), str(steps))
    assert "stamped at user-schema version 2, but no migration here declares that version (found: 1, 3)" in done.stderr


def test_skill_listing_and_body(graph):
    create = ("CREATE (:TesselSkill {name: 'triage', description: 'sort bugs', body: '# Triage\\nsteps'}), "
              "(:TesselSkill {name: 'audit', description: 'check', body: 'x'})")
    assert run("write", str(graph), create, "--save").returncode == 0
    listing = run("skill", str(graph), "--format", "csv")
    assert listing.stdout == "name,description\naudit,check\ntriage,sort bugs\n"
    body = run("skill", str(graph), "triage")
    assert (body.returncode, body.stdout) == (0, "# Triage\nsteps")  # raw, no line break added
    missing = run("skill", str(graph), "nope")
    assert missing.stderr == (f"error: {graph} carries no skill named nope — run `tessel skill {graph}` to list the "
                              "ones it does\n")


def test_skill_lookup_in_a_graph_without_skills_prints_only_its_error(graph):
    # The lookup reads the skill nodes directly: no query warning about the
    # absent skill type comes before the message.
    missing = run("skill", str(graph), "nope")
    assert missing.returncode == 1
    assert missing.stderr == (f"error: {graph} carries no skill named nope — run `tessel skill {graph}` to list the "
                              "ones it does\n")


@pytest.mark.parametrize(
    "sub, long_about",
    [
        ("check", "Check a vault against `VAULT.md` and report what a build would find.\n\nRuns the same read `build` "
         "runs and throws the graph away, so the report is what a build does rather than a second opinion about it. "
         "Exits non-zero when the report carries an error.\n"),
        ("export", "Write a `.tqz` graph out as a vault directory.\n\nOnly files a previous export wrote are replaced "
         "or removed; anything else in the directory is refused and named, which exits non-zero.\n"),
        ("status", "Print a vault's fingerprint, and whether a `.tqz` is still current.\n\nReads no note: the "
         "fingerprint is a `stat` pass over the files a build would read (`VAULT.md` \u00a712). With `--graph`, exits "
         "non-zero when that graph was built from an older state of the directory.\n"),
        ("open", "Open a vault through its cached graph, rebuilding only if it moved.\n\nThe cache is the vault's own "
         "`.tessel/graph.tqz` unless `--cache` says otherwise (`VAULT.md` \u00a712). Prints whether the graph was "
         "loaded or rebuilt; a rebuild also prints the build report on stderr, as `build` does. A cache that cannot "
         "be read or written never fails the command \u2014 it is reported and the vault is read instead.\n"),
    ],
)
def test_vault_subcommands_show_their_long_about_under_long_help(sub, long_about):
    assert run("mdv", sub, "--help").stdout.startswith(long_about)
    assert run("help", "mdv", sub).stdout.startswith(long_about)
    short = long_about.split(".\n\n")[0]
    assert run("mdv", sub, "-h").stdout.startswith(short + "\n")
    # The top-level export, a different command of the same name, keeps its own text.
    if sub == "export":
        assert "Only files a previous export wrote" not in run("export", "--help").stdout


def test_skill_long_help_explains_what_a_skill_is():
    long = run("skill", "--help")
    assert long.returncode == 0
    assert long.stdout.startswith(
        "List the skills a graph carries, or print one skill's body.\n\nA skill is markdown methodology stored inside "
        "the `.tqz` itself, which an MCP server serves to an agent at boot. With no name this lists what the graph "
        "carries; with one it prints that body raw, so it can be piped or redirected to a file.\n")
    short = run("skill", "-h")
    assert short.stdout.startswith("List the skills a graph carries, or print one skill's body\n")
    listing = run("--help")
    assert "List the skills a graph carries, or print one skill's body\n" in listing.stdout
    assert "A skill is markdown methodology" not in listing.stdout


def test_describe_failure_names_the_describe_step(graph):
    done = run("describe", str(graph), "--types", "Nope")
    assert done.returncode == 1
    assert done.stderr.startswith("error: describe failed: Node type 'Nope' not found.")


def test_export_text_of_a_missing_graph_fails_to_open_it(tmp_path):
    missing = tmp_path / "nope.tqz"
    done = run("export-text", str(missing))
    assert done.returncode == 1 and done.stdout == ""
    assert done.stderr.startswith(f"error: failed to open {missing}: ")
    assert not missing.exists()


def test_valid_time_default_all_reads_every_version(tmp_path):
    """`--valid-time-default all` reads every version; the default (today)
    and a fixed day read those valid then; nothing of it is saved."""
    import tessel

    g = tessel.KnowledgeGraph()
    g.cypher(
        "CREATE (:Person {id: 1, s: date('2000-01-01'), e: date('2000-12-31')}), "
        "(:Person {id: 2, s: date('2000-01-01'), e: date('2999-12-31')})"
    )
    g.set_temporal("Person", "s", "e")
    path = tmp_path / "v.tqz"
    g.save(str(path))
    count = ["query", str(path), "MATCH (p:Person) RETURN count(p) AS c", "--format", "csv"]
    assert run(*count).stdout.splitlines()[-1] == "1"
    assert run(*count, "--valid-time-default", "all").stdout.splitlines()[-1] == "2"
    assert run(*count, "--valid-time-default", "2000-06-01").stdout.splitlines()[-1] == "2"
    assert run("write", str(path), "RETURN 1", "--valid-time-default", "all", "--save").returncode == 0
    assert run(*count).stdout.splitlines()[-1] == "1"
