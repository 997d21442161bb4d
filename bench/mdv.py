"""Markdown vaults and the self-description, side by side in one run:

- `mdv.build` of a generated vault of N notes (front matter, headings,
  paragraphs with links to other notes, code blocks, tags, folders) against
  the same notes read with python-frontmatter, parsed with markdown-it-py and
  put into a networkx graph (notes, tags and folders as nodes; links, tags
  and folder membership as edges) (target: at least 5x faster);
- `mdv.open` of the unchanged vault, which loads the cached graph, against
  a build (target: under 10% of a build);
- `describe()` of a graph of 5,000 node types (target: under 200 ms).

    python bench/mdv.py                 # 20,000 notes
    python bench/mdv.py --notes 2000    # a quick run

The peers come from bench/install-peers (python-frontmatter, markdown-it-py,
networkx); a peer that cannot be imported is reported as unavailable. Never
part of `make test`. Results: bench/results/mdv.md.
"""

from __future__ import annotations

import argparse
import os
import pathlib
import random
import shutil
import statistics
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "build" / "bench-peers"))

import tessel  # noqa: E402
import tessel.mdv as mdv  # noqa: E402

FOLDERS = 200
TAGS = 50
KINDS = ["Person", "Place", "Book", "Event", "Idea"]
WORDS = ("stone river granite basalt fault ridge valley glacier quartz shale delta canyon "
         "mesa butte fjord moraine").split()


def note_path(i):
    return f"f{i % FOLDERS:03d}/n{i:05d}.md"


def write_vault(root, notes, seed=7):
    """Notes spread over FOLDERS folders; each links to six others by a
    relative path, carries two tags and a few typed front-matter values."""
    rng = random.Random(seed)
    for f in range(FOLDERS):
        os.makedirs(os.path.join(root, f"f{f:03d}"), exist_ok=True)
    for i in range(notes):
        targets = [rng.randrange(notes) for _ in range(6)]
        links = [f"[see {t}](../{note_path(t)})" for t in targets]
        tags = sorted({f"tag{rng.randrange(TAGS)}" for _ in range(2)})
        prose = [" ".join(rng.choice(WORDS) for _ in range(40)) for _ in range(3)]
        text = (
            f"---\ntitle: Note {i}\ntype: {KINDS[i % len(KINDS)]}\ntags: [{', '.join(tags)}]\n"
            f"score: {rng.random():.6f}\nrank: {i}\n---\n"
            f"# Note {i}\n\n{prose[0]} {links[0]} and {links[1]}.\n\n"
            f"## Details\n\n- {links[2]}\n- {links[3]}\n- {prose[1]}\n\n"
            f"```python\nprint('[not a link](x.md)')\n```\n\n"
            f"## More\n\n{prose[2]} {links[4]}, {links[5]}.\n"
        )
        with open(os.path.join(root, note_path(i)), "w", encoding="utf-8") as out:
            out.write(text)


def peer_build(root):
    """The notes, tags, folders and links as a networkx graph, read the way a
    Python user would without tessel."""
    import frontmatter
    import networkx as nx
    from markdown_it import MarkdownIt

    md = MarkdownIt("commonmark")
    g = nx.MultiDiGraph()
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = sorted(d for d in dirnames if not d.startswith("."))
        rel_dir = os.path.relpath(dirpath, root)
        for name in sorted(filenames):
            if not name.endswith(".md"):
                continue
            rel = os.path.normpath(os.path.join(rel_dir, name))
            note_id = rel[:-3]
            post = frontmatter.load(os.path.join(dirpath, name))
            props = dict(post.metadata)
            tokens = md.parse(post.content)
            for k, tok in enumerate(tokens):
                if tok.type == "heading_open" and tok.tag == "h1" and "title" not in props:
                    props["title"] = tokens[k + 1].content
            g.add_node(note_id, **props)
            for tag in props.get("tags") or []:
                g.add_edge(note_id, "#" + str(tag), key="TAGGED")
            if rel_dir != ".":
                g.add_edge("/" + rel_dir, note_id, key="CONTAINS")
            for tok in tokens:
                for child in tok.children or ():
                    if child.type != "link_open":
                        continue
                    href = child.attrs.get("href", "")
                    if "://" in href or not href.endswith(".md"):
                        continue
                    target = os.path.normpath(os.path.join(rel_dir, href))[:-3]
                    g.add_edge(note_id, target, key="LINKS_TO")
    links = sum(1 for edge in g.edges(keys=True) if edge[2] == "LINKS_TO")
    return g, links


