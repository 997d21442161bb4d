"""Markdown vaults: tessel.mdv.build / validate / fingerprint / export."""

import hashlib
import json
import os

import pytest
import yaml

import tessel
import tessel.mdv as mdv


def built(root, dialect="mdv", **options):
    """The graph a build of `root` gives and the report of a check of the same reading."""
    return mdv.build(root, dialect=dialect, **options), mdv.validate(root, dialect=dialect, **options)


def write(root, rel, text, mode="w"):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, mode) as f:
        f.write(text)
    return path


def rows(graph, query):
    return list(graph.cypher(query))


def snapshot(graph):
    nodes = sorted(
        (tuple(r["l"]), str(r["id"]), sorted((k, repr(v)) for k, v in r["p"].items() if k != "file_path"))
        for r in rows(graph, "MATCH (n) RETURN labels(n) AS l, n.id AS id, properties(n) AS p")
    )
    edges = sorted(
        (r["a"], r["t"], r["b"]) for r in rows(graph, "MATCH (a)-[r]->(b) RETURN a.id AS a, type(r) AS t, b.id AS b")
    )
    return nodes, edges


@pytest.fixture
def mdv_vault(tmp_path):
    root = str(tmp_path / "vault")
    write(root, "a.md", "---\ntype: Person\ntags: [rock, Rock]\nscore: 1.5\nmeta:\n  kind: book\n---\n# Faults\n\n"
          "See [b](b.md) and [x](https://example.com/x).\n\n## Related\n\n[g](Geology/sub/deep.md)\n\n"
          "```\n[no](no.md)\n```\n\nInline `[code](code.md)` too.\n")
    write(root, "b.md", "---\ntitle: Bee\n---\nLink to [[a]] and [missing](Missing.md)\n")
    write(root, "Geology/sub/deep.md", "---\n---\nbody\n")
    write(root, "c.md", "no front matter\n")
    write(root, "Geology/index.md", "# Team\n\nThe geology folder.\n")
    write(root, "node_modules/x.md", "---\n---\nskipped\n")
    write(root, ".tessel/vault.yaml", "types: {}\n")
    return root


def test_mdv_build_reads_notes_links_tags_and_folders(mdv_vault):
    graph, report = built(mdv_vault)
    counts = report.counts
    assert list(counts) == [
        "files_scanned", "concepts", "nodes_by_label", "edges_by_type", "dangling", "folder_notes",
        "missing_attachments", "ambiguous_attachments", "indexes_declared", "text_indexes_built",
        "skills_imported", "recipes_imported", "forced_splits", "embed_targets",
    ]
    assert counts["files_scanned"] == 4 and counts["concepts"] == 3  # c.md has no front matter
    assert counts["nodes_by_label"] == {"Concept": 3, "Folder": 2, "Person": 1, "Source": 1, "Tag": 2}
    assert counts["edges_by_type"] == {"CONTAINS": 2, "LINKS_TO": 3, "RELATED": 1, "TAGGED": 2}
    assert counts["dangling"] == 1
    assert report.errors == []
    assert report.warnings == [
        "`.tessel/vault.yaml` is a vault declaration and is ignored under the `mdv` dialect; build with "
        "dialect=\"obsidian\" to apply it",
        "dangling link: `Missing`",
    ]
    _, edges = snapshot(graph)
    assert ("a", "RELATED", "Geology/sub/deep") in edges  # under "## Related"
    assert ("a", "LINKS_TO", "https://example.com/x") in edges
    assert ("b", "LINKS_TO", "Missing") in edges
    assert not any(e[2] in ("no", "code") for e in edges)  # code blocks and code spans hold no links
    assert ("b", "LINKS_TO", "a") not in edges  # wiki links are read under "loose" only
    a = rows(graph, "MATCH (n:Person) RETURN n.title AS t, n.tags AS tags, n.`meta.kind` AS k, n.score AS s")[0]
    assert a == {"t": "Faults", "tags": '["rock","Rock"]', "k": "book", "s": 1.5}
    folder = rows(graph, "MATCH (f:Folder {id: 'Geology'}) RETURN f.title AS t, f.description AS d")[0]
    assert folder == {"t": "Team", "d": "The geology folder."}
    concept = rows(graph, "MATCH (c:Concept {concept_id: 'Missing'}) RETURN c._provisional AS p")
    assert concept == [{"p": True}]

    _, loose = built(mdv_vault, dialect="loose")
    assert loose.counts["edges_by_type"]["LINKS_TO"] == 4
    assert "`loose` dialect" in loose.warnings[0]


def test_report_text_and_validate(tmp_path, mdv_vault):
    empty = str(tmp_path / "empty")
    os.makedirs(empty)
    report = mdv.validate(empty, dialect="mdv")
    assert str(report) == (
        "files scanned: 0\nconcepts: 0\nnodes: none\nedges: none\ndangling links: 0\nfolder notes: 0\n"
        "missing attachments: 0 (0 ambiguous)\nindexes declared: 0\ntext indexes built: 0\nskills imported: 0\n"
        "recipes imported: 0\nforced chunk splits: 0\nembed targets: none\nerrors: none\nwarnings: none\n"
    )
    assert repr(report) == "<VaultReport ok=True errors=0 warnings=0>"
    assert mdv.fingerprint(empty) == 0xCBF29CE484222325

    checked = mdv.validate(mdv_vault, dialect="mdv")
    assert checked.ok and not mdv.validate(mdv_vault, dialect="mdv", strict=True).ok
    assert "warnings (2):\n  - `.tessel/vault.yaml`" in str(checked)
    with pytest.raises(AttributeError):
        checked.ok = False

    missing = str(tmp_path / "nope")
    for call in (mdv.build, mdv.validate, mdv.fingerprint):
        with pytest.raises(RuntimeError, match="^MDV bundle path does not exist: " + missing.replace("/", "/") + "$"):
            call(missing)
    with pytest.raises(RuntimeError, match="^MDV bundle path is not a directory: "):
        mdv.build(os.path.join(mdv_vault, "a.md"))


