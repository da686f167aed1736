#!/usr/bin/python3
"""Recoll's side of bench_mcp's word queries: the same queries through Recoll's Python module, in
one process, as an AI tool's server over Recoll would answer them.

  recoll_queries.py CONFDIR QUERIES [LIMIT]

CONFDIR is a private Recoll configuration folder whose index already holds the folder (made with
`recollindex -c CONFDIR`); QUERIES a file of one query a line. Each query is run and its first
LIMIT (default 8) results fetched, and timed; then the same again with each result's abstract
made too (the nearest to the passages' text that bench_mcp's server returns). Prints one line:
p50 and p95 in ms without abstracts, the same with them, and the results found in all.
"""
import sys
import time

from recoll import recoll


def main():
    confdir, queries_file = sys.argv[1], sys.argv[2]
    limit = int(sys.argv[3]) if len(sys.argv) > 3 else 8
    with open(queries_file, encoding="utf-8") as f:
        queries = [line.strip() for line in f if line.strip()]
    db = recoll.connect(confdir=confdir)
    # A first query opens the index's files, as the server's first call opens the pond.
    db.query().execute(queries[0])
    figures = []
    found = 0
    for abstracts in (False, True):
        times = []
        for text in queries:
            start = time.perf_counter()
            query = db.query()
            query.execute(text)
            for _ in range(min(limit, query.rowcount)):
                doc = query.fetchone()
                if doc is None:
                    break
                if abstracts:
                    query.makedocabstract(doc)
                found += 1
            times.append((time.perf_counter() - start) * 1000)
        times.sort()
        figures += [times[len(times) // 2], times[len(times) * 95 // 100]]
    print(" ".join(f"{f:.2f}" for f in figures), found // 2)


if __name__ == "__main__":
    main()
