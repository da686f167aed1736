import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushSync } from 'svelte';
import { FakeCore } from '$lib/fake-core';
import { appStore, defaultBatch } from '$lib/store.svelte';
import { batchItem, fileUpload, opState } from '$lib/fake-records';
import type { BatchItem, BatchState, Operation, OpState, OpStatus } from '$lib/generated/page-records';
import { buttons, click, scrollList, settle, show } from '$lib/test-mount';
import Workbench from './Workbench.svelte';

let core: FakeCore;
let close: (() => void) | undefined;

export const item = (id: string, filename: string, ops: BatchItem['ops'] = {}, extra: Partial<BatchItem> = {}) =>
  batchItem(id, filename, { file: fileUpload(filename, { path: `/f/${filename}`, size: 1500 }), ops, ...extra });

function batch(over: Partial<BatchState> = {}) {
  appStore.batch = { ...defaultBatch(), ...over };
  flushSync();
}

const calls = (cmd: string) => core.sent.filter((s) => s.cmd === cmd).map((s) => s.args);
const runPill = (t: HTMLElement) => buttons(t, 'Feed the narv!')[0] as HTMLButtonElement;
const opButton = (t: HTMLElement, id: string) => t.querySelector(`[data-op="${id}"]`) as HTMLButtonElement;

async function open() {
  const v = show(Workbench, {});
  close = v.close;
  await settle();
  return v.target;
}

beforeEach(() => {
  core = new FakeCore();
  for (const cmd of ['batch_add', 'batch_remove', 'batch_clear', 'batch_set_selected', 'batch_set_options', 'batch_run', 'batch_stop', 'chat_close'] as const)
    core.on(cmd, () => null);
  core.on('chat_open', () => ({ id: 'c1', documents: ['a.pdf', 'b.txt'] }));
  batch();
});
afterEach(() => {
  close?.();
  close = undefined;
  vi.useRealTimers();
});

describe('the empty workbench', () => {
  it('shows the empty card, the options hint, no Clear, no chat pill and a disabled run pill', async () => {
    const t = await open();
    expect(t.querySelector('[data-empty]')?.textContent).toContain('Drop files in the pond');
    expect(t.textContent).toContain('PDFs, Word and PowerPoint files, pictures, audio and video.');
    expect(t.textContent).toContain('Pick Sniff PII, Redact, Share, Summarise or Chunk to see their options.');
    expect(buttons(t, 'Clear')).toHaveLength(0);
    expect(buttons(t, '💬 Chat')).toHaveLength(0);
    expect(runPill(t).disabled).toBe(true);
    expect(t.querySelectorAll('[data-dim="true"]')).toHaveLength(0);
  });

  it('answers a drag with the hungry line and green, and a drop with batch_add', async () => {
    const t = await open();
    core.event('drag-enter', { paths: ['/d/a.pdf'], position: { x: 1, y: 1 } });
    flushSync();
    expect(t.querySelector('[data-empty]')?.textContent).toContain('Let go! The narv is hungry');
    expect(t.querySelector('[data-pane="files"]')?.getAttribute('data-dragging')).toBe('true');
    core.event('drag-drop', { paths: ['/d/a.pdf', '/d/b c.txt'], position: { x: 1, y: 1 } });
    flushSync();
    expect(t.querySelector('[data-pane="files"]')?.getAttribute('data-dragging')).toBe('false');
    expect(calls('batch_add')).toEqual([{ paths: ['/d/a.pdf', '/d/b c.txt'] }]);
    core.event('drag-over', { position: { x: 1, y: 1 } });
    core.event('drag-leave', { position: { x: 0, y: 0 } });
    flushSync();
    expect(t.querySelector('[data-empty]')?.textContent).toContain('Drop files in the pond');
  });

  it('adds the chosen files and nothing for a cancelled dialog', async () => {
    const answers = [['/d/a.pdf', '/d/b.pdf'], null];
    core.on('plugin:dialog|open', () => answers.shift());
    const t = await open();
    click(buttons(t, '＋ Files')[0]);
    await settle();
    click(buttons(t, 'Choose files…')[0]);
    await settle();
    expect(calls('plugin:dialog|open')[0]).toEqual({ options: { multiple: true, directory: false, title: 'Choose files for the narv' } });
    expect(calls('batch_add')).toEqual([{ paths: ['/d/a.pdf', '/d/b.pdf'] }]);
  });

  it('stops following drops when it goes', async () => {
    const t = await open();
    close?.();
    close = undefined;
    await settle();
    core.event('drag-drop', { paths: ['/d/late.pdf'], position: { x: 0, y: 0 } });
    expect(calls('batch_add')).toEqual([]);
    expect(calls('plugin:event|unlisten')).toHaveLength(4);
    void t;
  });
});