def test_unreadable_notes_are_errors_and_oversized_ones_are_set_aside(tmp_path):
    root = str(tmp_path / "v")
    write(root, "good.md", "---\n---\nfine\n")
    write(root, "bad.md", b"---\n---\n\xff\xfe broken\n", mode="wb")
    write(root, "huge.md", "---\n---\n" + "x" * (16 * 1024 * 1024 + 1))
    report = mdv.validate(root, dialect="mdv")
    assert report.errors == ["bad.md: reading: stream did not contain valid UTF-8"]
    assert report.warnings == ["huge.md: skipped: the note is larger than 16 MiB"]
    assert not report.ok and report.counts["concepts"] == 1


def test_fingerprint_moves_with_files_not_with_the_cache(tmp_path, mdv_vault):
    first = mdv.fingerprint(mdv_vault)
    assert mdv.fingerprint(mdv_vault) == first
    write(mdv_vault, ".tessel/export-manifest.json", "{}")
    assert mdv.fingerprint(mdv_vault) == first
    path = os.path.join(mdv_vault, "b.md")
    st = os.stat(path)
    os.utime(path, (st.st_atime, st.st_mtime + 10))
    assert mdv.fingerprint(mdv_vault) != first
    os.utime(path, (st.st_atime, st.st_mtime))
    assert mdv.fingerprint(mdv_vault) == first
    graph = mdv.build(mdv_vault)
    assert graph is not None


def test_symlinks_are_not_followed(tmp_path):
    root = str(tmp_path / "v")
    outside = str(tmp_path / "outside")
    write(outside, "secret.md", "---\n---\nsecret\n")
    write(root, "note.md", "---\n---\nhere\n")
    os.symlink(outside, os.path.join(root, "linked"))
    os.symlink(os.path.join(outside, "secret.md"), os.path.join(root, "secret.md"))
    os.symlink(os.path.join(root, "note.md"), os.path.join(root, "inside.md"))
    os.symlink(os.path.join(root, "gone.md"), os.path.join(root, "dangling.md"))
    report = mdv.validate(root, dialect="mdv")
    assert report.counts["files_scanned"] == 1
    # A link out of the vault is named; one that stays inside, or leads nowhere, reads nothing new.
    assert report.warnings == ["linked: skipped: the link leads outside the vault",
                               "secret.md: skipped: the link leads outside the vault"]


@pytest.fixture
def obsidian_vault(tmp_path):
    root = str(tmp_path / "obs")
    write(root, "Person/Alice.md",
          "---\nid: alice\nscore: 2.5\nratio: .inf\nneg: -.inf\nborn: 2024-02-29\nseen: 2024-01-01T10:00:00Z\n"
          "note: \"tab\\there bell\\u0007 del\\u007f cr\\r nel\\u0085 sep\\u2028!\"\nplain: 'yes'\n"
          "works_with: [\"[[bob]]\"]\ntags: [x, y]\n---\n# Alice\n\nLives in [[Oslo]]. Knows [[Nobody]].\n")
    write(root, "Person/Bob.md", "---\nid: bob\naliases: [Robert]\n---\nBob body, see [[Robert]].\n")
    write(root, "Place/Oslo.md", "City.\n")
    return root


def test_obsidian_build_export_build_round_trips(tmp_path, obsidian_vault):
    graph, report = built(obsidian_vault, dialect="obsidian")
    assert report.errors == [] and report.counts["dangling"] == 1
    alice = rows(graph, "MATCH (n:Person {concept_id: 'alice'}) RETURN n.born AS b, n.ratio AS r, n.tags AS t")[0]
    # YAML's .inf is no decimal number: it stays the text as written.
    assert str(alice["b"]) == "2024-02-29" and alice["r"] == ".inf" and alice["t"] == ["x", "y"]

    out = str(tmp_path / "out")
    exported = mdv.export(graph, out)
    assert exported.ok and exported.files_written == 3 and exported.refusals == []
    text = open(os.path.join(out, "Person/Alice.md")).read()
    front = yaml.safe_load(text.split("---\n")[1])
    assert front["note"] == "tab\there bell\x07 del\x7f cr\r nel\x85 sep\u2028!"
    assert front["plain"] == "yes" and front["works_with"] == ["[[Bob]]"] and front["ratio"] == ".inf"
    manifest = json.load(open(os.path.join(out, ".tessel/export-manifest.json")))
    digest = hashlib.sha256(open(os.path.join(out, "Person/Alice.md"), "rb").read()).hexdigest()
    assert manifest == {"files": {"Person/Alice.md": digest, "Person/Bob.md": manifest["files"]["Person/Bob.md"],
                                  "Place/Oslo.md": manifest["files"]["Place/Oslo.md"]}, "tessel_vault": 1}

    again = mdv.build(out, dialect="obsidian")
    assert snapshot(again) == snapshot(graph)
    second = mdv.export(graph, out)
    assert (second.files_written, second.files_unchanged, second.files_refused) == (0, 3, 0)


def test_export_guards_files_it_did_not_write(tmp_path, obsidian_vault):
    graph = mdv.build(obsidian_vault, dialect="obsidian")
    out = str(tmp_path / "out")
    write(out, "Person/Bob.md", "mine\n")
    first = mdv.export(graph, out)
    assert first.refusals == ["Person/Bob.md: not written by an export (use force to replace)"]
    assert not first.ok and open(os.path.join(out, "Person/Bob.md")).read() == "mine\n"
    assert "Person/Bob.md" not in json.load(open(os.path.join(out, ".tessel/export-manifest.json")))["files"]

    write(out, "Place/Oslo.md", "edited\n")
    edited = mdv.export(graph, out)
    assert "Place/Oslo.md: edited since the last export (use force to replace)" in edited.refusals
    forced = mdv.export(graph, out, force=True)
    assert forced.ok and forced.files_written == 2

    # A node gone from the graph: its intact file is removed.
    graph.cypher("MATCH (n:Place) DETACH DELETE n")
    removed = mdv.export(graph, out)
    assert removed.files_deleted == 1 and not os.path.exists(os.path.join(out, "Place/Oslo.md"))


def test_export_never_writes_through_links(tmp_path, obsidian_vault):
    graph = mdv.build(obsidian_vault, dialect="obsidian")
    out = str(tmp_path / "out")
    elsewhere = str(tmp_path / "elsewhere")
    os.makedirs(out)
    os.makedirs(elsewhere)
    os.symlink(elsewhere, os.path.join(out, "Person"))
    with pytest.raises(RuntimeError, match="creating .*Person"):
        mdv.export(graph, out)
    assert os.listdir(elsewhere) == []
    # The files written before the failure are recorded, so a rerun is not blocked.
    os.unlink(os.path.join(out, "Person"))
    rerun = mdv.export(graph, out)
    assert rerun.ok and rerun.files_refused == 0


