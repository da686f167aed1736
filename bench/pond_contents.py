#!/usr/bin/env python3
"""What a pond holds, written so that two ponds filled from the same folders compare by line.

    bench/pond_contents.py POND > contents.txt
    bench/pond_contents.py POND OTHER      (the differences, and exit status 1 when there are any)

Documents by path (title, status, error, pages, content hash), their passages in order (page,
tokens, text), the entities by kind and name (display name, aliases, mentions), each mention as
the entity's key and the passage's document and number, the relations and the merge proposals
by the keys of their entities. Row ids, times and vectors are left out: they differ from one
pass to the next whatever is read. For a change that must leave what a pass finds as it was
(compare the pond of the same corpus made before and after it).
"""
import difflib
import sqlite3
import sys


def lines(path: str):
    db = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
    docs = {}
    for id_, doc_path, title, status, error, pages, digest in db.execute(
            "SELECT id, path, title, status, error, pages, content_hash FROM documents ORDER BY path"):
        docs[id_] = doc_path
        yield f"document {doc_path!r} title={title!r} status={status} error={error!r} pages={pages} hash={digest}"
    chunks = {}
    for id_, doc, ord_, page, tokens, text in db.execute(
            "SELECT c.id, d.path, c.ord, c.page, c.token_count, c.text FROM chunks c "
            "JOIN documents d ON d.id = c.document_id ORDER BY d.path, c.ord"):
        chunks[id_] = f"{doc!r}#{ord_}"
        yield f"passage {doc!r}#{ord_} page={page} tokens={tokens} {text!r}"
    entities = {}
    for id_, kind, normalized, name, aliases, mentions in db.execute(
            "SELECT id, type, normalized, name, aliases, mention_count FROM entities ORDER BY type, normalized"):
        entities[id_] = f"{kind}:{normalized!r}"
        yield f"entity {kind}:{normalized!r} name={name!r} aliases={aliases} mentions={mentions}"
    found = sorted(f"mention {entities[e]} in {chunks[c]}" for e, c in db.execute("SELECT entity_id, chunk_id FROM mentions"))
    yield from found
    found = sorted(f"relation {entities[s]} {kind} {entities[t]} in {chunks.get(c)}"
                   for s, t, kind, c in db.execute("SELECT source_id, target_id, type, chunk_id FROM relations"))
    yield from found
    found = sorted(f"proposal {kind} {entities[a]} {entities[b]} {reason!r} {status}"
                   for kind, a, b, reason, status in db.execute("SELECT kind, a_id, b_id, reason, status FROM proposals"))
    yield from found
    db.close()


def main():
    if len(sys.argv) == 2:
        for line in lines(sys.argv[1]):
            print(line)
        return 0
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    a, b = list(lines(sys.argv[1])), list(lines(sys.argv[2]))
    differences = list(difflib.unified_diff(a, b, sys.argv[1], sys.argv[2], lineterm="", n=0))
    for line in differences:
        print(line)
    kinds = lambda ls: {k: sum(1 for l in ls if l.startswith(k + " ")) for k in
                        ("document", "passage", "entity", "mention", "relation", "proposal")}
    print(f"{sys.argv[1]}: {kinds(a)}\n{sys.argv[2]}: {kinds(b)}\n"
          f"{'the same' if not differences else 'they differ'}", file=sys.stderr)
    return 1 if differences else 0


if __name__ == "__main__":
    sys.exit(main())
