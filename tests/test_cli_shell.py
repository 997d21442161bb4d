"""The `tessel` shell: the piped loop (scripts on standard input) and the
interactive loop on a pseudo-terminal (line editor, history, Tab, Ctrl-C)."""

import os
import resource
import subprocess
import sys
import time
from pathlib import Path

import pexpect
import pytest

TESSEL = str(Path(sys.executable).with_name("tessel"))
BANNER = "tessel shell — in-memory graph (not saved)\nType .help for commands, .quit to exit.\n"


def shell(script, *args, cwd=None):
    return subprocess.run([TESSEL, *args], input=script, capture_output=True, text=True, timeout=60, cwd=cwd)


@pytest.mark.parametrize(
    "script, out",
    [
        # a final balanced statement without ";" runs at end of input
        ("RETURN 1 AS x", "x\n-\n1\n(1 row)\n"),
        # a balanced two-line statement runs when the dot command arrives
        ("RETURN\n2 AS y\n.quit\nRETURN 3", "y\n-\n2\n(1 row)\n"),
        # a dot line inside an open quote belongs to the statement
        ("RETURN '\n.x\n' AS s;", 's     \n------\n"\n.x\n"\n(1 row)\n'),
        # only semicolons and blanks do nothing
        (";;\n  ;\n", ""),
        ("RETURN 1 AS a;;", "a\n-\n1\n(1 row)\n"),
        (".mode\n.mode CSV\n.mode json\nRETURN 1 AS a;",
         "Usage: .mode table|csv|json (current: table)\nUsage: .mode table|csv|json (current: table)\n"
         'output mode: json\n[\n  {\n    "a": 1\n  }\n]\n'),
        (".timing\n.timing on\n.timing", "Usage: .timing on|off (current: off)\ntiming on\n"
                                          "Usage: .timing on|off (current: on)\n"),
        (".HELP\n.\n.q\nRETURN 1", "Unknown command '.HELP'. Try .help.\nUnknown command '.'. Try .help.\n"),
        (".save\n.dump\n.read", "Usage: .save <path>  (no path is associated with this session yet)\n"
                                "Usage: .dump <directory>\nUsage: .read <file>\n"),
    ],
)
def test_piped_scripts(script, out):
    done = shell(script)
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout == BANNER + out


def test_help_aliases_print_the_same_nineteen_lines():
    outputs = [shell(f".{word}").stdout[len(BANNER):] for word in ("help", "h", "?")]
    assert outputs[0] == outputs[1] == outputs[2]
    lines = outputs[0].splitlines()
    assert len(lines) == 19 and lines[0] == "Commands:" and lines[-1].startswith("Ctrl-C cancels")


def test_unterminated_input_runs_nothing():
    done = shell("CREATE (:A);\nRETURN 'a;")
    assert done.returncode == 1
    assert done.stderr == (
        "warning: leaving drops 1 unsaved change; run .save <path> first to keep it\n"
        "error: unterminated input at end of stdin (unclosed quote or bracket) — nothing was run for: RETURN 'a;\n"
    )
    long = "RETURN [" + "x" * 200
    cut = shell(long)
    assert cut.stderr.endswith(f"nothing was run for: {long[:120]}…\n")


def test_statement_errors_keep_the_shell_going_and_fail_the_piped_run(tmp_path):
    done = shell(".timing on\nRETURN 1/0;\nRETURN 5 AS v;")
    assert done.returncode == 1
    lines = done.stderr.splitlines()
    assert lines[0] == "error: Cypher execution error: Integer division by zero"
    assert lines[1] == "error: 1 statement or command failed (reported above)"
    assert done.stdout.startswith(BANNER)
    assert "v\n-\n5\n(1 row)\n(" in done.stdout and done.stdout.count(" ms)") == 1
    # Every failure the shell reports counts, in a script it reads too.
    script = tmp_path / "s.cypher"
    script.write_text("RETURN 1/0; RETURN 2 AS b")
    (tmp_path / "file").write_text("x")
    for text, failures in [
        (f".read {script}", "1 statement or command failed"),
        (f".read {tmp_path / 'missing'}\n.dump {tmp_path / 'file'}\n.import {tmp_path / 'missing'} T",
         "3 statements or commands failed"),
    ]:
        failed = shell(text)
        assert failed.returncode == 1
        assert failed.stderr.endswith(f"error: {failures} (reported above)\n"), failed.stderr
    clean = shell("RETURN 1 AS a;\n.mode\n.nope\n")
    assert (clean.returncode, clean.stderr) == (0, "")


