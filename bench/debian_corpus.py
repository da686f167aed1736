#!/usr/bin/env python3
"""Builds a real-size mixed corpus from this machine's Debian documentation.

    bench/debian_corpus.py OUT [--files N]

OUT gets about N files (1,235 by default) of the kinds a user's documents folder holds: plain
text (READMEs, change logs, copyright files), HTML and Markdown pages, PDF files (the manuals
Debian ships, manual pages rendered by groff, and a few long manuals made of many pages), office
files converted by LibreOffice (Writer and Calc, old and new formats), and pictures (the
handbook's screenshots and diagrams, which hold text for recognition, and plain icons).

The choice is the same on the same machine: sources are taken in sorted order at even steps.
A corpus already built in OUT for the same N is kept (OUT.corpus.json records it); delete both
to build it anew. The packages it
reads and the programs it runs are in bench/packages.txt (install them first).
"""
import argparse
import csv
import gzip
import io
import json
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

DOC = Path("/usr/share/doc")
MAN = Path("/usr/share/man")

# Shares of the whole, chosen to be close to a documents folder of someone who keeps manuals.
SHARES = {
    "text": 0.27,
    "html": 0.22,
    "markdown": 0.13,
    "manual-page-pdf": 0.17,
    "pdf": 0.04,
    "office": 0.09,
    "picture": 0.08,
}


def even_steps(items, count):
    items = sorted(items)
    if count >= len(items):
        return items
    step = len(items) / count
    return [items[int(i * step)] for i in range(count)]


def flat_name(path: Path, suffix: str) -> str:
    parts = [p for p in path.relative_to("/usr/share").parts]
    stem = "_".join(parts)
    for ext in (".gz",):
        if stem.endswith(ext):
            stem = stem[: -len(ext)]
    if not stem.endswith(suffix):
        stem += suffix
    return stem.replace(" ", "_")


def read_maybe_gzip(path: Path) -> bytes:
    data = path.read_bytes()
    if path.suffix == ".gz":
        data = gzip.decompress(data)
    return data


def files_under(root: Path, predicate):
    for dirpath, _dirs, names in os.walk(root):
        for name in names:
            p = Path(dirpath) / name
            if p.is_file() and not p.is_symlink() and predicate(p):
                yield p


def text_sources():
    def wanted(p: Path):
        n = p.name.lower()
        if n.endswith(".txt") or n.endswith(".txt.gz"):
            return True
        return n in ("copyright", "readme", "readme.debian", "news.debian.gz", "changelog.gz",
                     "changelog.debian.gz", "readme.gz", "news.gz", "todo", "authors")
    return [p for p in files_under(DOC, wanted) if p.stat().st_size > 200]


def html_sources():
    def wanted(p: Path):
        # English pages only, so that the entity graph sees the language it is tuned for.
        s = str(p)
        if "/debian-handbook/html/" in s and "/en-US/" not in s:
            return False
        return p.name.endswith(".html")
    return [p for p in files_under(DOC, wanted) if p.stat().st_size > 500]


def markdown_sources():
    def wanted(p: Path):
        return p.name.endswith(".md") or p.name.endswith(".md.gz")
    return [p for p in files_under(DOC, wanted) if p.stat().st_size > 200]


def manual_pages():
    pages = []
    for section in ("man1", "man5", "man8"):
        d = MAN / section
        if d.is_dir():
            pages += [p for p in d.iterdir() if p.is_file() and p.name.endswith(".gz")]
    return pages


def picture_sources():
    def wanted(p: Path):
        s = str(p)
        if "/debian-handbook/" in s and "/en-US/" not in s:
            return False
        return p.suffix.lower() in (".png", ".jpg", ".jpeg", ".gif") and p.stat().st_size > 2000
    return list(files_under(DOC, wanted))


def run(cmd, **kwargs):
    return subprocess.run(cmd, check=False, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, **kwargs)


def groff_pdf(sources, target: Path) -> bool:
    """Renders manual pages (gzipped roff) into one PDF; False when groff made nothing."""
    roff = b"".join(read_maybe_gzip(s) + b"\n.bp\n" for s in sources)
    result = run(["groff", "-man", "-Tpdf", "-k", "-t"], input=roff)
    if result.returncode != 0 or len(result.stdout) < 1000:
        return False
    target.write_bytes(result.stdout)
    return True


def convert_with_libreoffice(source: Path, fmt: str, outdir: Path) -> bool:
    """Converts one file; a page LibreOffice's import loops on is given up after a minute."""
    with tempfile.TemporaryDirectory(prefix="narv-corpus-lo-") as profile:
        try:
            subprocess.run(["soffice", f"-env:UserInstallation=file://{profile}", "--headless",
                            "--norestore", "--convert-to", fmt, "--outdir", str(outdir), str(source)],
                           check=False, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           timeout=60)
        except subprocess.TimeoutExpired:
            subprocess.run(["pkill", "-f", profile], check=False)
            return False
    return (outdir / (source.stem + "." + fmt.split(":")[0])).exists()


