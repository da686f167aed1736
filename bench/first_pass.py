#!/usr/bin/env python3
"""The first pass of a real-size corpus beside Recoll's indexer, on the same reserved cores.

    bench/first_pass.py NARV_DEV [--corpus DIR] [--cores A,B] [--work DIR] [--keep]

Builds the corpus of bench/debian_corpus.py in DIR (/tmp/corpus by default; a corpus already
there is kept), then runs, each pinned by taskset to the same cores (6,7 by default):

- Recoll: `recollindex -c CONF` over a private configuration whose only top folder is the
  corpus (Recoll's defaults: no recognition of scanned text);
- the words-only local first pass: `narv-dev ingest --pond POND CORPUS` (the local reader with
  pdftotext, pdftoppm and tesseract, the passages, the entity graph; no embedding model);
- then each again over the unchanged corpus (the no-change pass).

For each it prints the wall time, the processor time of the whole process tree (the children
it waited for included), the bytes the tree had written to storage (write_bytes of
/proc/self/io taken around the run: a reaped child's counts join its parent's, and so this
program's), the final size of the index or pond, bytes written ÷ that size, and what it holds:
Recoll's documents, the pond's documents, passages and entities. The machine's load is printed
before and after, since the figures mean little on a busy machine. The work folder (a fresh one
under /var/tmp unless --work names one: storage, where write_bytes is counted; tmpfs counts
nothing) is removed unless --keep is given, so the pond can be compared with another
(bench/pond_contents.py).

The programs it runs are in bench/packages.txt (recollcmd and the corpus's packages).
"""
import argparse
import json
import os
import resource
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent


def load() -> str:
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def written() -> tuple[int, int]:
    """This process's write_bytes and cancelled_write_bytes, its reaped children's included."""
    values = {}
    with open("/proc/self/io") as f:
        for line in f:
            key, _, value = line.partition(":")
            values[key] = int(value)
    return values["write_bytes"], values["cancelled_write_bytes"]


def children_cpu() -> float:
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


class Run:
    def __init__(self, name, command):
        self.name = name
        self.command = command

    def measure(self, log: Path) -> dict:
        os.sync()  # what earlier steps left dirty is not counted here
        before_bytes, before_cancelled = written()
        before_cpu = children_cpu()
        start = time.monotonic()
        # Standard output (the pass's report lines) is not the index's writes: it goes nowhere.
        with open(log, "wb") as out:
            code = subprocess.run(self.command, stdout=subprocess.DEVNULL, stderr=out).returncode
        wall = time.monotonic() - start
        after_bytes, after_cancelled = written()
        return {
            "exit": code,
            "wall": wall,
            "cpu": children_cpu() - before_cpu,
            "written": after_bytes - before_bytes,
            "cancelled": after_cancelled - before_cancelled,
        }


def folder_bytes(folder: Path) -> int:
    return sum(p.stat().st_size for p in folder.rglob("*") if p.is_file())


def pond_bytes(pond: Path) -> int:
    return sum(Path(str(pond) + s).stat().st_size for s in ("", "-wal", "-shm") if Path(str(pond) + s).exists())


def pond_counts(pond: Path) -> dict:
    db = sqlite3.connect(f"file:{pond}?mode=ro", uri=True)
    try:
        one = lambda sql: db.execute(sql).fetchone()[0]
        return {
            "documents": one("SELECT COUNT(*) FROM documents"),
            "failed": one("SELECT COUNT(*) FROM documents WHERE status = 'failed'"),
            "passages": one("SELECT COUNT(*) FROM chunks"),
            "entities": one("SELECT COUNT(*) FROM entities"),
            "mentions": one("SELECT COUNT(*) FROM mentions"),
        }
    finally:
        db.close()


def recoll_counts(conf: Path) -> dict:
    status = {}
    for line in (conf / "idxstatus.txt").read_text().splitlines():
        key, _, value = line.partition("=")
        status[key.strip()] = value.strip()
    return {"documents": int(status.get("dbtotdocs", 0)), "files": int(status.get("totfiles", 0)),
            "file errors": int(status.get("fileerrors", 0))}


def line(name: str, figures: dict, size: int, counts: dict):
    ratio = figures["written"] / size if size else 0.0
    held = ", ".join(f"{v} {k}" for k, v in counts.items())
    print(f"{name}: wall {figures['wall']:.1f} s, processor {figures['cpu']:.1f} s, "
          f"written {figures['written'] / 1e6:.1f} MB (and {figures['cancelled'] / 1e6:.1f} MB truncated before "
          f"reaching the disk), final size {size / 1e6:.1f} MB, written / size {ratio:.2f}; {held}"
          + ("" if figures["exit"] == 0 else f"; exit status {figures['exit']}"), flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("narv_dev", type=Path)
    parser.add_argument("--corpus", type=Path, default=Path("/tmp/corpus"))
    parser.add_argument("--cores", default="6,7")
    parser.add_argument("--work", type=Path)
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args()

    made = subprocess.run([sys.executable, str(HERE / "debian_corpus.py"), str(args.corpus)],
                          stdout=subprocess.PIPE, text=True)
    if made.returncode != 0:
        return made.returncode
    corpus = json.loads(made.stdout)
    print(f"corpus: {corpus['count']} files, {corpus['bytes'] / 1e6:.1f} MB in {args.corpus}; "
          f"cores {args.cores}; load {load()}", flush=True)

    work = args.work or Path(tempfile.mkdtemp(prefix="narv-first-pass-", dir="/var/tmp"))
    work.mkdir(parents=True, exist_ok=True)
    conf = work / "recoll"
    if conf.exists():
        shutil.rmtree(conf)
    conf.mkdir()
    (conf / "recoll.conf").write_text(f"topdirs = {args.corpus.resolve()}\n")
    pond = work / "corpus.narv"
    for suffix in ("", "-wal", "-shm"):
        Path(str(pond) + suffix).unlink(missing_ok=True)

    pin = ["taskset", "-c", args.cores]
    recoll = Run("Recoll", pin + ["recollindex", "-c", str(conf)])
    narv = Run("pond", pin + [str(args.narv_dev.resolve()), "ingest", "--pond", str(pond), str(args.corpus.resolve())])

    results = {}
    for label, run in (("first", recoll), ("first", narv), ("no-change", recoll), ("no-change", narv)):
        figures = run.measure(work / f"{run.name}-{label}.log")
        if run is recoll:
            size, counts = folder_bytes(conf / "xapiandb"), recoll_counts(conf)
        else:
            size, counts = pond_bytes(pond), pond_counts(pond)
        results[(run.name, label)] = figures
        line(f"{run.name}, {label} pass", figures, size, counts)
        print(f"  load {load()}", flush=True)

    for label in ("first", "no-change"):
        r, n = results[("Recoll", label)], results[("pond", label)]
        print(f"{label} pass, pond / Recoll: wall {n['wall'] / r['wall']:.2f}, processor {n['cpu'] / r['cpu']:.2f}")
    if args.keep:
        print(f"kept: {work}")
    else:
        shutil.rmtree(work)
    return 0


if __name__ == "__main__":
    sys.exit(main())