describe('the run pill and the operation buttons', () => {
  it.each([
    [['extract'], ['archive.zip'], false],
    [['extract', 'share'], ['archive.zip'], true],
    [['pii-redact'], ['notes.txt'], false],
    [['pii-redact'], ['notes.txt', 'scan.PDF'], true],
    [[], ['scan.pdf'], false]
  ] as [Operation[], string[], boolean][])('selected %j over %j can run: %s', async (selected, names, enabled) => {
    batch({ selected, items: names.map((n, i) => item(String(i), n)) });
    const t = await open();
    expect(runPill(t).disabled).toBe(!enabled);
  });

  it('is disabled with every operation button while a run goes on, its remove buttons hidden', async () => {
    batch({ items: [item('1', 'a.pdf', { extract: { status: 'running', message: null, result: null } })], running: true });
    const t = await open();
    expect(runPill(t).disabled).toBe(true);
    expect([...t.querySelectorAll('[role=group] button')].every((b) => (b as HTMLButtonElement).disabled)).toBe(true);
    expect(t.querySelector('[aria-label="Files in the pond"]')!.hasAttribute('data-running')).toBe(true);
    expect(buttons(t, 'Remove a.pdf')[0].className).toContain('[[data-running]_&]:hidden');
    expect(buttons(t, 'Clear')).toHaveLength(0);
  });

  // A run held by a reply that trickles in is ended from here, not waited out.
  it('offers Stop only while a run goes on; it sends batch_stop, and the run pill returns when the run ends', async () => {
    batch({ items: [item('1', 'a.pdf')] });
    const t = await open();
    expect(buttons(t, 'Stop')).toHaveLength(0);
    batch({ items: [item('1', 'a.pdf', { extract: opState('running') })], running: true });
    expect(runPill(t).disabled).toBe(true);
    click(buttons(t, 'Stop')[0]);
    await settle();
    expect(calls('batch_stop')).toEqual([{}]);
    batch({ items: [item('1', 'a.pdf', { extract: opState('stopped') })], running: false });
    expect(buttons(t, 'Stop')).toHaveLength(0);
    expect(runPill(t).disabled).toBe(false);
    expect(t.querySelector('[data-item="1"] [data-status]')?.getAttribute('data-status')).toBe('stopped');
    click(t.querySelector('[data-item="1"] button')!);
    expect(t.querySelector('[data-pane="detail"] [data-status="stopped"]')?.textContent).toContain('Stopped');
  });

  it('dims, with files on the batch, what none takes unless it is selected', async () => {
    batch({ selected: ['extract', 'pii-redact'], items: [item('1', 'archive.zip')] });
    const t = await open();
    const dimmed = [...t.querySelectorAll('[data-dim="true"]')].map((b) => b.getAttribute('data-op'));
    expect(dimmed).toEqual(['chunk', 'summarise', 'chat', 'pii-detect']);
    expect(opButton(t, 'extract').getAttribute('aria-pressed')).toBe('true');
    expect(opButton(t, 'chunk').getAttribute('aria-pressed')).toBe('false');
    expect(opButton(t, 'share').title).toBe('A link that sinks after a while');
  });

  it('sends the whole new selection: a click appends or takes out', async () => {
    batch({ selected: ['extract', 'summarise'] });
    const t = await open();
    click(opButton(t, 'share'));
    click(opButton(t, 'extract'));
    expect(calls('batch_set_selected')).toEqual([{ selected: ['extract', 'summarise', 'share'] }, { selected: ['summarise'] }]);
    // Nothing changes on screen until the core says so.
    expect(opButton(t, 'share').getAttribute('aria-pressed')).toBe('false');
  });

  it('runs with resume false', async () => {
    batch({ items: [item('1', 'a.pdf')] });
    const t = await open();
    click(runPill(t));
    expect(calls('batch_run')).toEqual([{ resume: false }]);
  });
});

