"""Markdown vaults in and out.

``build`` turns a directory of markdown notes into a ``KnowledgeGraph``:
notes become nodes (label from ``type:`` or the dialect, id from the path or
``id:``), front matter their properties, links edges, tags ``Tag`` nodes,
folders ``Folder`` nodes and dangling link targets provisional ``Concept``
nodes. ``open`` does the same through a cached graph that is rebuilt only
when the directory changed, and ``rebuild_if_changed`` refreshes a graph
built from a vault. ``validate`` runs the same build and returns only its
``VaultReport``; ``fingerprint`` summarises what a build would read from file
metadata alone; ``source`` gives one note's text without its front matter.
``export`` writes a graph back out as a vault and returns an
``ExportReport``; a repeated export into the same directory replaces or
removes only files an earlier export wrote.

Dialects: ``"mdv"`` (front matter required, markdown links), ``"loose"``
(the same, with wiki links) and ``"obsidian"`` (wiki links, ``id:`` and
folders as labels, typed values, aliases, folder notes). A name is matched
without regard to case; any other name reads as ``"mdv"``.

Everything here is the native submodule ``tessel._tessel_mdv``.
"""

from .tessel import _tessel_mdv as _vault

build = _vault.build
open = _vault.open  # noqa: A001 - the vault function's own name
validate = _vault.validate
source = _vault.source
fingerprint = _vault.fingerprint
rebuild_if_changed = _vault.rebuild_if_changed
export = _vault.export
VaultReport = _vault.VaultReport
ExportReport = _vault.ExportReport

__all__ = list(_vault.__all__)
