"""RDF 1.2 syntax (triple terms, reifiers, annotations, directional language
tags) read the same way as a second, independent reader: each document is
accepted by both or refused by both. Runs when pyoxigraph is installed."""

import pytest

import tessel

ox = pytest.importorskip("pyoxigraph")

P = "@prefix ex: <http://example.org/> .\n"
TURTLE = [
    "ex:a ex:p <<( ex:s ex:p ex:o )>> .",
    "<<( ex:s ex:p ex:o )>> ex:p ex:o .",
    "<< ex:s ex:p ex:o >> ex:q ex:z .",
    "<< ex:s ex:p ex:o ~ ex:r >> ex:q ex:z .",
    "ex:a ex:b << ex:s ex:p ex:o >> .",
    "ex:s ex:p ex:o {| ex:q ex:z |} .",
    "ex:s ex:p ex:o ~ ex:r {| ex:q ex:z |} .",
    "ex:s ex:p ex:o ~ ex:r ~ ex:t .",
    "ex:s ex:p ex:o {| |} .",
    'ex:a ex:p "x"@en--ltr , "y"@ar--rtl .',
    'ex:a ex:p "x"@en--up .',
    'ex:a ex:p <<( "x" ex:p ex:o )>> .',
    "ex:a ex:p <<( ex:s ex:p <<( ex:a ex:b ex:c )>> )>> .",
    "ex:a ex:p <<( _:b ex:p [] )>> .",
    "ex:a ex:p <<( ex:s ex:p ( 1 2 ) )>> .",
    'VERSION "1.2"\nex:a ex:p ex:b .',
    '@version "1.2" .\nex:a ex:p ex:b .',
    "ex:a ex:p << ex:s ex:p ex:o >> , << ex:s ex:q ex:o ~ _:r >> .",
]
NTRIPLES = [
    "<http://a> <http://p> <<( <http://s> <http://p> <http://o> )>> .",
    "<<( <http://s> <http://p> <http://o> )>> <http://p> <http://o> .",
    "<http://a> <http://p> << <http://s> <http://p> <http://o> >> .",
    '<http://a> <http://p> "x"@en--ltr .',
    '<http://a> <http://p> "x"@en--LTR .',
    "<http://a> <http://p> <<( _:b <http://p> \"v\" )>> .",
]


def accepted_by_peer(text, fmt):
    try:
        list(ox.parse(text, format=fmt))
        return True
    except SyntaxError:
        return False


def accepted_by_us(path):
    try:
        tessel.load_rdf(str(path))
        return True
    except ValueError:
        return False


@pytest.mark.parametrize("body", TURTLE)
def test_turtle_agrees(tmp_path, body):
    path = tmp_path / "doc.ttl"
    path.write_text(P + body + "\n")
    assert accepted_by_us(path) == accepted_by_peer(P + body + "\n", ox.RdfFormat.TURTLE)


@pytest.mark.parametrize("line", NTRIPLES)
def test_ntriples_agrees(tmp_path, line):
    path = tmp_path / "doc.nt"
    path.write_text(line + "\n")
    assert accepted_by_us(path) == accepted_by_peer(line + "\n", ox.RdfFormat.N_TRIPLES)