describe('the file list and the footer', () => {
  it.each([
    [1, '1 file in the pond'],
    [2, '2 files in the pond']
  ])('%d files read %s', async (n, line) => {
    batch({ items: Array.from({ length: n }, (_, i) => item(String(i), `f${i}.pdf`)) });
    const t = await open();
    expect(t.querySelector('footer')?.textContent).toContain(line);
  });

  it('shows size, chips in catalogue order with their tooltips, and the first running message', async () => {
    batch({
      items: [
        item('1', 'a.pdf', {
          share: { status: 'queued', message: null, result: null },
          extract: { status: 'done', message: null, result: null },
          summarise: { status: 'running', message: 'Summarising page 2', result: null },
          'pii-detect': { status: 'running', message: 'Sniffing', result: null },
          chunk: { status: 'error', message: 'The service said no', result: null }
        })
      ]
    });
    const t = await open();
    const chips = [...t.querySelectorAll('[data-item="1"] [data-status]')];
    expect(chips.map((c) => c.textContent?.trim())).toEqual(['✓Extract', '!Chunk', '…Summarise', '…Sniff PII', '◌Share']);
    expect(chips.map((c) => (c as HTMLElement).title)).toEqual(['Extract', 'The service said no', 'Summarising page 2', 'Sniffing', 'Share']);
    expect(t.querySelector('[data-running-message]')?.textContent).toBe('Summarising page 2');
    expect(t.querySelector('[data-item="1"]')?.textContent).toContain('1.5 KB');
  });

  it('redraws a row when the core moves its file on', async () => {
    batch({ items: [item('1', 'a.pdf', { extract: { status: 'queued', message: null, result: null } })] });
    const t = await open();
    batch({ items: [item('1', 'a.pdf', { extract: { status: 'running', message: 'Reading page 1', result: null } })] });
    expect(t.querySelector('[data-item="1"] [data-status]')?.getAttribute('data-status')).toBe('running');
    expect(t.querySelector('[data-running-message]')?.textContent).toBe('Reading page 1');
  });

  // A smooth animation on every running row made a window drawn without a graphics card draw
  // every frame; in steps that all fall on the page clock's beat, it draws once a step.
  it('animates running chips and the run clock in steps, every one on the page clock', async () => {
    const started = new Map<Element, { effect: { target: Element }; startTime: number | null }>();
    // The test's document runs no animations: each animated element gets one begun at 1234 ms.
    Object.defineProperty(document, 'getAnimations', {
      configurable: true,
      value() {
        for (const target of document.querySelectorAll('[class*="animate-"]'))
          if (!started.has(target)) started.set(target, { effect: { target }, startTime: 1234 });
        return [...started.values()];
      }
    });
    try {
      const ops = (status: OpStatus) => ({ extract: opState(status) });
      batch({ items: [item('1', 'a.pdf', ops('queued')), item('2', 'b.pdf', ops('queued'))], running: true });
      const t = await open();
      batch({ items: [item('1', 'a.pdf', ops('running')), item('2', 'b.pdf', ops('queued'))], running: true });
      batch({ items: [item('1', 'a.pdf', ops('running')), item('2', 'b.pdf', ops('running'))], running: true });
      await Promise.resolve();
      const chips = [...t.querySelectorAll('[data-status="running"]')];
      const hopping = t.querySelector('[data-clock] [aria-hidden="true"]')!;
      expect(chips).toHaveLength(2);
      for (const element of [...chips, hopping]) {
        expect(element.className).toMatch(/\banimate-(pulse|bounce)-stepped\b/);
        expect(element.className).not.toMatch(/\banimate-(pulse|bounce)(\s|$)/);
        expect(started.get(element)?.startTime).toBe(0);
      }
    } finally {
      delete (document as { getAnimations?: unknown }).getAnimations;
    }
  });

  // The page's font lacks some marks; finding the font that has them, first done for a run's
  // first chips, held a page of a thousand rows for hundreds of milliseconds.
  it('lays out every chip’s mark, unseen, before any row shows a chip', async () => {
    const t = await open();
    const marks = t.querySelector('[data-chip-marks]')!;
    expect(marks.getAttribute('aria-hidden')).toBe('true');
    expect(marks.className).toMatch(/\binvisible\b/);
    const statuses: OpStatus[] = ['queued', 'running', 'done', 'error', 'skipped', 'stopped'];
    const ops = Object.fromEntries(['extract', 'chunk', 'summarise', 'chat', 'pii-detect', 'pii-redact'].map((op, i) => [op, opState(statuses[i])]));
    batch({ items: [item('1', 'a.pdf', ops)] });
    const chips = [...t.querySelectorAll('[data-item] [data-status]')];
    expect(chips.map((c) => c.getAttribute('data-status'))).toEqual(statuses);
    for (const chip of chips) {
      expect(marks.textContent).toContain(chip.firstElementChild!.textContent);
      expect(marks.className).toContain(chip.className.match(/text-\[[^\]]+\]/)![0]);
    }
  });

  it('clears the batch', async () => {
    batch({ items: [item('1', 'a.pdf')] });
    const t = await open();
    click(buttons(t, 'Clear')[0]);
    expect(calls('batch_clear')).toEqual([{}]);
  });

  it('shows 0:00 while a running batch has no start, and counts from startedAt', async () => {
    vi.useFakeTimers({ now: Date.parse('2026-12-16T10:00:00Z'), toFake: ['setInterval', 'clearInterval', 'Date'] });
    batch({ items: [item('1', 'a.pdf')], running: true, startedAt: null });
    const t = await open();
    const clock = () => t.querySelector('[data-clock]')?.textContent?.replace(/\s+/g, ' ').trim();
    expect(clock()).toMatch(/Chewing… 0:00$/);
    vi.advanceTimersByTime(5000);
    flushSync();
    expect(clock()).toMatch(/Chewing… 0:00$/);
    batch({ items: [item('1', 'a.pdf')], running: true, startedAt: '2026-12-16T09:59:50Z' });
    vi.advanceTimersByTime(1000);
    flushSync();
    expect(clock()).toMatch(/Chewing… 0:16$/);
  });
});

