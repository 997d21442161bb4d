"""A 20-page pull-request thread fetched by `tessel-mcp-server`'s
`github_issues` FETCH (its parallel workers) against the same pages fetched
one by one, both from a local fake of the hosting service that answers every
request after a fixed delay (the network's round trip; 100 ms by default,
about what the hosting service's API takes to answer one request):

    python bench/thread_fetch.py
    python bench/thread_fetch.py --delay 0.04

The thread holds 4 pages each of issue comments, timeline, reviews, review
comments and changed files. Target: the FETCH at least 3x faster than the
one-by-one reads. The FETCH is timed from the call to its answer, inside one
client session (server start-up excluded); the median of five runs. Never part
of `make test`.
"""

from __future__ import annotations

import argparse
import http.server
import json
import os
import statistics
import sys
import tempfile
import threading
import time
import urllib.request
from pathlib import Path

import anyio
from mcp import ClientSession, StdioServerParameters
from mcp.client.stdio import stdio_client

SERVER = str(Path(sys.executable).with_name("tessel-mcp-server"))
REPO = "acme/widget"
NUMBER = 7
PAGES = 4
LISTS = {
    "issues/7/comments": lambda i: {"id": i, "user": {"login": f"u{i}"}, "body": f"comment {i}",
                                    "created_at": "2026-01-01T00:00:00Z"},
    "issues/7/timeline": lambda i: {"event": "labeled", "actor": {"login": "bot"}},
    "pulls/7/reviews": lambda i: {"id": 1000 + i, "user": {"login": "r"}, "state": "COMMENTED", "body": f"review {i}"},
    "pulls/7/comments": lambda i: {"id": 2000 + i, "user": {"login": "c"}, "body": f"inline {i}", "path": "a.py"},
    "pulls/7/files": lambda i: {"filename": f"f{i}.py", "status": "modified", "additions": 1, "deletions": 0,
                                "patch": "@@ -1 +1 @@\n-a\n+b"},
}


def make_handler(delay):
    class Fake(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_GET(self):  # noqa: N802
            time.sleep(delay)
            base = f"http://127.0.0.1:{self.server.server_port}"
            path, _, query = self.path.partition("?")
            params = dict(p.split("=", 1) for p in query.split("&") if "=" in p)
            rel = path.removeprefix(f"/repos/{REPO}/")
            headers = {}
            if rel == f"issues/{NUMBER}":
                body = {"number": NUMBER, "title": "Speed up", "user": {"login": "a"}, "state": "open",
                        "body": "please", "pull_request": {}, "created_at": "2026-01-01T00:00:00Z"}
            elif rel == f"pulls/{NUMBER}":
                body = {"merged": False, "base": {"ref": "main"}, "head": {"label": "a:x"}, "additions": 4,
                        "deletions": 0, "changed_files": 4}
            elif rel in LISTS:
                page = int(params.get("page", "1"))
                body = [LISTS[rel](page * 100 + i) for i in range(30)]
                links = []
                if page < PAGES:
                    links.append(f'<{base}{path}?per_page=100&page={page + 1}>; rel="next"')
                links.append(f'<{base}{path}?per_page=100&page={PAGES}>; rel="last"')
                headers["Link"] = ", ".join(links)
            else:
                self.send_response(404)
                self.send_header("Content-Length", "2")
                self.end_headers()
                self.wfile.write(b"{}")
                return
            data = json.dumps(body).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            for k, v in headers.items():
                self.send_header(k, v)
            self.end_headers()
            self.wfile.write(data)

        def log_message(self, *args):
            pass

    return Fake


def page_urls(base):
    urls = [f"{base}/repos/{REPO}/issues/{NUMBER}", f"{base}/repos/{REPO}/pulls/{NUMBER}"]
    for rel in LISTS:
        urls += [f"{base}/repos/{REPO}/{rel}?per_page=100&page={p}" for p in range(1, PAGES + 1)]
    return urls


def one_by_one(base):
    start = time.perf_counter()
    for url in page_urls(base):
        with urllib.request.urlopen(url) as answer:
            json.loads(answer.read())
    return time.perf_counter() - start


def parallel_fetch(base, runs):
    with tempfile.TemporaryDirectory() as tmp:
        (Path(tmp) / "workspace_mcp.yaml").write_text("builtins:\n  github: true\n")
        env = dict(os.environ, GITHUB_TOKEN="bench", TESSEL_GITHUB_API_URL=base)
        samples = []

        async def main():
            params = StdioServerParameters(command=SERVER, args=["--mcp-config", str(Path(tmp) / "workspace_mcp.yaml")],
                                           env=env)
            async with stdio_client(params) as (read, write):
                async with ClientSession(read, write) as session:
                    await session.initialize()
                    for _ in range(runs):
                        start = time.perf_counter()
                        result = await session.call_tool(
                            "github_issues", {"number": NUMBER, "repo_name": REPO, "refresh": True})
                        samples.append(time.perf_counter() - start)
                        assert not result.is_error, result

        anyio.run(main)
        return statistics.median(samples)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--delay", type=float, default=0.1)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), make_handler(args.delay))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base = f"http://127.0.0.1:{server.server_port}"
    try:
        sequential = statistics.median(one_by_one(base) for _ in range(args.runs))
        parallel = parallel_fetch(base, args.runs)
    finally:
        server.shutdown()
    pages = len(page_urls(base)) - 2
    speedup = sequential / parallel
    verdict = "ok" if speedup >= 3 else "MISSED"
    print(f"{pages}-page thread, {args.delay * 1000:.0f} ms per request: one by one {sequential * 1000:.0f} ms, "
          f"FETCH {parallel * 1000:.0f} ms, {speedup:.1f}x faster (target >= 3x) {verdict}")


if __name__ == "__main__":
    main()