def test_bad_manifest_stops_the_export(tmp_path, obsidian_vault):
    graph = mdv.build(obsidian_vault, dialect="obsidian")
    out = str(tmp_path / "out")
    cases = [
        ('{"tessel_vault": 2, "files": {}}', "`tessel_vault: 2` is not a manifest version this build writes (1)"),
        ('{"tessel_vault": 1.0, "files": {}}', "no `tessel_vault` version"),
        ('{"tessel_vault": 1, "files": {"x.md": 5}}', "`files.x.md` is not a hash string"),
        ('{"tessel_vault": 1}', "no `files` object"),
        # The JSON reader's own account, with its line and column.
        ('{"tessel_vault": 1,\n "files": [}', "not valid JSON: parse error at line 2, column 12: syntax error while "
         "parsing value - unexpected '}'; expected '[', '{', or a literal"),
    ]
    manifest = write(out, ".tessel/export-manifest.json", "")
    for text, message in cases:
        write(out, ".tessel/export-manifest.json", text)
        with pytest.raises(RuntimeError) as caught:
            mdv.export(graph, out)
        assert str(caught.value) == manifest + ": " + message


def test_long_names_are_cut_with_a_digest(tmp_path):
    root = str(tmp_path / "v")
    title = "é" * 150  # 300 bytes
    write(root, "n.md", f"---\ntitle: {title}\n---\n")
    graph = mdv.build(root)
    out = str(tmp_path / "out")
    report = mdv.export(graph, out)
    assert report.ok
    (name,) = os.listdir(os.path.join(out, "Concept"))
    assert len(name.encode()) <= 200 + 3 and name.endswith(".md")
    name.encode().decode("utf-8")  # cut on a character boundary


def test_command_line_builds_checks_fingerprints_and_exports(tmp_path, obsidian_vault):
    import subprocess
    import sys
    from pathlib import Path

    tessel_cli = str(Path(sys.executable).with_name("tessel"))

    def run(*args):
        return subprocess.run([tessel_cli, *args], capture_output=True, text=True, timeout=60)

    graph_file = str(tmp_path / "g.tqz")
    built = run("mdv", "build", obsidian_vault, "-o", graph_file)
    assert (built.returncode, built.stdout) == (0, f"wrote {graph_file}\n")
    assert built.stderr.startswith("files scanned: 3\n")

    fingerprint = mdv.fingerprint(obsidian_vault, dialect="obsidian")
    status = run("mdv", "status", obsidian_vault)
    assert status.stdout == f"{fingerprint:016x}  {obsidian_vault}\n"
    current = run("mdv", "status", obsidian_vault, "--graph", graph_file)
    assert current.returncode == 0 and current.stdout.startswith(f"current  {fingerprint:016x}  {graph_file} built from ")

    check = run("mdv", "check", obsidian_vault, "--json")
    report = json.loads(check.stdout)
    assert check.returncode == 0 and report["ok"] and report["counts"]["dangling"] == 1
    assert list(report) == ["counts", "errors", "ok", "strict", "warnings"]
    assert run("mdv", "check", obsidian_vault, "--strict").returncode != 0  # the dangling link warns

    out = str(tmp_path / "out")
    exported = run("mdv", "export", graph_file, out)
    assert (exported.returncode, exported.stdout) == (0, f"wrote {out}\n")
    assert "files written: 3\n" in exported.stderr
    cache = os.path.join(obsidian_vault, ".tessel", "graph.tqz")
    assert run("mdv", "open", obsidian_vault).stdout == f"rebuilt  {cache}\n"
    assert run("mdv", "open", obsidian_vault).stdout == f"loaded   {cache}\n"
    bad = run("mdv", "export", graph_file, out, "--edge-table", "NOEQUALS")
    assert bad.returncode != 0 and "--edge-table NOEQUALS: expected TYPE=HEADING" in bad.stderr
    # The graph is loaded before the edge tables are read.
    missing = str(tmp_path / "missing.tqz")
    unloaded = run("mdv", "export", missing, out, "--edge-table", "NOEQUALS")
    assert unloaded.returncode != 0 and unloaded.stderr.startswith(f"error: failed to open {missing}: ")


def test_open_loads_the_cache_until_the_vault_moves(tmp_path, mdv_vault):
    cache = os.path.join(mdv_vault, ".tessel", "graph.tqz")

    def stamp():
        return os.stat(cache).st_mtime_ns, os.stat(cache).st_ino

    graph = mdv.open(mdv_vault)
    assert os.path.isfile(cache)
    written = stamp()
    loaded = mdv.open(mdv_vault)
    assert stamp() == written and snapshot(loaded) == snapshot(graph)  # loaded, not rewritten
    assert mdv.rebuild_if_changed(loaded) is None

    write(mdv_vault, "d.md", "---\n---\nnew\n")
    fresh = mdv.rebuild_if_changed(loaded)
    assert fresh.cypher("MATCH (n:Concept) RETURN count(n)").scalar() == 4
    with pytest.raises(RuntimeError, match="the rebuild asks for `obsidian`"):
        mdv.rebuild_if_changed(loaded, dialect="obsidian")
    reopened = mdv.open(mdv_vault)
    assert stamp() != written and reopened.cypher("MATCH (n:Concept) RETURN count(n)").scalar() == 4
    written = stamp()
    mdv.open(mdv_vault, with_body=True)
    assert stamp() != written  # a different reading is a new build

    plain = str(tmp_path / "plain")
    write(plain, "n.md", "---\n---\nx\n")
    mdv.open(plain, cache=False)
    assert not os.path.exists(os.path.join(plain, ".tessel"))
    with pytest.raises(RuntimeError, match="carries no source_root"):
        mdv.rebuild_if_changed(tessel.KnowledgeGraph())


