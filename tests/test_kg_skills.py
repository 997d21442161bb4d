"""Skills carried by the graph: set, read, list, delete, and their markdown
files exported and imported; exports never trust names read from the graph."""

import os

import pytest

import tessel
from tessel import KnowledgeGraph

BAD_DELIVERY = "Invalid argument 'delivery': expected 'eager' or 'lazy', found Lazy"
PATH_SAFE = "Invalid argument 'name': expected a single path-safe token (no whitespace, '/', '\\' or ':'), found "


def test_set_get_list_delete():
    g = KnowledgeGraph()
    assert g.list_skills() == []
    first = g.set_skill("intro", "How to start")
    assert first == {
        "name": "intro",
        "description": "How to start",
        "body": "",
        "references_tools": [],
        "delivery": "lazy",
        "created": True,
    }
    assert g.set_skill("intro", "How to start")["created"] is False
    g.set_skill("alpha", "First", body="# A", references_tools=("cypher", "search"), delivery="eager")
    assert g.get_skill("alpha")["body"] == "# A"
    assert [s["name"] for s in g.list_skills()] == ["alpha", "intro"]
    assert all("body" not in s for s in g.list_skills())
    with pytest.raises(tessel.NodeNotFoundError, match=r'^Node not found: TesselSkill with id "nope"$'):
        g.get_skill("nope")
    assert g.delete_skill("alpha") is True and g.delete_skill("alpha") is False
    assert [s["name"] for s in g.list_skills()] == ["intro"]


@pytest.mark.parametrize(
    "kwargs, error, text",
    [
        ({"delivery": "Lazy"}, tessel.ArgumentError, BAD_DELIVERY),
        ({"name": "a/b"}, tessel.ArgumentError, PATH_SAFE + "a/b"),
        ({"name": "my skill"}, tessel.ArgumentError, PATH_SAFE + "my skill"),
        ({"name": ".."}, tessel.ArgumentError, PATH_SAFE + ".."),
        ({"name": " "}, tessel.ArgumentError, "Invalid argument 'name': expected a non-empty skill name, found empty"),
        ({"description": "  "}, tessel.ArgumentError, "Invalid argument 'description': expected a non-empty"),
        ({"body": "a" * 16385}, tessel.ArgumentError, "Invalid argument 'body': expected at most 16384 bytes, found 16385 bytes"),
        ({"references_tools": "abc"}, TypeError, None),
        ({"body": None}, TypeError, None),
    ],
)
def test_refused_skills_write_nothing(kwargs, error, text):
    g = KnowledgeGraph()
    args = {"name": "s", "description": "d", **kwargs}
    with pytest.raises(error) as caught:
        g.set_skill(**args)
    if text is not None:
        assert str(caught.value).startswith(text)
    assert g.list_skills() == []
    assert g.set_skill("über", "d", body="a" * 16384)["created"] is True


def test_export_then_import_reproduces_the_skills(tmp_path):
    g = KnowledgeGraph()
    g.set_skill("plain", "Plain")
    g.set_skill("rich", 'Says "hi"\nand more ', body="# Title\n\nText", references_tools=["t1"], delivery="eager")
    out = tmp_path / "skills"
    assert g.export_skills(str(out)) == ["plain", "rich"]
    text = (out / "plain.md").read_text()
    assert text == '---\nname: "plain"\ndescription: "Plain"\nreferences_tools:\ndelivery: "lazy"\n---\n\n'
    (out / "notes.txt").write_text("ignored")
    h = KnowledgeGraph()
    assert h.import_skills(str(out)) == ["plain", "rich"]
    assert h.get_skill("rich") == g.get_skill("rich")
    assert h.import_skills(str(out / "plain.md")) == ["plain"]
    assert KnowledgeGraph().export_skills(str(tmp_path / "empty")) == [] and (tmp_path / "empty").is_dir()


def test_import_refusals(tmp_path):
    g = KnowledgeGraph()
    with pytest.raises(tessel.FileError, match="File not found"):
        g.import_skills(str(tmp_path / "missing"))
    (tmp_path / "bad.md").write_text("---\nname: x\ndescription: d\ndelivery: Lazy\n---\nbody")
    with pytest.raises(tessel.FileFormatError, match=r"bad\.md\): Invalid argument 'delivery'"):
        g.import_skills(str(tmp_path))
    (tmp_path / "bad.md").write_text("just text")
    with pytest.raises(tessel.FileFormatError, match="non-empty skill name"):
        g.import_skills(str(tmp_path / "bad.md"))
    # A good file sorted before a bad one is not stored either.
    (tmp_path / "a.md").write_text("---\nname: a\ndescription: d\n---\nbody")
    (tmp_path / "bad.md").write_text("---\nname: b\ndescription: d\n---\n" + "x" * 16385)
    with pytest.raises(tessel.FileFormatError, match=r"bad\.md\): .*at most 16384 bytes"):
        g.import_skills(str(tmp_path))
    assert g.list_skills() == []


def test_export_refuses_unsafe_names_from_graph_data_before_writing(tmp_path):
    g = KnowledgeGraph()
    g.set_skill("good", "Good")
    g.cypher("CREATE (:TesselSkill {name: '../escape', description: 'written by a query'})")
    out = tmp_path / "out"
    with pytest.raises(tessel.ArgumentError, match="path-safe token"):
        g.export_skills(str(out))
    assert not (tmp_path / "escape.md").exists()
    assert not out.exists() or list(out.iterdir()) == []


def test_export_does_not_write_through_a_planted_link(tmp_path):
    g = KnowledgeGraph()
    g.set_skill("good", "Good")
    out = tmp_path / "out"
    out.mkdir()
    target = tmp_path / "victim.txt"
    target.write_text("keep me")
    os.symlink(target, out / "good.md")
    with pytest.raises(tessel.FileIoError):
        g.export_skills(str(out))
    assert target.read_text() == "keep me"
