"""The input schemas the framework's own tools advertise: each a draft
2020-12 schema of its argument record, titled, with a description per
field; the revisions request is one shared definition under "$defs"."""

import json
import subprocess
import sys
from pathlib import Path

import tessel

SERVER = str(Path(sys.executable).parent / "tessel-mcp-server")
DIALECT = "https://json-schema.org/draft/2020-12/schema"
INIT = {
    "jsonrpc": "2.0",
    "id": 1,
    "method": "initialize",
    "params": {"protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "t", "version": "1"}},
}


def listed_schemas(args):
    lines = [INIT, {"jsonrpc": "2.0", "method": "notifications/initialized"},
             {"jsonrpc": "2.0", "id": 2, "method": "tools/list"}]
    proc = subprocess.run([SERVER, *args], input="".join(json.dumps(l) + "\n" for l in lines),
                          capture_output=True, text=True, timeout=60)
    (listing,) = [a for a in map(json.loads, proc.stdout.splitlines()) if a.get("id") == 2]
    return {t["name"]: t["inputSchema"] for t in listing["result"]["tools"]}


def revs_definition(schema):
    definition = schema["$defs"]["RevsRequest"]
    count, listed = definition["anyOf"]
    assert count == {"type": "integer", "format": "uint", "minimum": 0, "description": count["description"]}
    assert count["description"].startswith("Last `n` **stable** release tags of the repo's dominant tag family,\n")
    assert listed == {"type": "array", "items": {"type": "string"},
                      "description": "Explicit git revspecs (tags, branches, or SHAs), used as given."}
    assert definition["description"].startswith("A revisions request carried by the activation tools.")
    return {"anyOf": [{"$ref": "#/$defs/RevsRequest"}, {"type": "null"}]}


def test_activation_tools_share_the_revisions_definition(tmp_path):
    root = tmp_path / "proj"
    root.mkdir()
    (root / "workspace_mcp.yaml").write_text("workspace:\n  kind: local\n  root: .\n")
    set_root_dir = listed_schemas(["--workspace", str(root)])["set_root_dir"]
    revs = revs_definition(set_root_dir)
    assert set_root_dir["$schema"] == DIALECT and set_root_dir["title"] == "SetRootDirArgs"
    assert set_root_dir["required"] == ["path"]
    props = set_root_dir["properties"]
    assert props["path"] == {"type": "string",
                             "description": "Absolute or relative path to bind as the new source root."}
    assert {k: v for k, v in props["revs"].items() if k != "description"} == revs
    assert props["revs"]["description"].startswith(
        "Optionally load multiple git revisions of the new root into one\ngraph. ")
    assert props["revs"]["description"].endswith("Requires the root\nto be a git repo. Omit for the default "
                                                 "single-revision (working\ntree) activation.")

    workspace = tmp_path / "repos"
    workspace.mkdir()
    repo_management = listed_schemas(["--workspace", str(workspace)])["repo_management"]
    revs = revs_definition(repo_management)
    assert repo_management["$schema"] == DIALECT and repo_management["title"] == "RepoManagementArgs"
    assert "required" not in repo_management
    props = repo_management["properties"]
    assert set(props) == {"name", "delete", "update", "force_rebuild", "revs", "_response"}
    assert {k: v for k, v in props["revs"].items() if k != "description"} == revs
    assert props["delete"]["default"] is False and props["name"]["type"] == ["string", "null"]


def test_skill_loader_schema(tmp_path):
    g = tessel.KnowledgeGraph()
    g.save(str(tmp_path / "g.tqz"))
    (tmp_path / "g_mcp.yaml").write_text("skills:\n  - name: ages\n    description: Ages.\n    body: b\n")
    skill = listed_schemas(["--graph", str(tmp_path / "g.tqz")])["skill"]
    assert skill == {
        "$schema": DIALECT,
        "title": "SkillArgs",
        "type": "object",
        "description": "Arguments to the framework's `skill(name)` loader.",
        "required": ["name"],
        "properties": {"name": {"type": "string", "description": (
            "Name of the skill to load, exactly as the pointer in a tool\ndescription spells it.")}},
    }