def test_export_writes_edge_tables_and_link_lists(tmp_path):
    graph = tessel.KnowledgeGraph()
    graph.cypher(
        "CREATE (a:Person {id: 'ann', title: 'Ann'}), (b:Person {id: 'bob', title: 'Bob'}), "
        "(c:Person {id: 'cy', title: 'Cy'}), (c)-[:WORKS_WITH {since: 2020}]->(b), "
        "(c)-[:WORKS_WITH {label: 'boss'}]->(a), (c)-[:HAS_PART {weight: 1}]->(b)"
    )
    out = str(tmp_path / "out")
    report = mdv.export(graph, out, edge_tables={"WORKS_WITH": "Works with", "CITES": "Cites"})
    assert report.edge_properties_dropped == 1  # HAS_PART has no table
    assert report.warnings == [
        "`export.edge_tables.CITES`: no exported source note emits CITES, so no table is written — an edge leaving a "
        "node the export does not write has no note to write it in (VAULT.md §10.1)"
    ]
    assert open(os.path.join(out, "Person/Cy.md")).read() == (
        "---\nhas_part:\n  - \"[[Bob]]\"\nid: cy\ntitle: Cy\n---\n## Works with\n\n| target | since |\n| --- | --- |\n"
        "| [[Ann\\|boss]] |  |\n| [[Bob]] | 2020 |\n"
    )
    assert open(os.path.join(out, "Person/Ann.md")).read() == "---\nid: ann\n---\n"


def test_export_takes_edge_tables_from_the_source_declaration(tmp_path):
    root = str(tmp_path / "src")
    write(root, "Person/ann.md", "---\ntype: Person\n---\n## Team\n\n| target | since |\n| --- | --- |\n"
          "| [[bob]] | 2020 |\n")
    write(root, "Person/bob.md", "---\ntype: Person\n---\nBob\n")
    write(root, ".tessel/vault.yaml",
          "tessel_vault: 1\nstructure:\n  tables:\n    - {under_heading: '^Team$', edge: WORKS_WITH, edges: true}\n"
          "export:\n  edge_tables:\n    WORKS_WITH: Team\n    CITES: Sources\n")
    graph = mdv.build(root, dialect="obsidian")
    prose = ("`export.edge_tables.{0}` writes a table under `{1}`, but the source vault declares no `structure.tables:` "
             "rule with `edges: true`, `edge: {0}` and an `under_heading:` matching that heading \u2014 the exported "
             "table reads back as prose (VAULT.md \u00a77.1, \u00a710.6)")
    unused = ("`export.edge_tables.CITES`: no exported source note emits CITES, so no table is written \u2014 an edge "
              "leaving a node the export does not write has no note to write it in (VAULT.md \u00a710.1)")
    out = str(tmp_path / "out")
    report = mdv.export(graph, out)
    # The declared table is written with the edge's properties; the type no rule reads back is named.
    assert report.warnings == [prose.format("CITES", "Sources"), unused]
    assert report.edge_properties_dropped == 1  # the section of the table's plain link
    assert "| [[bob]] | 2020 |" in open(os.path.join(out, "Person/ann.md")).read()
    # The caller's heading wins over the declaration's, and is checked against the source's rules.
    report = mdv.export(graph, str(tmp_path / "out2"), edge_tables={"WORKS_WITH": "Colleagues"})
    assert report.warnings == [prose.format("CITES", "Sources"), prose.format("WORKS_WITH", "Colleagues"), unused]
    # A source declaration that cannot be read is a warning, and no table is taken from it.
    write(root, ".tessel/vault.yaml", "tessel_vault: 2\n")
    report = mdv.export(graph, str(tmp_path / "out3"))
    assert report.warnings == [
        os.path.join(root, ".tessel", "vault.yaml") + ": `tessel_vault: 2` is not a format version this build reads; "
        "the supported version is 1; no `export.edge_tables` were read from the source vault"]
    assert report.edge_properties_dropped == 1 + 3  # and the table edge's row, section and since


def test_obsidian_attachments_resolve_and_travel_with_the_export(tmp_path):
    root = str(tmp_path / "att")
    write(root, "notes/n.md", "---\n---\n# Pics\n\n![a](img/a.png) ![b](/img/a.png) ![[img/a.png|alt]] [doc](report.pdf) "
          "![x](x.png) ![gone](gone.png)\n")
    write(root, "notes/img/a.png", "beside")
    write(root, "img/a.png", "root")
    write(root, "p/report.pdf", "pdf")
    write(root, "q/x.png", "x1")
    write(root, "r/x.png", "x2")
    graph, report = built(root, dialect="obsidian")
    counts = report.counts
    assert counts["nodes_by_label"]["Image"] == 4 and counts["nodes_by_label"]["Attachment"] == 1
    assert (counts["missing_attachments"], counts["ambiguous_attachments"]) == (2, 1)
    assert report.warnings[-2:] == [
        "missing attachment: `gone.png`",
        "missing attachment `x.png`: the filename matches `q/x.png`, `r/x.png` — qualify it",
    ]
    images = rows(graph, "MATCH ()-[r:HAS_IMAGE]->(i:Image) RETURN i.path AS p, r.ordinal AS o, r.alt AS a ORDER BY o")
    assert [(r["p"], r["o"], r["a"]) for r in images] == [
        ("notes/img/a.png", 0, "a"), ("img/a.png", 1, "b"), ("notes/img/a.png", 2, "alt"), ("x.png", 3, "x"),
        ("gone.png", 4, "gone")]
    pdf = rows(graph, "MATCH ()-[:HAS_ATTACHMENT]->(f:Attachment) RETURN f.mime AS m, f.size_bytes AS s")
    assert pdf == [{"m": "application/pdf", "s": 3}]

    out = str(tmp_path / "out")
    exported = mdv.export(graph, out)
    assert (exported.attachments_copied, exported.attachments_unresolved) == (3, 0)
    assert open(os.path.join(out, "img/a.png")).read() == "root"
    copied, source = (os.stat(os.path.join(d, "p/report.pdf")).st_mtime for d in (out, root))
    assert int(copied) == int(source)

    # An attachment that has become a link out of the source vault is not read.
    write(str(tmp_path), "private.pdf", "private")
    os.remove(os.path.join(root, "p/report.pdf"))
    os.symlink(str(tmp_path / "private.pdf"), os.path.join(root, "p/report.pdf"))
    again = mdv.export(graph, str(tmp_path / "out2"))
    assert (again.attachments_copied, again.attachments_unresolved) == (2, 1)
    assert not os.path.exists(str(tmp_path / "out2/p/report.pdf"))


