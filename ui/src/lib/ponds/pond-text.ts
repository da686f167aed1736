// The pond screens' own rules for what they show: plain functions, so the screens stay thin.
import type { GraphEdge, IngestProgress } from '$lib/generated/page-records';
import { outsideName } from '$lib/names';

// A search snippet in pieces, each as written and whether the query matched it: the core says
// where the matches lie beside the text, so every character of the passage (its own « and »
// too) is text. Marks out of order, overlapping one before or past the text's end are left out.
export function snippetPieces(snippet: string, marks: number[][]): { text: string; marked: boolean }[] {
  const out: { text: string; marked: boolean }[] = [];
  let at = 0;
  const piece = (to: number, marked: boolean) => {
    if (to > at) out.push({ text: outsideName(snippet.slice(at, to)), marked });
    at = to;
  };
  for (const [from, to] of marks) {
    if (!Number.isInteger(from) || !Number.isInteger(to) || from < at || to <= from || to > snippet.length) continue;
    piece(from, false);
    piece(to, true);
  }
  piece(snippet.length, false);
  return out;
}

// Characters as people count them: code points, so an emoji is one and not two.
export function codePoints(text: string): number {
  return [...text].length;
}

// What is wrong with a passphrase and its repetition, or null; neither is trimmed.
export function passphraseProblem(passphrase: string, again: string): string | null {
  if (codePoints(passphrase) < 4) return 'At least 4 characters';
  if (passphrase !== again) return "The two don't match";
  return null;
}


// The count after the title on the line shown while the graph pass maps one document after
// another ("Mapping Lease.pdf (1 of 3)…"; the title is shown apart, as every name from outside).
export function mappingCount(p: IngestProgress): string {
  return `(${p.graphDone + 1} of ${p.graphTotal})…`;
}

// The order of the core's lists: by the bytes of UTF-8, that is by code point. JavaScript's own
// order of strings differs only where a character past U+FFFF (two code units) meets one
// from U+E000 to U+FFFF.
export function byteOrder(a: string, b: string): number {
  const n = Math.min(a.length, b.length);
  for (let i = 0; i < n; i++) {
    const x = a.charCodeAt(i);
    const y = b.charCodeAt(i);
    if (x === y) continue;
    const xPair = x >= 0xd800 && x <= 0xdfff;
    const yPair = y >= 0xd800 && y <= 0xdfff;
    if (xPair !== yPair) return xPair ? 1 : -1;
    return x - y;
  }
  return a.length - b.length;
}

// The failures a screen shows once a report's come in: those kept, with the report's joined
// in, in the core's order. A report from 0 holds them all; a later one only the names set since
// the report before (the texts it gives replace the kept ones). Null when the report is past
// what is kept (`failedFrom` beyond `failedChanges`): one went missing, and the whole list must
// be asked for again. The list is a plain object with no prototype, so that the store holds it
// as it is rather than watching every name.
export function joinFailures(kept: IngestProgress | null | undefined, report: IngestProgress): Record<string, string> | null {
  const from = report.failedFrom ?? 0;
  const fresh = (entries: [string, string][]) => {
    const out = Object.create(null) as Record<string, string>;
    for (const [name, text] of entries) out[name] = text;
    return out;
  };
  if (from === 0) return fresh(Object.entries(report.failed));
  const have = kept?.failedChanges ?? 0;
  if (!kept || from > have) return null;
  const changed = Object.entries(report.failed);
  if (changed.length === 0 || (report.failedChanges ?? 0) <= have) return kept.failed;
  const old = Object.entries(kept.failed).filter(([name]) => !Object.hasOwn(report.failed, name));
  const joined: [string, string][] = [];
  let i = 0;
  let j = 0;
  while (i < old.length || j < changed.length) {
    if (j === changed.length || (i < old.length && byteOrder(old[i][0], changed[j][0]) < 0)) joined.push(old[i++]);
    else joined.push(changed[j++]);
  }
  return fresh(joined);
}

// The share of the bar that is filled, from 0 to 1: the files read, or while the search model
// works, the passages that have their vectors.
export function progressShare(p: IngestProgress): number {
  if (p.embedding) return p.embedTotal ? Math.min(1, (p.embedDone ?? 0) / p.embedTotal) : 0;
  return p.total > 0 ? Math.min(1, p.done / p.total) : 0;
}