def build(out: Path, total: int):
    counts = {kind: max(1, round(total * share)) for kind, share in SHARES.items()}
    counts["text"] += total - sum(counts.values())
    out.mkdir(parents=True, exist_ok=True)
    made = {}

    def place(kind, name, data: bytes):
        folder = out / kind
        folder.mkdir(exist_ok=True)
        (folder / name).write_bytes(data)
        made[kind] = made.get(kind, 0) + 1

    for p in even_steps(text_sources(), counts["text"]):
        name = flat_name(p, "" if p.suffix in (".txt",) else ".txt")
        if not name.endswith(".txt"):
            name += ".txt"
        place("text", name, read_maybe_gzip(p))
    for p in even_steps(html_sources(), counts["html"]):
        place("html", flat_name(p, ".html"), p.read_bytes())
    for p in even_steps(markdown_sources(), counts["markdown"]):
        place("markdown", flat_name(p, ".md"), read_maybe_gzip(p))
    for p in even_steps(picture_sources(), counts["picture"]):
        place("picture", flat_name(p, p.suffix.lower()), p.read_bytes())

    pdf_dir = out / "pdf"
    pdf_dir.mkdir(exist_ok=True)
    shipped = sorted(files_under(DOC, lambda p: p.suffix == ".pdf"))
    for p in shipped:
        shutil.copyfile(p, pdf_dir / flat_name(p, ".pdf"))
    made["pdf"] = len(shipped)
    # The rest of the PDF share: long manuals, each made of a run of manual pages.
    pages = sorted(manual_pages())
    long_count = max(0, counts["pdf"] - len(shipped))
    if long_count:
        run_length = 30
        starts = even_steps(range(0, max(1, len(pages) - run_length)), long_count)
        for i, start in enumerate(starts):
            if groff_pdf(pages[start:start + run_length], pdf_dir / f"manual-{i + 1:03d}.pdf"):
                made["pdf"] += 1

    man_dir = out / "manual-page-pdf"
    man_dir.mkdir(exist_ok=True)
    made["manual-page-pdf"] = 0
    for p in even_steps(pages, counts["manual-page-pdf"]):
        name = p.name[: -len(".gz")] + ".pdf"
        if groff_pdf([p], man_dir / name):
            made["manual-page-pdf"] += 1

    # Office files: Writer documents from HTML pages and Markdown-as-text, Calc sheets from
    # tables of the package list, each in an old and a new format.
    office_dir = out / "office"
    office_dir.mkdir(exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="narv-corpus-") as tmp:
        tmp = Path(tmp)
        writer_count = counts["office"] * 3 // 4
        sheet_count = counts["office"] - writer_count
        # Twice the sources needed, so that pages LibreOffice can't convert are replaced.
        made_writer = 0
        for i, p in enumerate(even_steps(html_sources(), writer_count * 2)):
            if made_writer == writer_count:
                break
            target = tmp / f"doc-{i:03d}-{p.stem}.html"
            shutil.copyfile(p, target)
            fmt = "docx:MS Word 2007 XML" if made_writer % 2 == 0 else "odt"
            made_writer += convert_with_libreoffice(target, fmt, office_dir)
        packages = run(["dpkg-query", "-W", "-f", "${Package}\t${Version}\t${Installed-Size}\t${Section}\t${Maintainer}\t${binary:Summary}\n"]).stdout.decode("utf-8", "replace").splitlines()
        for i in range(sheet_count):
            rows = packages[i::max(1, sheet_count)]
            target = tmp / f"packages-{i:03d}.csv"
            with target.open("w", newline="") as f:
                w = csv.writer(f)
                w.writerow(["Package", "Version", "Installed size", "Section", "Maintainer", "Summary"])
                for r in rows:
                    w.writerow(r.split("\t"))
            fmt = "xlsx:Calc MS Excel 2007 XML" if i % 2 == 0 else "ods"
            convert_with_libreoffice(target, fmt, office_dir)
    made["office"] = sum(1 for p in office_dir.iterdir() if not p.name.startswith("."))
    return made


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out", type=Path)
    parser.add_argument("--files", type=int, default=1235)
    args = parser.parse_args()
    # Beside the folder, so that neither indexer reads it as a document.
    manifest = args.out.with_name(args.out.name + ".corpus.json")
    if manifest.exists():
        recorded = json.loads(manifest.read_text())
        if recorded.get("files") == args.files:
            print(json.dumps(recorded))
            return 0
        print(f"{args.out} holds a corpus of another size; delete it first", file=sys.stderr)
        return 1
    for tool in ("groff", "soffice"):
        if shutil.which(tool) is None:
            print(f"{tool} is missing: install bench/packages.txt", file=sys.stderr)
            return 1
    made = build(args.out, args.files)
    size = sum(p.stat().st_size for p in args.out.rglob("*") if p.is_file())
    summary = {"files": args.files, "made": made, "count": sum(made.values()), "bytes": size}
    manifest.write_text(json.dumps(summary))
    print(json.dumps(summary))
    return 0


if __name__ == "__main__":
    sys.exit(main())