def test_manifest_entries_outside_the_destination_are_never_touched(tmp_path, obsidian_vault):
    graph = mdv.build(obsidian_vault, dialect="obsidian")
    out = str(tmp_path / "out")
    victim = write(str(tmp_path), "victim.md", "keep me\n")
    digest = hashlib.sha256(b"keep me\n").hexdigest()
    write(out, ".tessel/export-manifest.json",
          json.dumps({"files": {"../victim.md": digest, victim: digest}, "tessel_vault": 1}))
    report = mdv.export(graph, out)
    assert report.ok and report.files_deleted == 0
    assert open(victim).read() == "keep me\n"
    assert set(json.load(open(os.path.join(out, ".tessel/export-manifest.json")))["files"]) == {
        "Person/Alice.md", "Person/Bob.md", "Place/Oslo.md"}


def test_obsidian_reads_the_vault_declaration(tmp_path):
    root = str(tmp_path / "decl")
    write(root, "Person/Alice.md", "---\nid: alice\ntopics: [geo]\ntags: [intent/Learn, plain, Intent/learn]\n---\n"
          "# Alice\n\n## Sources\n\n[[Bob]]\n")
    write(root, "Person/Bob.md", "---\nid: bob\ntags: [intent/LEARN, intent/build]\n---\nBob.\n")
    write(root, "drafts/x.md", "---\nid: x\n---\nx\n")
    write(root, ".tessel/vault.yaml",
          "tessel_vault: 1\nbody: content\nskip_dirs: [drafts]\nhubs: {topics: {label: Topic, edge: ABOUT}}\n"
          "heading_edges: {Sources: CITES}\nedge_defaults: {CITES: {weight: 1}}\n"
          "tag_labels: {intent/*: {label: Intent, edge: HAS_INTENT}, unused/*: {label: U, edge: HAS_U}}\n")
    graph, report = built(root, dialect="obsidian")
    assert report.errors == []
    assert report.warnings == ["`vault.yaml` declares `tag_labels: unused/*`, but no note wrote a tag under that prefix"]
    counts = report.counts["nodes_by_label"]
    # drafts/ is skipped; the "tags" hub keeps only the tag outside the prefix.
    assert counts["Topic"] == 1 and counts["Tag"] == 1 and counts["Intent"] == 2 and "U" not in counts
    assert rows(graph, "MATCH (n:Person) RETURN n.concept_id AS id, n.content IS NOT NULL AS body ORDER BY id") == \
        [{"id": "alice", "body": True}, {"id": "bob", "body": True}]
    # One node per caseless value, titled with the spelling most tags used.
    assert rows(graph, "MATCH (i:Intent) RETURN i.id AS id, i.title AS t ORDER BY id") == \
        [{"id": "build", "t": "build"}, {"id": "learn", "t": "LEARN"}]
    edges = rows(graph, "MATCH (a)-[r]->(b) RETURN a.id AS a, type(r) AS t, r.weight AS w, b.id AS b "
                        "ORDER BY t, a, b")
    assert [(e["a"], e["b"], e["w"]) for e in edges if e["t"] == "CITES"] == [("alice", "bob", 1)]
    assert [(e["a"], e["b"]) for e in edges if e["t"] == "HAS_INTENT"] == \
        [("alice", "learn"), ("bob", "build"), ("bob", "learn")]
    assert [(e["a"], e["b"]) for e in edges if e["t"] == "ABOUT"] == [("alice", "geo")]

    # A declaration this build cannot read stops the build with its path.
    write(root, ".tessel/vault.yaml", "tessel_vault: 2\n")
    with pytest.raises(Exception, match=r"vault\.yaml: `tessel_vault: 2` is not a format version this build reads"):
        mdv.build(root, dialect="obsidian")


def test_declared_types_convert_note_values_and_report_the_rest(tmp_path):
    root = str(tmp_path / "typed")
    write(root, "tasks/a.md", "---\ntype: Task\npriority: high\ndue: '20240115'\ndone: ' YES '\n---\nA\n")
    write(root, "tasks/b.md", "---\ntype: Task\npriority: '7'\ndue: 2024-02-01\ndone: ~\n---\nB\n")
    write(root, ".tessel/vault.yaml",
          "tessel_vault: 1\ntypes:\n  Task: {priority: int, due: date, done: bool, concept_id: string}\n"
          "  Person: {age: int}\n")
    graph, report = built(root, dialect="obsidian")
    assert report.errors == []
    assert report.warnings == [
        "`vault.yaml` declares `types.Task.concept_id`; the id column is not retyped",
        "`tasks/a.md`: Task.priority is declared `int` but holds high \u2014 left as written",
        "`vault.yaml` declares `types.Person.age`, but no note carries that label and property",
    ]
    got = rows(graph, "MATCH (t:Task) RETURN t.concept_id AS id, t.priority AS p, t.due AS due, t.done AS done "
                      "ORDER BY id")
    import datetime
    assert got == [
        {"id": "a", "p": "high", "due": datetime.date(2024, 1, 15), "done": True},
        {"id": "b", "p": 7, "due": datetime.date(2024, 2, 1), "done": None},
    ]


def test_directives_set_properties_and_links(tmp_path):
    root = str(tmp_path / "directives")
    write(root, "a.md", "---\nstatus: planned\n---\n# A\n\n<!-- tessel status: done -->\n\n"
          "<!-- tessel priority: 3 -->\n\n<!-- tessel tags2: [x, y] -->\n\n<!-- tessel shape: {a: 1} -->\n\n"
          "<!-- tessel depends_on: [[B]] -->\n\n<!-- tessel see: [[B]], [[C.md]] -->\n\n"
          "<!-- tessel mixed: [[B]], C -->\n\n<!-- tessel title: X -->\n\n<!-- tessel empty -->\n\n"
          "<!-- tessel due: 2024-05-01 -->\n\n<!-- tessel _-_: [[B]] -->\n")
    write(root, "B.md", "---\n---\nB\n")
    write(root, "C.md", "---\n---\nC\n")
    for dialect, due in (("obsidian", "date"), ("mdv", "str")):
        graph, report = built(root, dialect=dialect)
        assert report.errors == ["a.md: `<!-- tessel title: \u2026 -->` names `title`, which a note or a derived node "
                                 "defines itself (VAULT.md \u00a74.1, \u00a75.8, \u00a77.1)"]
        assert "a.md: `status` is stated more than once on the same node; the last `<!-- tessel status: \u2026 -->` " \
               "wins (VAULT.md \u00a75.8)" in report.warnings
        assert "a.md: `<!-- tessel empty -->` carries no value, so it states nothing (VAULT.md \u00a75.8)" \
            in report.warnings
        assert "a.md: `<!-- tessel _-_: \u2026 -->` names no edge type, so its wikilinks state nothing (VAULT.md " \
               "\u00a75.3)" in report.warnings
        [props] = rows(graph, "MATCH (n {concept_id: 'a'}) RETURN properties(n) AS p")
        p = props["p"]
        assert p["status"] == "done" and p["priority"] == 3 and p["shape"] == "{a: 1}"
        assert p["mixed"] == "[[B]], C" and p["title"] == "A"
        assert type(p["due"]).__name__ == due
        assert p["tags2"] == (["x", "y"] if dialect == "obsidian" else '["x","y"]')
        edges = rows(graph, "MATCH (a {concept_id: 'a'})-[r]->(b) RETURN type(r) AS t, b.concept_id AS b ORDER BY t, b")
        assert [(e["t"], e["b"]) for e in edges if e["t"] in ("DEPENDS_ON", "SEE")] == \
            [("DEPENDS_ON", "B"), ("SEE", "B"), ("SEE", "C")]
        # The wikilinks inside directive comments are not read again as body links.
        assert not any(e["t"] == "LINKS_TO" for e in edges)


