"""Point-in-polygon over point nodes beside shapely's vectorised test: the
same polygon (64 vertices and a hole) and the same points as
bench/engine_core.py, counted by `contains($poly, point(s.latitude,
s.longitude))` in a Cypher filter at one thread and with `parallel=True`,
and by shapely's `contains_xy` over the coordinates in numpy arrays.

    python bench/point_in_polygon.py --n 1000000 --runs 5
"""

from __future__ import annotations

import argparse
import os
import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from engine_core import load_average, points, polygon_rings, polygon_wkt, timed  # noqa: E402


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--n", type=int, default=1_000_000)
    ap.add_argument("--runs", type=int, default=5)
    args = ap.parse_args()

    import pandas as pd
    import shapely

    import tessel

    lat, lon = points(args.n)
    g = tessel.KnowledgeGraph()
    g.set_default_max_work_units(1 << 62)
    g.add_nodes(pd.DataFrame({"id": range(args.n), "latitude": lat, "longitude": lon}), "Spot", "id")
    query = "MATCH (s:Spot) WHERE contains($poly, point(s.latitude, s.longitude)) RETURN count(s)"
    wkt = polygon_wkt()
    one, inside = timed(lambda: int(g.cypher(query, params={"poly": wkt}).scalar()), args.runs)
    many, inside_parallel = timed(lambda: int(g.cypher(query, params={"poly": wkt}, parallel=True).scalar()),
                                  args.runs)

    outer, hole = polygon_rings()
    poly = shapely.Polygon(outer, [hole])
    shapely.prepare(poly)
    peer, expected = timed(lambda: int(shapely.contains_xy(poly, lon, lat).sum()), args.runs)
    assert inside == inside_parallel == expected, (inside, inside_parallel, expected)

    print(f"points {args.n:,}, inside {expected:,}, processors {len(os.sched_getaffinity(0))}, "
          f"load {load_average()}")
    print(f"tessel 1 thread   {one * 1e3:8.1f} ms  {one / args.n * 1e9:6.0f} ns/point  {one / peer:5.2f}x shapely")
    print(f"tessel parallel   {many * 1e3:8.1f} ms  {many / args.n * 1e9:6.0f} ns/point  {many / peer:5.2f}x shapely")
    print(f"shapely contains_xy {peer * 1e3:6.1f} ms  {peer / args.n * 1e9:6.0f} ns/point")


if __name__ == "__main__":
    main()
