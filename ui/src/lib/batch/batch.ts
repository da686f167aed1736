// What the batch screens compute from the core's batch: run clocks, option values, the chunk
// file, link lifetimes, entity groups, and the window's drag-and-drop events.
import { listen } from '$lib/bridge';
import { commands } from '$lib/commands';
import { dialogs } from '$lib/desktop';
import { errorText } from '$lib/errors';
import type { BatchItem, ChunkResult, Operation, OpStatus, PiiEntity, PiiRedactResult } from '$lib/generated/page-records';
import { counted, operations } from '$lib/operations';

// Minutes and seconds since the start; a run without a start time reads 0:00.
export function elapsedText(startedAt: string | null | undefined, now: number): string {
  const start = startedAt ? Date.parse(startedAt) : now;
  const seconds = Math.max(0, Math.round((now - (Number.isNaN(start) ? now : start)) / 1000));
  return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, '0')}`;
}

// The chunk window as a whole number from 1 to 5; an empty field counts as 0.
export function chunkWindowValue(entered: string | number): number {
  const n = typeof entered === 'number' ? entered : entered.trim() === '' ? 0 : Number(entered);
  if (!Number.isFinite(n)) return 1;
  return Math.min(5, Math.max(1, Math.round(n)));
}

export const downloadChoices: [string, number | null][] = [
  ['No limit', null],
  ['1', 1],
  ['3', 3],
  ['10', 10],
  ['100', 100]
];

// The "Downloads allowed" choice: the empty choice is no limit.
export function downloadsValue(choice: string): number | null {
  return choice === '' ? null : Number(choice);
}

// The chunk file: one object per chunk, its context only where there is one.
export function chunkFileText(chunks: string[], contexts?: ChunkResult['contexts']): string {
  const list = chunks.map((text, index) => {
    const context = contexts?.[index];
    return context ? { index, text, context } : { index, text };
  });
  return JSON.stringify(list, null, 2);
}

// How long a share link still lives, as drawn (no timer refreshes it).
export function timeLeft(expiresAt: string, now: number): string {
  const minutes = Math.round((Date.parse(expiresAt) - now) / 60000);
  if (minutes < 60) return `in ${Math.max(1, minutes)} min`;
  const hours = Math.round(minutes / 60);
  if (hours < 48) return `in ${counted(hours, 'hour')}`;
  return `in ${Math.round(hours / 24)} days`;
}

export type EntityGroup = { category: string; count: number; texts: string[] };

// How many of a group's texts are drawn; the rest are counted ("and 99,950 more").
export const shownTexts = 50;

// Detected texts by category: each text once, the biggest groups first, and of each group its
// first `shown` texts in sorted order with the number of all of them. A result of the service's
// size (a hundred thousand findings) is neither sorted whole nor drawn whole.
export function entityGroups(entities: Pick<PiiEntity, 'text' | 'category'>[], shown = shownTexts): EntityGroup[] {
  const groups = new Map<string, Set<string>>();
  for (const e of entities) {
    let set = groups.get(e.category);
    if (!set) groups.set(e.category, (set = new Set()));
    set.add(e.text);
  }
  const list = [...groups].map(([category, texts]) => ({ category, count: texts.size, texts: smallest(texts, shown) }));
  // Array sort is stable: equal groups keep their first appearance.
  list.sort((a, b) => b.count - a.count);
  return list;
}

// The `n` smallest texts by character code, sorted, in one pass that keeps only those `n`.
function smallest(texts: Iterable<string>, n: number): string[] {
  const kept: string[] = [];
  for (const text of texts) {
    if (kept.length === n && text >= kept[n - 1]) continue;
    let low = 0;
    let high = kept.length;
    while (low < high) {
      const mid = (low + high) >> 1;
      if (kept[mid] < text) low = mid + 1;
      else high = mid;
    }
    kept.splice(low, 0, text);
    if (kept.length > n) kept.pop();
  }
  return kept;
}

export const lastPart = (path: string) => path.slice(path.lastIndexOf('/') + 1);

// Pictures the webview can show as a preview of a redacted copy.
export function hasPreview(name: string): boolean {
  return /\.(png|jpe?g|webp|bmp)$/i.test(name);
}

// The extra line of a redaction: what was done, joined by " · ".
export function redactionSummary(r: Pick<PiiRedactResult, 'count' | 'audio' | 'facesCovered'>): string {
  const parts: string[] = [];
  if (r.count === 0) parts.push('Nothing needed blacking out');
  else if (typeof r.count === 'number' && r.count > 0) parts.push(counted(r.count, 'redaction'));
  if (r.audio === 'bleep') parts.push('speech bleeped');
  else if (r.audio === 'mute') parts.push('speech muted');
  if (r.facesCovered) parts.push('faces covered');
  return parts.join(' · ');
}

// Save dialogs: undefined when saved or cancelled, else the sentence of the failure.
export async function saveTextAs(text: string, name: string, title: string): Promise<string | undefined> {
  try {
    const to = await dialogs.save({ defaultPath: name, title });
    if (!to) return undefined;
    await commands.saveText(text, to);
    return undefined;
  } catch (e) {
    return errorText(e);
  }
}

export async function saveCopyAs(from: string, name: string, title: string): Promise<string | undefined> {
  try {
    const to = await dialogs.save({ defaultPath: name, title });
    if (!to) return undefined;
    await commands.saveCopy(from, to);
    return undefined;
  } catch (e) {
    return errorText(e);
  }
}

export type DragKind = 'enter' | 'over' | 'drop' | 'leave';
export type DragEvent = { kind: DragKind; paths: string[] };

// Follows the window's drag-and-drop events; the returned function ends that as soon as the
// subscriptions are in place.
export function followDrags(handler: (e: DragEvent) => void): () => void {
  const kinds: DragKind[] = ['enter', 'over', 'drop', 'leave'];
  const pending = Promise.all(
    kinds.map((kind) =>
      listen(`drag-${kind}`, (record) =>
        handler({ kind, paths: Array.isArray(record.payload?.paths) ? record.payload.paths : [] })
      )
    )
  );
  let ended = false;
  return () => {
    if (ended) return;
    ended = true;
    void pending.then((stops) => Promise.all(stops.map((stop) => stop())));
  };
}

export type Chip = { op: Operation; status: OpStatus; message: string | null };
export type FileRow = {
  id: string;
  filename: string;
  size: number;
  chips: Chip[];
  message: string | null;
};
export type RowCache = Map<string, { key: string; row: FileRow }>;

// What a file's row shows. A row whose content did not change keeps its object, so a "batch"
// event redraws only the rows that moved on, however long the list. Whether the batch runs is not
// a row's: the list hides every row's remove button at once while it does, so that a run's end
// redraws only the rows whose operations moved on.
export function fileRows(items: BatchItem[], cache: RowCache): FileRow[] {
  const seen = new Set<string>();
  const rows = items.map((item) => {
    let key = `${item.file.filename}\u0000${item.file.size}`;
    for (const op of operations) {
      const s = item.ops?.[op.id];
      if (s) key += `\u0000${op.id}\u0000${s.status}\u0000${s.message ?? '\u0001'}`;
    }
    seen.add(item.id);
    const kept = cache.get(item.id);
    if (kept && kept.key === key) return kept.row;
    const chips: Chip[] = [];
    let message: string | null = null;
    for (const op of operations) {
      const s = item.ops?.[op.id];
      if (!s) continue;
      chips.push({ op: op.id, status: s.status, message: s.message ?? null });
      if (message === null && s.status === 'running' && s.message) message = s.message;
    }
    const row: FileRow = { id: item.id, filename: item.file.filename, size: item.file.size, chips, message };
    cache.set(item.id, { key, row });
    return row;
  });
  for (const id of cache.keys()) if (!seen.has(id)) cache.delete(id);
  return rows;
}