STRUCTURE_DECLARATION = """tessel_vault: 1
types:
  Section: {level: string, concept_id: int, absent: int}
structure:
  sections: {}
  chunks: {max_words: 50}
  callouts: {label: Callout}
  code_fences: {}
  ordered_lists: {}
  tables:
    - {under_heading: '^Team$', label: Member, edge: HAS_MEMBER, key_column: Name}
    - {under_heading: '^Related$', edge: RELATES_TO, edges: true}
    - {under_heading: '^Nowhere$', edge: NEVER_MADE, edges: true}
  inherit: [owner]
  embed_text: "{heading_path}: {text}"
"""


def test_structure_becomes_nodes_edges_and_anchors(tmp_path):
    root = str(tmp_path / "structured")
    write(root, ".tessel/vault.yaml", STRUCTURE_DECLARATION)
    write(root, "guide.md", "---\nowner: ops\n---\n# Intro\n\nWelcome.\n\n## Install\n\nSteps follow.\n\n"
          "> [!NOTE] Heads up\n> <!-- tessel severity: high -->\n> Read this.\n\n"
          "1. Fetch\n2. Build\n\n```sh\nmake\n```\n\n"
          "# Team\n\n| Name | Role |\n| --- | --- |\n| alice | lead |\n\n"
          "# Related\n\n| Note | Why |\n| --- | --- |\n| [[other#Usage\\|see]] | docs |\n")
    write(root, "other.md", "---\n---\n# Usage\n\nUse it. See [[guide#install]] and [[guide#Nope]].\n")
    graph, report = built(root, dialect="obsidian")
    assert report.errors == []
    counts = report.counts["nodes_by_label"]
    assert counts["Section"] == 5 and counts["Member"] == 1 and counts["Callout"] == 1 and counts["Example"] == 1
    assert counts["Procedure"] == 1 and counts["ProcedureStep"] == 2 and counts["Chunk"] >= 4
    assert "other.md: `#Nope` names no heading or block id in `guide`; the link resolved to the note" \
        in report.warnings
    assert "`vault.yaml` declares an edge table for `NEVER_MADE`, but no note's body produced one" in report.warnings
    assert not any("types.Section" in w for w in report.warnings)  # declared types of a derived label are matched
    [install] = rows(graph, "MATCH (s:Section {concept_id: 'guide#Intro#Install'}) RETURN properties(s) AS p")
    p = install["p"]
    assert p["level"] == "2" and p["note_id"] == "guide" and p["section_id"] == "guide#Intro"
    assert p["owner"] == "ops" and p["path"] == ["Intro", "Install"]
    assert p["embed_text"] == "Intro > Install: " + p["text"] and p["text"].lstrip().startswith("Steps follow.")
    [note] = rows(graph, "MATCH (n:Callout) RETURN properties(n) AS p")
    assert note["p"]["severity"] == "high" and note["p"]["kind"] == "note" and note["p"]["text"].endswith("Read this.")
    edges = {(r["a"], r["t"], r["b"]) for r in rows(
        graph, "MATCH (a)-[r]->(b) RETURN a.concept_id AS a, type(r) AS t, b.concept_id AS b")}
    for want in [("guide", "HAS_SECTION", "guide#Intro"), ("guide#Intro", "HAS_SECTION", "guide#Intro#Install"),
                 ("guide#Intro#Install", "PARENT_SECTION", "guide#Intro"),
                 ("guide#Intro#Install", "HAS_NOTE", "guide#Intro#Install~note1"),
                 ("guide#Intro#Install", "HAS_PROCEDURE", "guide#Intro#Install~list1"),
                 ("guide#Intro#Install~list1", "HAS_STEP", "guide#Intro#Install~list1~step1"),
                 ("guide#Team", "HAS_MEMBER", "guide#Team~alice"),
                 ("guide", "RELATES_TO", "other#Usage"),  # an edge-table row with an anchor
                 ("other", "LINKS_TO", "guide#Intro#Install")]:  # caseless anchor to a section
        assert want in edges, want
    [rel] = rows(graph, "MATCH ({concept_id: 'guide'})-[r:RELATES_TO]->() RETURN properties(r) AS p")
    assert rel["p"]["label"] == "see" and rel["p"]["Why"] == "docs" and rel["p"]["row"] == 1

    # Without `structure` nothing is derived.
    write(root, ".tessel/vault.yaml", "tessel_vault: 1\n")
    graph, report = built(root, dialect="obsidian")
    assert "Section" not in report.counts["nodes_by_label"] and report.counts["forced_splits"] == 0