describe('selection and the detail pane', () => {
  const done = opState('done', { result: { kind: 'summarise', summary: 'All in all fine.' } });

  it('shows the selected file, and back to the options when it is removed', async () => {
    batch({ items: [item('1', 'a.pdf'), item('2', 'b.pdf')] });
    const t = await open();
    click(t.querySelector('[data-item="2"] button') as HTMLElement);
    expect(t.querySelector('[data-detail]')?.getAttribute('data-detail')).toBe('2');
    expect(t.textContent).toContain('Pick what to do and feed the narv.');
    click(buttons(t, 'Remove b.pdf')[0]);
    expect(calls('batch_remove')).toEqual([{ id: '2' }]);
    expect(t.querySelector('[data-detail]')).toBeNull();
    expect(t.querySelector('[data-panel="options"]')).not.toBeNull();
  });

  it('returns to the overview when the selected file goes, and ⚙ clears the selection', async () => {
    batch({ items: [item('1', 'a.pdf')], combinedSummary: done });
    const t = await open();
    expect(t.querySelector('[data-panel="overview"]')?.textContent).toContain('All in all fine.');
    click(t.querySelector('[data-item="1"] button') as HTMLElement);
    expect(t.querySelector('[data-detail]')).not.toBeNull();
    click(buttons(t, 'Options')[0]);
    expect(t.querySelector('[data-panel="overview"]')).not.toBeNull();
    click(t.querySelector('[data-item="1"] button') as HTMLElement);
    // The core takes the file away: the detail pane falls back by itself.
    batch({ items: [], combinedSummary: done });
    expect(t.querySelector('[data-panel="overview"]')).not.toBeNull();
  });

  it.each([
    [{ status: 'running', message: null, result: null }, 'Writing the overview…'],
    [{ status: 'error', message: 'No summaries to combine', result: null }, 'No summaries to combine'],
    [{ status: 'error', message: null, result: null }, 'The overview failed']
  ] as [OpState, string][])('an overview %j reads %s', async (state, line) => {
    batch({ items: [item('1', 'a.pdf')], combinedSummary: state });
    const t = await open();
    expect(t.querySelector('[data-panel="overview"]')?.textContent).toContain(line);
  });

  it('lets the overview Options pill bring the options back until the next run', async () => {
    batch({ items: [item('1', 'a.pdf')], combinedSummary: done });
    const t = await open();
    const overview = t.querySelector('[data-panel="overview"]') as HTMLElement;
    click(buttons(overview, 'Options')[0]);
    expect(calls('batch_set_options')).toEqual([{ options: defaultBatch().options }]);
    expect(t.querySelector('[data-panel="options"]')).not.toBeNull();
    batch({ items: [item('1', 'a.pdf')], combinedSummary: null, running: true });
    batch({ items: [item('1', 'a.pdf')], combinedSummary: done, running: false });
    expect(t.querySelector('[data-panel="overview"]')).not.toBeNull();
  });
});

