"""The opening paragraph of KnowledgeGraph method docstrings, which help()
and the text signature machinery show first."""

import pytest

from tessel import KnowledgeGraph


@pytest.mark.parametrize("method, opening", [
    ("set_default_row_limit", "Set a default cap on the result rows every cypher() call retains."),
    ("get_default_row_limit", "Get the current default result-row cap, or None."),
    ("define_schema", "Define the expected schema for the graph."),
    ("clear_schema", "Clear the schema definition from the graph."),
    ("neighbors_schema", "Return connection topology for a node type (outgoing and incoming)."),
    ("properties", "Return property statistics for a node type."),
    ("set_instructions", "Set free-text instructions rendered verbatim at the top of describe()."),
    ("create_index", "Create an equality index on a node type's property and report what it serves."),
    ("drop_index", "Drop (remove) an index."),
    ("has_index", "Check if an in-memory equality index exists."),
    ("index_stats", "Get statistics about an index."),
    ("list_indexes", "List the in-memory equality indexes."),
    ("rebuild_indexes", "Rebuild the in-memory equality indexes."),
    ("create_range_index", "Create a range index (B-Tree) on a property for a specific node type."),
    ("drop_range_index", "Drop a range index."),
    ("create_composite_index", "Create a composite index on multiple properties for efficient multi-field queries."),
    ("drop_composite_index", "Drop a composite index."),
    ("has_composite_index", "Check if a composite index exists."),
    ("composite_index_stats", "Get statistics about a composite index."),
    ("list_composite_indexes", "List all composite indexes in the graph."),
    ("indexes", "Return a unified list of all indexes (single-property and composite)."),
    ("create_global_index", "Build a cross-type global index on `property`."),
    ("export", "Export the graph or current selection to files in the specified format."),
    ("export_string", "Export to a string instead of a file."),
    ("export_csv", "Export graph data to a CSV directory tree with a re-import blueprint."),
    ("export_rdf", "Export the graph to RDF 1.2 (N-Quads or TriG) that `load_rdf` reads back."),
    ("union", "Perform union of two selections - combines all nodes from both selections\n"
              "Returns a new KnowledgeGraph with the union of both selections"),
    ("intersection", "Perform intersection of two selections - keeps only nodes present in both\n"
                     "Returns a new KnowledgeGraph with only nodes that exist in both selections"),
    ("difference", "Perform difference of two selections - keeps nodes in self but not in other\n"
                   "Returns a new KnowledgeGraph with nodes from self that are not in other"),
    ("symmetric_difference", "Perform symmetric difference of two selections - keeps nodes in either but not both\n"
                             "Returns a new KnowledgeGraph with nodes that are in exactly one of the selections"),
])
def test_docstring_opening(method, opening):
    assert getattr(KnowledgeGraph, method).__doc__.split("\n\n")[0] == opening


def test_shape_docstring_and_chaining_sentences():
    assert KnowledgeGraph.shape.__doc__.startswith("Total counts of nodes and edges in the graph, pandas-style.\n\n")
    for method in ("define_schema", "clear_schema"):
        assert getattr(KnowledgeGraph, method).__doc__.endswith(
            "This same graph (not a copy), so the call can be chained.")
    assert KnowledgeGraph.set_instructions.__doc__.endswith(
        "Returns this same graph (not a copy), so the call can be chained.")
    assert KnowledgeGraph.export_string.__doc__.count("graphml, gexf, d3, json, sqlite") == 1
