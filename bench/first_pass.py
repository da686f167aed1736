#!/usr/bin/env python3
"""The first pass of a real-size corpus and the passes after changes, beside Recoll's indexer.

    bench/first_pass.py NARV_DEV [--corpus DIR] [--scales 1,4] [--rounds 3] [--cores A,B]
                        [--folder NAME] [--mcp BENCH_MCP] [--work DIR] [--keep]

Builds the corpus of bench/debian_corpus.py (1,235 files in DIR, /tmp/corpus by default, and for
a scale of 4 four times as many in DIR4; a corpus already there is kept). For each scale and
round, a fresh copy of the corpus is indexed by both sides, each pinned by taskset to the same
cores (6,7 by default), and then changed step by step, each change passed over by both sides:

- Recoll: `recollindex -c CONF` over a private configuration whose only top folder is the copy
  (Recoll's defaults, but for `noaspell = 1`: its spelling helper fails here and would cost
  each of its few-result queries a child that fails; no recognition of scanned text);
- the words-only local pass: `narv-dev ingest --pond POND COPY` (the local reader with
  pdftotext, pdftoppm and tesseract, the passages, the entity graph; no embedding model).

The steps: the first pass; a pass with nothing changed; one line appended to a tenth of the
files (text, Markdown and HTML files at even steps); a tenth of the files (at even steps over
all) taken out, then put back (a tenth added); the folder NAME taken out (`html` by default),
then put back (that folder's first pass). The sides alternate from round to round (Recoll first
in odd rounds), and each figure is the median over the rounds. For each step it prints both
sides' wall and processor time (the process tree's, children included) and the ratio, the
machine's load around the step, and for the first pass the bytes written (write_bytes of
/proc/self/io around the run), the final sizes and what each holds. Goals: the first pass no
slower than Recoll's; a change no slower than Recoll's pass over it plus half a second of start;
the folder taken out no slower than its first pass.

With --mcp, after the last round of the first scale (every folder back in place),
`BENCH_MCP --words POND --recoll CONF` runs on the same cores: the MCP server's word searches
beside the same queries through Recoll's Python module.

The work folder (a fresh one under /var/tmp unless --work names one: storage, where write_bytes
is counted; tmpfs counts nothing) is removed unless --keep is given, so the last pond can be
compared with another (bench/pond_contents.py). The programs it runs are in bench/packages.txt.
"""
import argparse
import json
import os
import resource
import shutil
import sqlite3
import statistics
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



TENTH_KINDS = (".txt", ".md", ".html")


def corpus_files(root: Path) -> list[Path]:
    return sorted(p for p in root.rglob("*") if p.is_file())


def at_even_steps(items: list, count: int) -> list:
    if not items or count <= 0:
        return []
    step = len(items) / count
    return [items[int(i * step)] for i in range(min(count, len(items)))]