describe('the options panel', () => {
  const lastOptions = () => calls('batch_set_options').at(-1)?.options;
  const card = (t: HTMLElement, name: string) => t.querySelector(`[data-card="${name}"]`) as HTMLElement | null;
  const change = (el: Element | null | undefined, value: string | boolean) => {
    const input = el as HTMLInputElement;
    if (typeof value === 'boolean') input.checked = value;
    else input.value = value;
    input.dispatchEvent(new Event('change', { bubbles: true }));
    flushSync();
  };

  it.each([
    [['extract'], []],
    [['pii-detect'], ['Personal data']],
    [['pii-redact'], ['Personal data', 'Redaction']],
    [['share'], ['Sharing']],
    [['summarise', 'chunk'], ['Summaries', 'Chunks']]
  ] as [Operation[], string[]][])('selected %j shows the cards %j', async (selected, cards) => {
    batch({ selected });
    const t = await open();
    expect([...t.querySelectorAll('[data-card]')].map((c) => c.getAttribute('data-card'))).toEqual(cards);
  });

  it('shows the keep list only for redaction, the face style only with faces, the source only with redaction', async () => {
    batch({ selected: ['pii-detect', 'share'] });
    const t = await open();
    expect(card(t, 'Personal data')?.textContent).toContain('Always catch these words');
    expect(card(t, 'Personal data')?.textContent).not.toContain('Never black out these words');
    expect(card(t, 'Sharing')?.textContent).not.toContain('The redacted copy');
    batch({ selected: ['pii-redact', 'share'], options: { ...defaultBatch().options, faces: true } });
    expect(card(t, 'Personal data')?.textContent).toContain('Never black out these words');
    expect(card(t, 'Redaction')?.textContent).toContain('Cover faces with');
    expect(card(t, 'Sharing')?.textContent).toContain('The redacted copy');
    batch({ selected: ['pii-redact'] });
    expect(card(t, 'Redaction')?.textContent).not.toContain('Cover faces with');
  });

  it('sends the whole options with one key changed', async () => {
    batch({ selected: ['pii-detect', 'share', 'summarise'] });
    const t = await open();
    change(card(t, 'Personal data')?.querySelector('select'), 'financial');
    expect(lastOptions()).toEqual({ ...defaultBatch().options, piiGroup: 'financial' });
    change(card(t, 'Personal data')?.querySelector('input[type=checkbox]'), true);
    expect(lastOptions()).toEqual({ ...defaultBatch().options, faces: true });
    const [expiry, downloads] = card(t, 'Sharing')!.querySelectorAll('select');
    change(expiry, '900');
    expect(lastOptions()?.shareExpiry).toBe(900);
    change(downloads, '10');
    expect(lastOptions()?.shareMaxDownloads).toBe(10);
    change(downloads, '');
    expect(lastOptions()?.shareMaxDownloads).toBeNull();
    change(card(t, 'Summaries')?.querySelector('select'), 'long');
    expect(lastOptions()).toEqual({ ...defaultBatch().options, summaryLength: 'long' });
  });

  it('shows a stored null as No limit', async () => {
    batch({ selected: ['share'], options: { ...defaultBatch().options, shareMaxDownloads: null } });
    const t = await open();
    const downloads = card(t, 'Sharing')!.querySelectorAll('select')[1];
    expect(downloads.selectedOptions[0].textContent).toBe('No limit');
  });

  it.each([
    ['9', 5],
    ['', 1],
    ['4', 4]
  ])('the chunk window %j stores %d', async (entered, stored) => {
    batch({ selected: ['chunk'], options: { ...defaultBatch().options, enrichChunks: true } });
    const t = await open();
    const field = card(t, 'Chunks')?.querySelector('input[type=number]') as HTMLInputElement;
    change(field, entered);
    expect(lastOptions()).toEqual({ ...defaultBatch().options, enrichChunks: true, enrichWindow: stored });
    expect(field.value).toBe(String(stored));
  });

  it('sends the word lists whole', async () => {
    batch({ selected: ['pii-redact'], options: { ...defaultBatch().options, keepWords: ['ACME'] } });
    const t = await open();
    click(buttons(t, 'Remove ACME')[0]);
    expect(lastOptions()?.keepWords).toEqual([]);
  });
});

