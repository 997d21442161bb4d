"""BM25 text search beside bm25s and tantivy, same corpus, same machine, same run.

    python bench/text_search.py                          # 100,000 documents, 1,000 queries
    python bench/text_search.py --documents 20000 --queries 200
    python bench/text_search.py --size large             # 1,000,000 short documents (10 words), 300 queries

Synthetic documents of words drawn with Zipf frequencies. Prints the index
build time of each (bm25s: tokenising and indexing; tessel:
`build_text_index`, the graph already holding the documents), the median
time of a top-10 query made one per call (tessel: a Cypher
`ORDER BY text_bm25(...) DESC LIMIT 10`; bm25s: tokenising the query and
`retrieve`; tantivy: parsing the query, searching and reading the ten ids),
and how many queries have the same top ten as tessel's (equal scores may
come in either order). tessel's first query after the build and its first
after a change of 100 documents are timed apart, and so is the first after a
one-document write (the median of seven). bm25s and tantivy come from
bench/install-peers. Never part of `make test`.
"""

from __future__ import annotations

import argparse
import pathlib
import statistics
import sys
import time

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "build" / "bench-peers"))

import tessel  # noqa: E402

QUERY = "MATCH (d:Doc) RETURN d.id AS id, text_bm25(d, 'body', $q) AS s ORDER BY s DESC LIMIT 10"