def test_writes_report_their_counts_and_leaving_names_the_unsaved_changes(tmp_path):
    done = shell("CREATE (:A {x: 1}), (:A);\nMATCH (a:A) SET a.y = 2;\nMATCH (a:A) RETURN count(a) AS c;\n"
                 ".mode csv\nMATCH (a:A) DETACH DELETE a;\n")
    assert done.stdout == BANNER + (
        "(0 rows)\n2 nodes created\n"
        "(0 rows)\n2 properties set\n"
        "c\n-\n2\n(1 row)\n"
        "output mode: csv\n\n"
    )
    assert done.stderr == (
        "2 nodes deleted\n"
        "warning: leaving drops 6 unsaved changes; run .save <path> first to keep them\n"
    )
    target = tmp_path / "kept.tqz"
    kept = shell(f"CREATE (:A);\n.save {target}\nMATCH (a:A) RETURN count(a) AS c;\n")
    assert (kept.returncode, kept.stderr) == (0, "")
    one = shell("CREATE (:B);\n.quit\n", str(target))
    assert one.stderr == "warning: leaving drops 1 unsaved change; run .save <path> first to keep it\n"
    assert shell("MATCH (n) RETURN count(n) AS c;\n", str(target)).stderr == ""


def test_missing_path_starts_in_memory(tmp_path):
    missing = tmp_path / "new.tqz"
    done = shell("CREATE (:A);\n.save", str(missing))
    assert done.stderr == (f"note: {missing} does not exist — starting an empty in-memory graph\n"
                           "warning: leaving drops 1 unsaved change; run .save <path> first to keep it\n")
    assert done.stdout.startswith(BANNER)
    assert done.stdout.endswith("Usage: .save <path>  (no path is associated with this session yet)\n")
    assert not missing.exists()