describe('the chat pill', () => {
  it('shows only with chat selected and some extracted text, and opens the panel in view, its question box focused', async () => {
    batch({ selected: ['chat'], items: [item('1', 'a.pdf')] });
    const t = await open();
    expect(buttons(t, '💬 Chat')).toHaveLength(0);
    batch({ selected: ['extract'], items: [item('1', 'a.pdf', {}, { extracted: { chunks: ['Some text.'], pageCount: null, tokens: 3 } })] });
    expect(buttons(t, '💬 Chat')).toHaveLength(0);
    batch({ selected: ['chat'], items: [item('1', 'a.pdf', {}, { extracted: { chunks: ['Some text.'], pageCount: null, tokens: 3 } })] });
    const broughtIntoView = vi.spyOn(Element.prototype, 'scrollIntoView');
    click(buttons(t, '💬 Chat')[0]);
    await settle();
    const panel = t.querySelector('[data-panel="chat"]')!;
    expect(panel.textContent).toContain('About a.pdf, b.txt');
    // Where the panel opens below the workbench it comes into view, and the question can be typed.
    expect(broughtIntoView.mock.contexts).toEqual([panel]);
    expect(document.activeElement).toBe(panel.querySelector('textarea[aria-label="Question"]'));
    broughtIntoView.mockRestore();
    click(buttons(t, 'Close the chat')[0]);
    await settle();
    expect(t.querySelector('[data-panel="chat"]')).toBeNull();
    expect(calls('chat_close')).toEqual([{ id: 'c1' }]);
  });

  it('starts afresh on a second press: the earlier chat closes and the panel empties', async () => {
    let n = 0;
    core.on('chat_open', () => ({ id: `c${++n}`, documents: [`doc${n}.pdf`] }));
    batch({ selected: ['chat'], items: [item('1', 'a.pdf', {}, { extracted: { chunks: ['Some text.'], pageCount: null, tokens: 3 } })] });
    const t = await open();
    click(buttons(t, '💬 Chat')[0]);
    await settle();
    expect(t.querySelector('[data-panel="chat"]')?.textContent).toContain('About doc1.pdf');
    click(buttons(t, '💬 Chat')[0]);
    await settle();
    expect(t.querySelectorAll('[data-panel="chat"]')).toHaveLength(1);
    expect(t.querySelector('[data-panel="chat"]')?.textContent).toContain('About doc2.pdf');
    expect(calls('chat_close')).toEqual([{ id: 'c1' }]);
  });

  it('closes the open chat when the screen goes', async () => {
    batch({ selected: ['chat'], items: [item('1', 'a.pdf', {}, { extracted: { chunks: ['Some text.'], pageCount: null, tokens: 3 } })] });
    const t = await open();
    click(buttons(t, '💬 Chat')[0]);
    await settle();
    close?.();
    close = undefined;
    await settle();
    expect(calls('chat_close')).toEqual([{ id: 'c1' }]);
  });
});