def corpus(rng, documents, vocabulary, words_per_document):
    words = np.array([f"w{i}x" for i in range(vocabulary)])
    ranks = np.minimum(rng.zipf(1.2, size=documents * words_per_document * 2), vocabulary) - 1
    lengths = rng.integers(words_per_document // 2, words_per_document * 3 // 2, size=documents)
    bodies, at = [], 0
    for n in lengths:
        bodies.append(" ".join(words[ranks[at:at + n]]))
        at += n
    return words, bodies


def same_top(ours, theirs, their_scores):
    """The two top tens agree, up to the order of equal scores."""
    if len(ours) != len(theirs):
        return False
    if set(ours) == set(theirs):
        return True
    # Equal scores at the cut may pick different documents.
    cut = min(their_scores)
    return all(o in theirs or abs(s - cut) <= 1e-6 * abs(cut) for o, s in ours.items())


SIZES = {"small": (100_000, 40, 1000), "large": (1_000_000, 10, 300)}


def tantivy_run(bodies, queries, ours_tops):
    """Build time, per-query times and agreements of tantivy, or None."""
    try:
        import tantivy
    except ImportError:
        return None
    t = time.perf_counter()
    builder = tantivy.SchemaBuilder()
    builder.add_integer_field("id", stored=True)
    builder.add_text_field("body", stored=False)
    index = tantivy.Index(builder.build())
    writer = index.writer(heap_size=1 << 30, num_threads=1)
    for i, body in enumerate(bodies):
        writer.add_document(tantivy.Document(id=i, body=body))
    writer.commit()
    writer.wait_merging_threads()
    index.reload()
    build = time.perf_counter() - t
    searcher = index.searcher()
    times, agree = [], 0
    for q, ours in zip(queries, ours_tops):
        t = time.perf_counter()
        found = searcher.search(index.parse_query(q, ["body"]), 10).hits
        theirs = {searcher.doc(address)["id"][0]: score for score, address in found}
        times.append(time.perf_counter() - t)
        agree += same_top(ours, theirs, list(theirs.values()) or [0.0])
    return build, times, agree


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--size", choices=sorted(SIZES), default="small",
                    help="small: 100,000 documents of 40 words; large: 1,000,000 of 10")
    ap.add_argument("--documents", type=int)
    ap.add_argument("--vocabulary", type=int, default=50_000)
    ap.add_argument("--words", type=int, help="mean words per document")
    ap.add_argument("--queries", type=int)
    ap.add_argument("--skip-bm25s", action="store_true", help="leave bm25s out (its 1M-document build is slow)")
    args = ap.parse_args()
    documents, words_per_document, query_count = SIZES[args.size]
    args.documents = args.documents or documents
    args.words = args.words or words_per_document
    args.queries = args.queries or query_count
    rng = np.random.default_rng(3)
    words, bodies = corpus(rng, args.documents, args.vocabulary, args.words)
    # Queries of one to three distinct words, common and rare alike.
    picks = [rng.choice(min(args.vocabulary, 5000), size=rng.integers(1, 4), replace=False) for _ in range(args.queries)]
    queries = [" ".join(words[p]) for p in picks]

    g = tessel.KnowledgeGraph()
    g.cypher("UNWIND range(0, size($b) - 1) AS i CREATE (:Doc {id: i, body: $b[i]})", params={"b": bodies})
    t = time.perf_counter()
    g.build_text_index("Doc", "body")
    ours_build = time.perf_counter() - t
    ours_times, ours_tops = [], []
    for q in queries:
        t = time.perf_counter()
        rows = g.cypher(QUERY, params={"q": q}).to_list()
        ours_times.append(time.perf_counter() - t)
        ours_tops.append({r["id"]: r["s"] for r in rows if r["s"] > 0})
    ours_q = statistics.median(ours_times)
    print(f"tessel: build {ours_build:.2f} s, top-10 query median {ours_q * 1e3:.3f} ms, "
          f"p90 {sorted(ours_times)[len(ours_times) * 9 // 10] * 1e3:.3f} ms, first call {ours_times[0] * 1e3:.3f} ms")
    changed = rng.choice(args.documents, size=min(100, args.documents), replace=False).tolist()
    g.cypher("UNWIND $ids AS i MATCH (d:Doc {id: i}) SET d.body = d.body + ' ' + $w",
             params={"ids": changed, "w": str(words[1])})
    t = time.perf_counter()
    g.cypher(QUERY, params={"q": queries[0]}).to_list()
    print(f"tessel: first query after changing {len(changed)} documents {(time.perf_counter() - t) * 1e3:.3f} ms "
          f"(the index catches up)")
    g.cypher("UNWIND $ids AS i MATCH (d:Doc {id: i}) SET d.body = $b[i]", params={"ids": changed, "b": bodies})
    g.cypher(QUERY, params={"q": queries[0]}).to_list()
    # One document written, then one query: the catch-up folds that one in.
    one = []
    for i in changed[:7]:
        g.cypher("MATCH (d:Doc {id: $i}) SET d.body = d.body + ' ' + $w", params={"i": i, "w": str(words[2])})
        t = time.perf_counter()
        g.cypher(QUERY, params={"q": queries[0]}).to_list()
        one.append(time.perf_counter() - t)
    print(f"tessel: first query after a one-document write, median of {len(one)} "
          f"{statistics.median(one) * 1e3:.3f} ms")
    g.cypher("UNWIND $ids AS i MATCH (d:Doc {id: i}) SET d.body = $b[i]", params={"ids": changed, "b": bodies})
    g.cypher(QUERY, params={"q": queries[0]}).to_list()

    peer = tantivy_run(bodies, queries, ours_tops)
    if peer is None:
        print("tantivy: unavailable (bench/install-peers)")
    else:
        tv_build, tv_times, tv_agree = peer
        tv_q = statistics.median(tv_times)
        print(f"tantivy: build {tv_build:.2f} s, top-10 query median {tv_q * 1e3:.3f} ms; query ratio "
              f"{ours_q / tv_q:.3g}, same top ten in {tv_agree} of {len(queries)} queries")

    try:
        if args.skip_bm25s:
            raise ImportError
        import bm25s
    except ImportError:
        print("bm25s: unavailable (bench/install-peers) or left out")
        return
    t = time.perf_counter()
    peer = bm25s.BM25(k1=1.2, b=0.75, method="lucene")
    peer.index(bm25s.tokenize(bodies, stopwords=None, show_progress=False), show_progress=False)
    theirs_build = time.perf_counter() - t
    theirs_times, agree = [], 0
    for q, ours in zip(queries, ours_tops):
        t = time.perf_counter()
        docs, found = peer.retrieve(bm25s.tokenize([q], stopwords=None, show_progress=False), k=10,
                                    show_progress=False, n_threads=1)
        theirs_times.append(time.perf_counter() - t)
        theirs = {int(d): float(s) * 2.2 for d, s in zip(docs[0], found[0]) if s > 0}
        agree += same_top(ours, theirs, list(theirs.values()) or [0.0])
    theirs_q = statistics.median(theirs_times)
    print(f"bm25s:  build {theirs_build:.2f} s, top-10 query median {theirs_q * 1e3:.3f} ms")
    print(f"build ratio {ours_build / theirs_build:.2f} (target <= 2), query ratio {ours_q / theirs_q:.3g} "
          f"(target <= 2), same top ten in {agree} of {len(queries)} queries")


if __name__ == "__main__":
    main()