def test_a_structured_vault_exports_its_notes_and_rebuilds_the_same_structure(tmp_path):
    root = str(tmp_path / "structured")
    write(root, ".tessel/vault.yaml", STRUCTURE_DECLARATION)
    write(root, "Guide/guide.md", "---\nowner: ops\n---\n# Intro\n\nWelcome.\n\n## Install\n\nSteps follow.\n")
    graph = mdv.build(root, dialect="obsidian")
    out = str(tmp_path / "out")
    exported = mdv.export(graph, out)
    # Sections and chunks carry no file of their own: only the note is written.
    assert exported.files_written == 1 and os.listdir(os.path.join(out, "Guide")) == ["guide.md"]
    # The export writes no declaration; with the source's one the same structure comes back.
    write(out, ".tessel/vault.yaml", STRUCTURE_DECLARATION)
    again = mdv.build(out, dialect="obsidian")
    derived = "MATCH (n) WHERE n:Section OR n:Chunk RETURN n.id AS id, n.text AS t, n.note_id AS note ORDER BY id"
    assert rows(again, derived) == rows(graph, derived) and len(rows(graph, derived)) >= 4


def test_obsidian_installs_declared_indexes_ontology_skills_and_recipes(tmp_path):
    root = str(tmp_path / "installs")
    write(root, "people/ann.md", "---\ntype: P\nname: Ann\ncity: Oslo\n---\nAnn writes about rivers.\n")
    write(root, "people/bo.md", "---\ntype: P\n---\nBo.\n")
    write(root, ".tessel/vault.yaml",
          "tessel_vault: 1\nbody: content\n"
          "indexes: {P: [name, {range: age}, {composite: [name, city]}], Ghost: [a, b]}\n"
          "text_indexes: {P: [content]}\n"
          "ontology: {classes: {P: {required_properties: [name], enforcement: warn}}}\n"
          "embed: {Ghost: text}\n")
    write(root, ".tessel/skills/intro.md", "---\nname: intro\ndescription: How to start\n---\nRead the notes.\n")
    write(root, ".tessel/skills/intro2.md", "---\nname: intro\ndescription: Second\n---\nLater.\n")
    write(root, ".tessel/skills/broken.md", "---\nname: [unclosed\n---\n")
    write(root, ".tessel/skills/notes.txt", "not a skill")
    outside = write(str(tmp_path), "outside/secret.md", "---\nname: leaked\ndescription: x\n---\n")
    os.symlink(outside, os.path.join(root, ".tessel/skills/zz-link.md"))
    write(root, ".tessel/recipes/a.md", "---\nrecipe: grp\nname: a\ndescription: A\n---\n```cypher\nMATCH (n) RETURN n\n```\n")
    write(root, ".tessel/recipes/b.md", "---\nrecipe: grp\nname: b\ndescription: B\nrecipe_description: Group\n---\n"
          "```cypher\nMATCH (n) RETURN count(n)\n```\n")
    write(root, ".tessel/recipes/c.md", "---\nrecipe: grp\nname: c\ndescription: C\n---\n```cypher\nCREATE (n)\n```\n")
    graph, report = built(root, dialect="obsidian")
    counts = report.counts
    assert (counts["indexes_declared"], counts["text_indexes_built"]) == (3, 1)
    assert (counts["skills_imported"], counts["recipes_imported"]) == (2, 2)
    assert counts["embed_targets"] == [("Ghost", "text")]
    assert report.errors == []
    warnings = report.warnings
    assert "`vault.yaml` declares indexes on `Ghost`, but no note carries that label" in warnings
    assert "`vault.yaml` index `P.age` (range) indexed no value \u2014 no note of label `P` carries that property yet" \
        in warnings
    assert "`vault.yaml` declares `embed: Ghost.text`, but no note carries the label `Ghost`" in warnings
    assert any(w.startswith("`vault.yaml` ontology: ") and "required_properties" in w for w in warnings)
    assert any(w.startswith("`.tessel/skills/broken.md` was skipped: ") for w in warnings)
    assert "`.tessel/skills/zz-link.md` was skipped: the file links outside the vault" in warnings
    assert any(w.startswith("`.tessel/recipes/c.md` was skipped: ") and "read-only" in w for w in warnings)
    assert graph.get_skill("intro")["description"] == "Second"  # the later file replaces the earlier
    assert graph.get_recipe("grp", "a")["recipe_description"] == "Group"
    assert [s["name"] for s in graph.list_skills()] == ["intro"]

    # An ontology the notes break at error level is a report error, and not installed.
    write(root, ".tessel/vault.yaml",
          "tessel_vault: 1\nontology: {classes: {P: {required_properties: [name], enforcement: error}}}\n")
    graph, report = built(root, dialect="obsidian")
    assert len(report.errors) == 1 and report.errors[0].startswith("`vault.yaml` ontology was not installed: ")
    # Under "mdv" nothing of the declaration or the skill and recipe folders is installed.
    graph, report = built(root, dialect="mdv", require_frontmatter=False)
    assert report.counts["skills_imported"] == 0 and report.counts["recipes_imported"] == 0


def test_inline_tags_belong_to_the_innermost_derived_node(tmp_path):
    root = str(tmp_path / "tagged")
    write(root, ".tessel/vault.yaml", "tessel_vault: 1\ntag_labels: {intent/*: {label: Intent, edge: HAS_INTENT}}\n"
          "structure: {sections: {}, chunks: {}}\n")
    write(root, "a.md", "---\ntags: [intent/Buy]\n---\nTop #intent/buy\n\n# Plan\n\nText #topic #intent/Buy #topic\n")
    graph, report = built(root, dialect="obsidian")
    assert report.errors == []
    assert rows(graph, "MATCH (i:Intent) RETURN i.id AS id, i.title AS t") == [{"id": "buy", "t": "Buy"}]
    edges = sorted((r["a"], r["b"]) for r in rows(
        graph, "MATCH (a)-[:HAS_INTENT]->(b) RETURN a.concept_id AS a, b.id AS b"))
    # The chunk under the heading is the innermost node around the second tag.
    assert edges == [("a", "buy"), ("a#Plan~chunk1", "buy"), ("a~chunk1", "buy")]
    [chunk] = rows(graph, "MATCH (c:Chunk {concept_id: 'a#Plan~chunk1'}) RETURN c.tags AS tags")
    assert chunk["tags"] == ["topic", "intent/Buy"]