def test_save_associates_and_refuses_a_replaced_file(tmp_path):
    target = tmp_path / "out.tqz"
    done = shell(f"CREATE (:A {{k: 1}});\n.save {target}\nCREATE (:A {{k: 2}});\n.save\n")
    assert done.stdout.count(f"saved to {target}") == 2, done.stderr
    opened = shell("MATCH (a:A) RETURN count(a) AS c;", str(target))
    assert opened.stdout == f"tessel shell — {target}\nType .help for commands, .quit to exit.\nc\n-\n2\n(1 row)\n"

    # Another process replaces the file while this session holds it.
    child = subprocess.Popen([TESSEL, str(target)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    child.stdin.write("CREATE (:B);\nRETURN 1/0;\n")
    child.stdin.flush()
    assert child.stderr.readline().startswith("error: ")  # the child has loaded the file
    assert shell(f"CREATE (:C);\n.save {target}\n").returncode == 0
    replaced = target.read_bytes()
    out, err = child.communicate(".save\n", timeout=60)
    assert err == (f"error: refusing to overwrite {target}: it changed since this session loaded it\n"
                   "warning: leaving drops 1 unsaved change; run .save <path> first to keep it\n"
                   "error: 2 statements or commands failed (reported above)\n")
    assert child.returncode == 1
    assert target.read_bytes() == replaced


def test_read_runs_a_script(tmp_path):
    script = tmp_path / "s.cypher"
    script.write_text("RETURN ';' AS a; RETURN 2 AS b")
    done = shell(f".read {script}")
    assert done.stdout == BANNER + "tessel> RETURN ';' AS a\na  \n---\n\";\"\n(1 row)\ntessel> RETURN 2 AS b\nb\n-\n2\n(1 row)\n"
    script.write_text("// only\n  // comments\n")
    assert shell(f".read {script}").stdout == BANNER
    missing = shell(f".read {tmp_path / 'none.cypher'}")
    assert missing.stderr.startswith(f"error: cannot read {tmp_path / 'none.cypher'}: ")
    script.write_bytes(b"RETURN '\xff' AS x;")
    assert shell(f".read {script}").stderr.startswith(
        f"error: cannot read {script}: stream did not contain valid UTF-8\n")


def test_dump_writes_a_tree_that_rebuilds(tmp_path):
    import tessel

    out = tmp_path / "tree"
    done = shell(f"CREATE (:P {{id: 1, title: 'a'}})-[:R]->(:P {{id: 2, title: 'b'}});\n.dump {out}\n")
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[-1] == (
        f"exported to {out}/ — reload with tessel.from_blueprint_native('{out}/blueprint.json')"
    )
    back, _ = tessel.from_blueprint_native(str(out / "blueprint.json"))
    assert back.cypher("MATCH (:P)-[:R]->(b:P) RETURN b.title AS t").to_list() == [{"t": "b"}]
    (tmp_path / "file").write_text("x")
    refused = shell(f".dump {tmp_path / 'file'}\n")
    assert refused.stderr.startswith("error: ")


def test_import_csv(tmp_path):
    people = tmp_path / "people.csv"
    people.write_text('name,age,score,flag,note\nAnn,31,3.0,TRUE,yes\nBob,,nan,True,"a, ""q"""\n')
    done = shell(f".import {people} Person --id name\n.mode csv\n"
                 "MATCH (p:Person) RETURN p.id AS id, p.age AS age, p.score AS s, p.flag AS f, p.note AS n "
                 "ORDER BY id;")
    assert done.stderr == "warning: leaving drops 2 unsaved changes; run .save <path> first to keep them\n"
    assert f"(0 rows)\n2 nodes created\nimported 2 Person node(s) from {people}\n" in done.stdout
    assert done.stdout.endswith('id,age,s,f,n\nAnn,31,3,true,yes\nBob,,NaN,true,"a, ""q"""\n')

    bad_row = tmp_path / "bad.csv"
    bad_row.write_text("a,b\n1,2\n3,4,5\n")
    refused = shell(f".import {bad_row} T\nMATCH (t:T) RETURN count(t) AS c;")
    assert refused.stderr.startswith("error: reading CSV row: ")
    assert refused.stdout.endswith("c\n-\n0\n(1 row)\n")


@pytest.mark.parametrize(
    "content, refusal",
    [(b"name\nAnn\nB\xffb\n", "error: reading CSV row: "), (b"n\xffame\nAnn\n", "error: reading CSV header: ")],
)
def test_import_refuses_text_that_is_not_utf8(tmp_path, content, refusal):
    # Nothing is created from a file whose cells are not UTF-8 text, also not the rows read before.
    csv = tmp_path / "bad.csv"
    csv.write_bytes(content)
    done = shell(f".import {csv} T\nMATCH (t:T) RETURN count(t) AS c;")
    assert done.stderr.startswith(refusal)
    assert "not valid UTF-8" in done.stderr.splitlines()[0]
    assert done.stdout.endswith("c\n-\n0\n(1 row)\n")


@pytest.mark.parametrize(
    "args, header, message",
    [
        ("2People", "a\n", "error: '2People' is not a valid node type (letters/digits/_, not starting with a digit)"),
        ("P --key a", "a\n", "error: unknown .import flag '--key'"),
        ("P", "first name\n1\n", "error: column 'first name' is not a valid identifier — rename it in the CSV"),
        ("P --title missing", "a\n1\n", "error: --title column 'missing' is not in the CSV header"),
    ],
)
def test_import_refusals(tmp_path, args, header, message):
    csv = tmp_path / "x.csv"
    csv.write_text(header)
    done = shell(f".import {csv} {args}")
    assert done.stderr == message + "\nerror: 1 statement or command failed (reported above)\n"


# --- files and input the shell reads: regular files only, a line bounded ---

MAX_LINE = 256 << 20


def limited_memory():
    # A child that would read without bound fails fast instead of filling the machine.
    resource.setrlimit(resource.RLIMIT_DATA, (1 << 30, 1 << 30))


def bounded_shell(script, stdin=None):
    return subprocess.run([TESSEL], input=script, stdin=stdin, capture_output=True, text=True, timeout=60,
                          preexec_fn=limited_memory)


@pytest.mark.parametrize("command", [".read {}", ".import {} T"])
def test_read_and_import_refuse_what_is_not_a_regular_file(tmp_path, command):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    for target, kind in [("/dev/zero", "a character device"), (fifo, "a FIFO (named pipe)"), (tmp_path, "a directory")]:
        done = bounded_shell(command.format(target) + "\nRETURN 5 AS v;")
        assert done.stderr.startswith(f"error: cannot read {target}: it is {kind}, not a regular file"), done.stderr
        assert done.stdout.endswith("v\n-\n5\n(1 row)\n")


def test_read_import_and_piped_input_bound_a_line(tmp_path):
    long = tmp_path / "long"
    with open(long, "wb") as f:
        f.write(b"RETURN 1;\n")
        f.truncate(10 + MAX_LINE + 1)  # then zeros without a line feed, sparse on disk
    for command in (f".read {long}", f".import {long} T"):
        done = bounded_shell(command + "\nRETURN 5 AS v;")
        assert done.stderr.startswith(f"error: cannot read {long}: line 2 is longer than {MAX_LINE} bytes"), command
        assert done.stdout.endswith("v\n-\n5\n(1 row)\n")
        assert "tessel> " not in done.stdout  # nothing of the script ran
    with open("/dev/zero", "rb") as zeros:
        piped = subprocess.run([TESSEL], stdin=zeros, capture_output=True, timeout=60, preexec_fn=limited_memory)
    assert piped.returncode == 1
    assert piped.stderr.decode() == f"error: line 1 of standard input is longer than {MAX_LINE} bytes\n"


# --- the interactive loop, on a pseudo-terminal ---


@pytest.fixture
def tty():
    child = pexpect.spawn(TESSEL, encoding="utf-8", timeout=20, dimensions=(40, 200))
    child.expect_exact("tessel shell — in-memory graph (not saved)")
    child.expect_exact("tessel> ")
    yield child
    child.close(force=True)


def test_interactive_multiline_history_and_quit(tty):
    tty.sendline("CREATE (:Person {name: 'x'}), (:Place)")
    tty.expect_exact("   ...> ")  # no ";" yet: the editor keeps collecting lines
    tty.sendline(";;")
    tty.expect_exact("(0 rows)")
    tty.expect_exact("tessel> ")
    tty.sendline("RETURN 41 + 1 AS v;")
    tty.expect_exact("42")
    tty.expect_exact("tessel> ")
    tty.send("\x1b[A")  # up: the last input, stored without its ";"
    tty.expect_exact("RETURN 41 + 1 AS v")
    tty.send(";\r")
    tty.expect_exact("42")
    tty.expect_exact("tessel> ")
    tty.send("MATCH P\t")  # Tab completes the word from the graph's labels
    tty.expect_exact("Person  Place")
    tty.send("\x03")  # Ctrl-C at the prompt drops the input
    tty.expect_exact("tessel> ")
    tty.send(".s\t")
    tty.expect_exact(".schema  .save")
    tty.send("\x15.quit\r")
    tty.expect(pexpect.EOF)
    tty.wait()
    assert tty.exitstatus == 0


def test_interactive_ctrl_c_cancels_a_running_statement(tty):
    tty.sendline("UNWIND range(1, 100000) AS a UNWIND range(1, 100000) AS b WITH a WHERE a < 0 RETURN count(a);")
    time.sleep(0.5)
    tty.sendintr()
    tty.expect_exact("^C query cancelled")
    tty.expect_exact("tessel> ")
    tty.sendline("RETURN 7 AS s;")
    tty.expect_exact("(1 row)")
    tty.send("\x04")  # Ctrl-D on an empty line ends the session
    tty.expect(pexpect.EOF)
    tty.wait()
    assert tty.exitstatus == 0


def test_interactive_pasted_statements_all_run(tty):
    # One write, as a paste arrives: the editor reads the first statement,
    # and what follows it must still be there for the next prompt.
    tty.send("RETURN 1 AS first;\rRETURN 2 AS second;\r\x04")
    tty.expect_exact("first")
    tty.expect_exact("second")
    tty.expect(pexpect.EOF)
    tty.wait()
    assert tty.exitstatus == 0