describe('a large batch', () => {
  const many = (n: number, status: OpStatus) =>
    Array.from({ length: n }, (_, i) => item(`id${i}`, `f${i}.pdf`, { extract: opState(status) }));
  const statuses = (t: HTMLElement) => [...t.querySelectorAll('[data-item] [data-status]')].map((e) => e.getAttribute('data-status'));

  it('draws the rows in view of a batch of ten thousand, the newest batch at once, and the others as it scrolls', async () => {
    const t = await open();
    batch({ items: many(10_000, 'queued') });
    flushSync();
    const drawn = () => [...t.querySelectorAll('[data-item]')].map((row) => row.getAttribute('data-item'));
    expect(drawn()[0]).toBe('id0');
    expect(drawn().length).toBeLessThan(100);
    expect(new Set(statuses(t))).toEqual(new Set(['queued']));
    batch({ items: many(10_000, 'running') });
    flushSync();
    expect(new Set(statuses(t))).toEqual(new Set(['running']));
    await scrollList(t.querySelector('[aria-label="Files in the pond"]')!, 5000 * 72);
    expect(drawn()).toContain('id5000');
    expect(drawn()).not.toContain('id0');
    expect(drawn().length).toBeLessThan(100);
  });

  it("hides every row's remove button at once while a run goes, and draws no row anew for it", async () => {
    const t = await open();
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    const list = () => t.querySelector('[aria-label="Files in the pond"]')!;
    const removeButtons = () => [...t.querySelectorAll('[data-item] [aria-label^="Remove "]')];
    batch({ items: many(120, 'done') });
    await vi.runAllTimersAsync();
    const rows = [...t.querySelectorAll('[data-item]')];
    const buttonsBefore = removeButtons();
    expect(buttonsBefore).toHaveLength(rows.length);
    expect(list().hasAttribute('data-running')).toBe(false);
    batch({ items: many(120, 'done'), running: true });
    // One change of the list, in this task: no row waits for its slice.
    expect(list().hasAttribute('data-running')).toBe(true);
    expect([...t.querySelectorAll('[data-item]')]).toEqual(rows);
    for (const [i, button] of removeButtons().entries()) {
      expect(button).toBe(buttonsBefore[i]);
      expect(button.className).toContain('[[data-running]_&]:hidden');
    }
    // A button still drawn takes nothing out of the running batch.
    (buttonsBefore[0] as HTMLButtonElement).click();
    expect(calls('batch_remove')).toEqual([]);
    batch({ items: many(120, 'done'), running: false });
    expect(list().hasAttribute('data-running')).toBe(false);
    expect(removeButtons()).toEqual(buttonsBefore);
  });
});
