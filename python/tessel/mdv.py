"""Markdown vaults in and out.

``build`` turns a directory of markdown notes into a ``KnowledgeGraph``:
notes become nodes (label from ``type:`` or the dialect, id from the path or
``id:``), front matter their properties, links edges, tags ``Tag`` nodes,
folders ``Folder`` nodes and dangling link targets provisional ``Concept``
nodes. ``validate`` runs the same build and keeps only its report;
``fingerprint`` summarises what a build would read from file metadata alone.
``export`` writes a graph back out as a vault, and a repeated export into the
same directory replaces or removes only files an earlier export wrote.

Dialects: ``"mdv"`` (front matter required, markdown links), ``"loose"``
(the same, with wiki links) and ``"obsidian"`` (wiki links, ``id:`` and
folders as labels, typed values, aliases, folder notes).
"""

import os as _os

from . import tessel as _native

_vault = _native._tessel_mdv

__all__ = ["build", "open", "validate", "fingerprint", "rebuild_if_changed", "export", "VaultReport", "ExportReport"]


class VaultReport:
    """What a vault build or check saw. ``ok``: no errors (and, when the
    check was strict, no warnings)."""

    __slots__ = ("_counts", "_errors", "_warnings", "_text", "_strict")
    __module__ = "tessel.mdv"

    def __init__(self, report, strict=False):
        object.__setattr__(self, "_counts", report["counts"])
        object.__setattr__(self, "_errors", list(report["errors"]))
        object.__setattr__(self, "_warnings", list(report["warnings"]))
        object.__setattr__(self, "_text", report["text"])
        object.__setattr__(self, "_strict", bool(strict))

    def __setattr__(self, name, value):
        raise AttributeError("VaultReport is read-only")

    @property
    def ok(self):
        return not self._errors and (not self._strict or not self._warnings)

    @property
    def counts(self):
        return dict(self._counts)

    @property
    def errors(self):
        return list(self._errors)

    @property
    def warnings(self):
        return list(self._warnings)

    def __str__(self):
        return self._text

    def __repr__(self):
        return f"<VaultReport ok={self.ok} errors={len(self._errors)} warnings={len(self._warnings)}>"


class ExportReport:
    """What a vault export wrote, left unchanged, deleted and refused.
    ``ok``: nothing was refused."""

    __module__ = "tessel.mdv"
    _FIELDS = (
        "files_written",
        "files_unchanged",
        "files_deleted",
        "files_refused",
        "attachments_copied",
        "attachments_unresolved",
        "skills_written",
        "recipes_written",
        "edge_properties_dropped",
        "warnings",
        "refusals",
    )
    __slots__ = ("_report",)

    def __init__(self, report):
        object.__setattr__(self, "_report", report)

    def __setattr__(self, name, value):
        raise AttributeError("ExportReport is read-only")

    def __getattr__(self, name):
        if name in ExportReport._FIELDS:
            value = self._report[name]
            return list(value) if isinstance(value, list) else value
        raise AttributeError(name)

    @property
    def ok(self):
        return self._report["files_refused"] == 0

    def __str__(self):
        return self._report["text"]

    def __repr__(self):
        r = self._report
        return (
            f"<ExportReport ok={self.ok} written={r['files_written']} unchanged={r['files_unchanged']} "
            f"deleted={r['files_deleted']} refused={r['files_refused']}>"
        )


def _vault_args(path, dialect, require_frontmatter, respect_skip, skip_dirs, with_body):
    return (
        _os.fspath(path),
        dialect,
        require_frontmatter,
        bool(respect_skip),
        None if skip_dirs is None else list(skip_dirs),
        with_body,
    )


def build(
    path,
    *,
    dialect="mdv",
    require_frontmatter=None,
    respect_skip=True,
    skip_dirs=None,
    with_body=None,
    return_report=False,
):
    """Build the vault at ``path`` into a new KnowledgeGraph.

    With ``return_report=True`` the result is ``(graph, VaultReport)``. A
    missing root or one that is not a directory raises ValueError ("MDV
    bundle path does not exist: ..."); problems of single notes are entries
    of the report, not exceptions."""
    graph, report = _vault.build(*_vault_args(path, dialect, require_frontmatter, respect_skip, skip_dirs, with_body))
    return (graph, VaultReport(report)) if return_report else graph


def open(
    path,
    *,
    dialect=None,
    cache=True,
    require_frontmatter=None,
    respect_skip=True,
    skip_dirs=None,
    with_body=None,
    return_report=False,
):
    """Open the vault at ``path`` through its cached graph.

    ``cache=True`` keeps the graph in ``.tessel/graph.tqz`` inside the vault,
    a path keeps it there, ``False`` keeps none. The cached graph is loaded
    while the directory, dialect, options and library version it was built
    from are unchanged; otherwise the vault is built again and the cache
    rewritten. With ``return_report=True`` the result is ``(graph, report)``,
    the report None when the cache was loaded."""
    choice = cache if isinstance(cache, bool) or cache is None else _os.fspath(cache)
    args = _vault_args(path, dialect, require_frontmatter, respect_skip, skip_dirs, with_body)
    graph, report = _vault.open(*args, choice)
    if not return_report:
        return graph
    return graph, None if report is None else VaultReport(report)


def rebuild_if_changed(
    graph, *, dialect=None, require_frontmatter=None, respect_skip=True, skip_dirs=None, with_body=None,
    return_report=False,
):
    """None when the directory ``graph`` was built from has not moved since
    (by its fingerprint); otherwise a new graph built from it (with its
    report when ``return_report=True``)."""
    outcome = _vault.rebuild_if_changed(
        graph, dialect, require_frontmatter, bool(respect_skip), None if skip_dirs is None else list(skip_dirs),
        with_body)
    if outcome is None:
        return None
    fresh, report = outcome
    return (fresh, VaultReport(report)) if return_report else fresh


def validate(
    path,
    *,
    dialect="obsidian",
    strict=False,
    require_frontmatter=None,
    respect_skip=True,
    skip_dirs=None,
    with_body=None,
):
    """The report a build of ``path`` would give, the graph dropped. With
    ``strict`` a warning makes the report not ok too."""
    report = _vault.validate(*_vault_args(path, dialect, require_frontmatter, respect_skip, skip_dirs, with_body))
    return VaultReport(report, strict)


def fingerprint(path, *, dialect="mdv", require_frontmatter=None, respect_skip=True, skip_dirs=None, with_body=None):
    """A 64-bit number that moves when a file a build would read is added,
    removed, renamed, resized or touched."""
    return _vault.fingerprint(*_vault_args(path, dialect, require_frontmatter, respect_skip, skip_dirs, with_body))


def export(graph, path, *, force=False, source_root=None, edge_tables=None):
    """Write ``graph`` as a vault into ``path`` and return an ExportReport.

    Files the export manifest does not vouch for (not written by an export,
    or edited since) are refused unless ``force``. ``edge_tables`` maps a
    relationship type to the heading its edge table is written under."""
    root = None if source_root is None else _os.fspath(source_root)
    tables = None if edge_tables is None else dict(edge_tables)
    return ExportReport(_vault.export(graph, _os.fspath(path), root, bool(force), tables))