class Tree:
    """The copy both sides index, and the changes made to it between passes."""

    def __init__(self, corpus: Path, work: Path):
        self.root = work / "tree"
        self.aside = work / "aside"
        for folder in (self.root, self.aside):
            if folder.exists():
                shutil.rmtree(folder)
        shutil.copytree(corpus, self.root)
        self.aside.mkdir()
        self.files = corpus_files(self.root)
        self.tenth = max(1, len(self.files) // 10)

    def edit(self) -> str:
        texts = [p for p in self.files if p.suffix in TENTH_KINDS]
        chosen = at_even_steps(texts, self.tenth)
        for p in chosen:
            with open(p, "a", encoding="utf-8") as f:
                f.write("\nOne more line, written on a later day by Jane Example of Example Town.\n")
        return f"{len(chosen)} files edited"

    def take_out(self) -> str:
        self.taken = at_even_steps(self.files, self.tenth)
        for i, p in enumerate(self.taken):
            p.rename(self.aside / f"{i:05d}")
        return f"{len(self.taken)} files taken out"

    def put_back(self) -> str:
        for i, p in enumerate(self.taken):
            (self.aside / f"{i:05d}").rename(p)
        return f"{len(self.taken)} files put back"

    def take_folder(self, name: str) -> str:
        count = sum(1 for p in (self.root / name).rglob("*") if p.is_file())
        (self.root / name).rename(self.aside / name)
        return f"folder {name} ({count} files) taken out"

    def put_folder(self, name: str) -> str:
        (self.aside / name).rename(self.root / name)
        return f"folder {name} put back"


STEPS = ("first", "no change", "a tenth edited", "a tenth taken out", "a tenth added", "a folder taken out",
         "that folder put back")


def one_round(narv_dev: Path, tree: Tree, work: Path, cores: str, folder: str, recoll_first: bool) -> dict:
    conf = work / "recoll"
    if conf.exists():
        shutil.rmtree(conf)
    conf.mkdir()
    (conf / "recoll.conf").write_text(f"topdirs = {tree.root.resolve()}\nnoaspell = 1\n")
    pond = work / "corpus.narv"
    for suffix in ("", "-wal", "-shm"):
        Path(str(pond) + suffix).unlink(missing_ok=True)
    pin = ["taskset", "-c", cores]
    recoll = Run("Recoll", pin + ["recollindex", "-c", str(conf)])
    narv = Run("pond", pin + [str(narv_dev.resolve()), "ingest", "--pond", str(pond), str(tree.root.resolve())])
    sides = (recoll, narv) if recoll_first else (narv, recoll)
    changes = {
        "first": lambda: "",
        "no change": lambda: "",
        "a tenth edited": tree.edit,
        "a tenth taken out": tree.take_out,
        "a tenth added": tree.put_back,
        "a folder taken out": lambda: tree.take_folder(folder),
        "that folder put back": lambda: tree.put_folder(folder),
    }
    out = {"conf": conf, "pond": pond}
    for step in STEPS:
        what = changes[step]()
        before = load()
        for run in sides:
            figures = run.measure(work / f"{run.name}-{step.replace(' ', '-')}.log")
            if step == "first":
                if run is recoll:
                    figures["size"], figures["counts"] = folder_bytes(conf / "xapiandb"), recoll_counts(conf)
                else:
                    figures["size"], figures["counts"] = pond_bytes(pond), pond_counts(pond)
            out[(run.name, step)] = figures
        out[("load", step)] = f"{before} → {load()}"
        out[("what", step)] = what
    return out


def median_of(rounds: list, side: str, step: str, key: str) -> float:
    return statistics.median(r[(side, step)][key] for r in rounds)


def report(scale: int, rounds: list):
    print(f"\nscale {scale}: medians of {len(rounds)} rounds (sides alternating)", flush=True)
    first = rounds[-1]
    for side in ("Recoll", "pond"):
        f = dict(first[(side, "first")])
        f["wall"] = median_of(rounds, side, "first", "wall")
        f["cpu"] = median_of(rounds, side, "first", "cpu")
        line(f"  {side}, first pass (the last round's sizes)", f, f["size"], f["counts"])
    print(f"  {'step':22} {'Recoll wall':>11} {'pond wall':>10} {'ratio':>6} {'Recoll cpu':>11} {'pond cpu':>9}"
          f"  goal, load (last round)")
    for step in STEPS:
        r = median_of(rounds, "Recoll", step, "wall")
        n = median_of(rounds, "pond", step, "wall")
        rc = median_of(rounds, "Recoll", step, "cpu")
        nc = median_of(rounds, "pond", step, "cpu")
        if step == "first":
            goal = f"≤ 1.0× ({'met' if n <= r else 'not met'})"
        elif step == "that folder put back":
            goal = ""
        elif step == "a folder taken out":
            back = median_of(rounds, "pond", "that folder put back", "wall")
            goal = f"≤ its first pass {back:.1f} s ({'met' if n <= back else 'not met'})"
        else:
            goal = f"≤ Recoll + 0.5 s ({'met' if n <= r + 0.5 else 'not met'})"
        failed = [s for s in ("Recoll", "pond") if any(x[(s, step)]["exit"] != 0 for x in rounds)]
        print(f"  {step:22} {r:10.2f}s {n:9.2f}s {n / r if r else 0:6.2f} {rc:10.2f}s {nc:8.2f}s  {goal}; "
              f"load {first[('load', step)]}; {first[('what', step)] or '-'}"
              + (f"; exit status not 0: {', '.join(failed)}" if failed else ""), flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[1])
    parser.add_argument("narv_dev", type=Path)
    parser.add_argument("--corpus", type=Path, default=Path("/tmp/corpus"))
    parser.add_argument("--scales", default="1,4")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--cores", default="6,7")
    parser.add_argument("--folder", default="html")
    parser.add_argument("--mcp", type=Path)
    parser.add_argument("--work", type=Path)
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args()

    work = args.work or Path(tempfile.mkdtemp(prefix="narv-first-pass-", dir="/var/tmp"))
    work.mkdir(parents=True, exist_ok=True)
    for n, scale in enumerate(int(s) for s in args.scales.split(",")):
        corpus_dir = args.corpus if scale == 1 else args.corpus.with_name(f"{args.corpus.name}{scale}")
        made = subprocess.run([sys.executable, str(HERE / "debian_corpus.py"), str(corpus_dir), "--files",
                               str(1235 * scale)], stdout=subprocess.PIPE, text=True)
        if made.returncode != 0:
            return made.returncode
        corpus = json.loads(made.stdout)
        print(f"corpus: {corpus['count']} files, {corpus['bytes'] / 1e6:.1f} MB in {corpus_dir}; "
              f"cores {args.cores}; load {load()}", flush=True)
        rounds = []
        for i in range(args.rounds):
            tree = Tree(corpus_dir, work)
            rounds.append(one_round(args.narv_dev, tree, work, args.cores, args.folder, recoll_first=i % 2 == 0))
            print(f"  round {i + 1}: " + ", ".join(
                f"{step} {rounds[-1][('Recoll', step)]['wall']:.2f}/{rounds[-1][('pond', step)]['wall']:.2f} s"
                for step in STEPS), flush=True)
        report(scale, rounds)
        if args.mcp and n == 0:
            print(f"\nMCP word searches against Recoll's Python module (cores {args.cores}; load {load()})", flush=True)
            subprocess.run(["taskset", "-c", args.cores, str(args.mcp), "--words", str(rounds[-1]["pond"]),
                            "--recoll", str(rounds[-1]["conf"])])
            print(f"  load {load()}", flush=True)
    if args.keep:
        print(f"kept: {work}")
    else:
        shutil.rmtree(work)
    return 0


if __name__ == "__main__":
    sys.exit(main())