// The line under the bar while the search model works, and the one left when it has stopped:
// how many passages search finds by what they mean. None before it ever started.
export function embeddingLine(p: IngestProgress): string | null {
  const total = p.embedTotal ?? 0;
  if (total === 0) return null;
  const done = (p.embedDone ?? 0).toLocaleString();
  if (p.embedding) return `Learning what the passages mean: ${done} of ${total.toLocaleString()}…`;
  if ((p.embedDone ?? 0) >= total) return `All ${total.toLocaleString()} passages can be found by what they mean.`;
  return `${done} of ${total.toLocaleString()} passages can be found by what they mean; the rest wait for the search model.`;
}

// Folders chosen in the dialog join the list after those already there, each once.
export function addFolders(list: string[], picked: string | string[] | null): string[] {
  const fresh = picked == null ? [] : Array.isArray(picked) ? picked : [picked];
  const out = [...list];
  for (const f of fresh) if (!out.includes(f)) out.push(f);
  return out;
}

// The text after the last "/" of a path: empty for a path that ends in "/".
export function lastComponent(path: string): string {
  return path.slice(path.lastIndexOf('/') + 1);
}

// The note on the all-ponds screen about the ponds it cannot search.
export function closedNote(count: number): string {
  return `${count} locked pond${count === 1 ? ' is' : 's are'} left out until opened.`;
}

// The muted prefix of a chip on an entity's page: which way a relation runs, or how often the two
// are named together.
export function chipPrefix(open: number, edge: GraphEdge): string {
  if (edge.type == null) return `together ×${edge.weight}`;
  const kind = edge.type.replace(/_/g, ' ');
  return edge.source === open ? `${kind} →` : `← ${kind}`;
}

// Dated mentions grouped by year, the years ascending, each year in the reply's order.
export function byYear<T extends { day: string }>(events: T[]): [string, T[]][] {
  const groups = new Map<string, T[]>();
  for (const e of events) {
    const year = e.day.slice(0, 4);
    if (!groups.has(year)) groups.set(year, []);
    groups.get(year)!.push(e);
  }
  return [...groups.entries()].sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0));
}

// A day as a long date in the user's language, read at noon UTC so no time zone moves it.
// One formatter a language: making one is far dearer than formatting a day.
const dayFormats = new Map<string, Intl.DateTimeFormat>();
export function longDay(day: string, locale?: string): string {
  const at = new Date(`${day}T12:00:00Z`);
  if (Number.isNaN(at.getTime())) return day;
  const key = locale ?? '';
  let format = dayFormats.get(key);
  if (!format) {
    format = new Intl.DateTimeFormat(locale, { day: 'numeric', month: 'long', year: 'numeric', timeZone: 'UTC' });
    dayFormats.set(key, format);
  }
  const year = Number(day.slice(0, 4));
  // Gregorian years before 1 are counted in eras (year 0 is "1", before Christ): the heading
  // above says the day's own year, so the date says it too.
  if (year >= 1 || format.resolvedOptions().calendar !== 'gregory') return format.format(at);
  return format
    .formatToParts(at)
    .filter((part) => part.type !== 'era')
    .map((part) => (part.type === 'year' ? String(year) : part.value))
    .join('');
}

// A kind's name: an ASCII letter first, then ASCII letters, digits, underscores and spaces.
export function validKindName(name: string): boolean {
  return /^[A-Za-z][A-Za-z0-9_ ]*$/.test(name.trim());
}

// Citations of one or two digits raised as superscripts, only those of a passage given with the
// answer: a number the model made up ([7] of one passage, [0]) stays as typed, so that it does not
// pass for a source. Longer bracketed numbers stay as typed too.
export function raiseCitations(answer: string, sources: Record<string, unknown>): string {
  return answer.replace(/\[(\d{1,2})\]/g, (whole, n: string) =>
    String(Number(n)) in sources ? `<sup>[${n}]</sup>` : whole
  );
}

// A page number worth showing: set and not 0.
export function hasPage(page: number | null | undefined): page is number {
  return page != null && page !== 0;
}