def timed(fn):
    start = time.perf_counter()
    out = fn()
    return time.perf_counter() - start, out


def best_of(runs, fn):
    times, out = [], None
    for _ in range(runs):
        t, out = timed(fn)
        times.append(t)
    return min(times), statistics.median(times), out


def typed_graph(n_types, per_type=2):
    g = tessel.KnowledgeGraph()
    step = 500
    for lo in range(0, n_types, step):
        parts = [f"(:T{i:05d} {{id: {j}, title: 't{j}', size: {i * j}}})"
                 for i in range(lo, min(n_types, lo + step)) for j in range(per_type)]
        g.cypher("CREATE " + ", ".join(parts))
    g.cypher("MATCH (a:T00000), (b:T00001) CREATE (a)-[:NEXT]->(b)")
    return g


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--notes", type=int, default=20000)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--types", type=int, default=5000)
    args = ap.parse_args()

    print(f"load average {os.getloadavg()[0]:.2f}; tessel {tessel.__version__}")
    work = tempfile.mkdtemp(prefix="tessel-mdv-bench-")
    try:
        root = os.path.join(work, "vault")
        t, _ = timed(lambda: write_vault(root, args.notes))
        print(f"generated {args.notes:,} notes in {t:.1f}s")

        ours, ours_median, graph = best_of(args.runs, lambda: mdv.build(root))
        counts = mdv.validate(root, dialect="mdv").counts
        print(f"mdv.build                 best {ours:7.3f}s  median {ours_median:7.3f}s  "
              f"nodes {counts['nodes_by_label']}  edges {counts['edges_by_type']}")
        assert counts["files_scanned"] == args.notes, counts

        try:
            import frontmatter  # noqa: F401
            import markdown_it  # noqa: F401
            import networkx  # noqa: F401
            peer_ok = True
        except ImportError as exc:
            print(f"peer unavailable: {exc}")
            peer_ok = False
        if peer_ok:
            theirs, theirs_median, (peer, peer_links) = best_of(args.runs, lambda: peer_build(root))
            ours_links = counts["edges_by_type"].get("LINKS_TO", 0)
            print(f"frontmatter+markdown-it+networkx best {theirs:7.3f}s  median {theirs_median:7.3f}s  "
                  f"nodes {peer.number_of_nodes():,}  links {peer_links:,} (tessel {ours_links:,})")
            verdict = "met" if ours * 5 <= theirs else "NOT met"
            print(f"build: peer / tessel {theirs / ours:6.2f}x  target 5x {verdict}")

        cache = os.path.join(root, ".tessel", "graph.tqz")
        first, _ = timed(lambda: mdv.open(root))
        assert os.path.isfile(cache)  # the first open builds and writes the cache
        written = os.stat(cache).st_mtime_ns
        opened, opened_median, reopened = best_of(args.runs, lambda: mdv.open(root))
        assert os.stat(cache).st_mtime_ns == written, "the unchanged vault was built again instead of loaded"
        assert list(reopened.cypher("MATCH (n) RETURN count(n) AS c"))[0]["c"] == \
            list(graph.cypher("MATCH (n) RETURN count(n) AS c"))[0]["c"]
        share = opened / ours
        print(f"mdv.open (cache written)  {first:7.3f}s; unchanged: best {opened:7.3f}s  median {opened_median:7.3f}s  "
              f"= {share * 100:5.1f}% of a build  target <10% {'met' if share < 0.10 else 'NOT met'}")

        g = typed_graph(args.types)
        g.describe()  # warm the statistics once, as an agent's first call does
        best, median, text = best_of(max(args.runs, 5), g.describe)
        assert text.startswith("<graph")
        print(f"describe() of {args.types:,} types   best {best * 1000:7.1f}ms  median {median * 1000:7.1f}ms  "
              f"({len(text):,} chars)  target <200ms {'met' if median < 0.2 else 'NOT met'}")
        cold_graph = typed_graph(args.types)
        cold, _ = timed(cold_graph.describe)
        print(f"describe() first call on a fresh graph {cold * 1000:7.1f}ms")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