def test_vault_functions_take_their_options_by_keyword_with_the_documented_defaults(obsidian_vault):
    as_obsidian = str(mdv.validate(obsidian_vault, dialect="obsidian"))
    as_mdv = str(mdv.validate(obsidian_vault, dialect="mdv"))
    assert as_obsidian != as_mdv
    assert str(mdv.validate(obsidian_vault)) == as_obsidian  # validate reads as obsidian by default
    assert str(mdv.validate(obsidian_vault, dialect="OBSIDIAN")) == as_obsidian
    assert str(mdv.validate(obsidian_vault, dialect="markdown")) == as_mdv  # an unknown name reads as mdv
    assert snapshot(mdv.build(obsidian_vault)) == snapshot(mdv.build(obsidian_vault, dialect="mdv"))
    assert snapshot(mdv.build(obsidian_vault, dialect="Obsidian")) != snapshot(mdv.build(obsidian_vault))
    assert mdv.fingerprint(obsidian_vault) == mdv.fingerprint(obsidian_vault, dialect="nonsense")
    assert mdv.fingerprint(obsidian_vault, skip_dirs=[]) == mdv.fingerprint(obsidian_vault, skip_dirs=None)

    refused = [
        lambda: mdv.build(obsidian_vault, "mdv"),  # options are keyword-only
        lambda: mdv.validate(obsidian_vault, "obsidian", True),
        lambda: mdv.export(tessel.KnowledgeGraph(), obsidian_vault, True),
        lambda: mdv.build(obsidian_vault, skip_dirs="node_modules"),  # a str is not a list of names
        lambda: mdv.build(obsidian_vault, respect_skip=None),
        lambda: mdv.validate(obsidian_vault, strict=None),
        lambda: mdv.open(obsidian_vault, cache=5),
        lambda: mdv.export("not a graph", obsidian_vault),
    ]
    for call in refused:
        with pytest.raises(TypeError):
            call()
    assert mdv.build.__text_signature__ == (
        "(path, *, dialect=None, require_frontmatter=None, respect_skip=True, skip_dirs=None, with_body=None)"
    )
    assert mdv.export.__text_signature__ == "(graph, path, *, force=False, source_root=None, edge_tables=None)"


def test_source_gives_a_note_without_its_front_matter(tmp_path):
    root = str(tmp_path / "v")
    note = write(root, "n.md", "---\ntitle: [unclosed\n---\r\nHello\r\nworld\n")
    assert mdv.source(note) == "Hello\nworld"  # broken YAML still has a source
    assert mdv.source(write(root, "plain.md", "no fence\n")) == "no fence\n"  # no front matter: the text as it is
    missing = str(tmp_path / "gone.md")
    with pytest.raises(RuntimeError, match="^reading " + missing + ": "):
        mdv.source(missing)


def test_reports_are_frozen_and_read_fresh(tmp_path, obsidian_vault):
    report = mdv.validate(obsidian_vault, strict=True)  # one dangling link warns
    assert isinstance(report, mdv.VaultReport)
    assert (report.ok, len(report.errors), len(report.warnings)) == (False, 0, 1)
    assert repr(report) == "<VaultReport ok=False errors=0 warnings=1>"
    assert mdv.validate(obsidian_vault).ok
    first = report.counts
    first["extra"] = 1
    first["nodes_by_label"]["Person"] = 99
    assert "extra" not in report.counts and report.counts["nodes_by_label"]["Person"] == 2
    assert report.counts["embed_targets"] == []
    empty = str(tmp_path / "empty")
    os.makedirs(empty)
    assert mdv.validate(empty).counts["nodes_by_label"] == {}
    assert type(report).ok.__doc__ == "Whether the vault passed \u2014 no errors, and no warnings under `strict`."

    graph = tessel.KnowledgeGraph()
    graph.cypher("CREATE (:Note {id: 'n', title: 'N'})-[:CITES]->(:Note {id: 'm', title: 'M'})")
    exported = mdv.export(graph, str(tmp_path / "out"), edge_tables={"MISSING": "Table"})
    assert isinstance(exported, mdv.ExportReport)
    assert exported.warnings != [] and exported.ok  # warnings do not count against an export
    assert repr(exported) == (
        f"<ExportReport written={exported.files_written} unchanged=0 deleted=0 refused=0>"
    )
    assert type(exported).files_unchanged.__doc__ == (
        "Files already byte-identical to what the export would write, so left alone."
    )
    for obj, name in ((report, "ok"), (report, "strict"), (exported, "files_written")):
        with pytest.raises(AttributeError):
            setattr(obj, name, 1)


def test_open_and_rebuild_embed_the_declared_targets_with_the_given_embedder(tmp_path):
    class Model:
        dimension = 2

        def __init__(self):
            self.calls = []

        def embed(self, texts):
            self.calls.append(list(texts))
            return [[float(len(t)), 1.0] for t in texts]

    root = str(tmp_path / "v")
    write(root, "Person/Ann.md", "---\nid: ann\n---\nAnn.\n")
    write(root, "Person/Bo.md", "---\nid: bo\n---\nBo.\n")
    write(root, ".tessel/vault.yaml", "tessel_vault: 1\nembed: {Person: title}\n")
    plain = mdv.open(root, dialect="obsidian", cache=False)
    with pytest.raises(Exception, match="No node embedding store"):
        plain.embeddings("Person", "title")  # no embedder, no vectors

    model = Model()
    with pytest.raises(AttributeError):
        mdv.open(root, dialect="obsidian", cache=False, embedder=object())  # read before any file
    graph = mdv.open(root, dialect="obsidian", cache=False, embedder=model)
    assert sorted(model.calls[0]) == ["Ann", "Bo"] and len(graph.embeddings("Person", "title")) == 2
    assert mdv.rebuild_if_changed(graph) is None

    write(root, "Person/Cy.md", "---\nid: cy\n---\nCy.\n")
    fresh = mdv.rebuild_if_changed(graph)  # the graph's own embedder; the old vectors are carried
    assert model.calls[1:] == [["Cy"]] and len(fresh.embeddings("Person", "title")) == 3
    assert len(graph.embeddings("Person", "title")) == 2  # the graph passed in is not changed


def test_a_vault_without_notes_runs_no_phase(tmp_path):
    # No note: no phase runs, so declared types report nothing unmatched; only the installs speak.
    root = str(tmp_path / "empty")
    write(root, "readme.txt", "not a note\n")
    write(root, ".tessel/vault.yaml", "tessel_vault: 1\ntypes:\n  Person: {age: int}\n")
    graph, report = built(root, dialect="obsidian")
    assert report.warnings == [] and report.errors == []
    assert report.counts["files_scanned"] == 0 and report.counts["nodes_by_label"] == {}
    assert rows(graph, "MATCH (n) RETURN count(n) AS c") == [{"c": 0}]
