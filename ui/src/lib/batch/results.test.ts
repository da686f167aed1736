import { flushSync } from 'svelte';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { FakeCore } from '$lib/fake-core';
import { buttons, click, settle, show } from '$lib/test-mount';
import ItemDetail from './ItemDetail.svelte';
import ResultView from './ResultView.svelte';
import TextResultBlock from './TextResultBlock.svelte';

let core: FakeCore;
let close: (() => void) | undefined;
let savePaths: (string | null)[];

beforeEach(() => {
  core = new FakeCore();
  savePaths = [];
  core.on('plugin:dialog|save', () => savePaths.shift() ?? null);
  for (const cmd of ['save_text', 'save_copy', 'open_path', 'reveal', 'revoke_share'] as const) core.on(cmd, () => null);
});
afterEach(() => {
  close?.();
  close = undefined;
});

const calls = (cmd: string) => core.sent.filter((s) => s.cmd === cmd).map((s) => s.args);
function open(component: any, props: Record<string, unknown>) {
  const v = show(component, props);
  close = v.close;
  return v.target;
}
const view = (result: Record<string, unknown>, filename = 'report.final.pdf') => open(ResultView, { result, filename });

describe('the text block', () => {
  it.each([
    ['a megabyte on one line', 'word '.repeat(200_000)],
    ['a summary of ten thousand rows', '| row | value |\n'.repeat(10_000)]
  ])('opened, %s stands in pieces the page lays out only in view', (_, text) => {
    const t = open(TextResultBlock, { text, name: 'a.md', saveTitle: 'Save the text as…' });
    click(buttons(t, 'More')[0]);
    const pieces = [...t.querySelectorAll('pre [data-piece]')];
    expect(pieces.length).toBeGreaterThan(50);
    expect(Math.max(...pieces.map((p) => p.textContent!.length))).toBeLessThanOrEqual(4096);
    expect(pieces.every((p) => p.className.includes('[content-visibility:auto]'))).toBe(true);
    expect(t.querySelector('pre')?.textContent).toBe(text);
    click(buttons(t, 'Less')[0]);
    expect(t.querySelectorAll('pre [data-piece]')).toHaveLength(0);
  });

  it.each([
    [600, false],
    [601, true]
  ])('a text of %d characters is cut: %s', (length, cut) => {
    const t = open(TextResultBlock, { text: 'x'.repeat(length), name: 'a.md', saveTitle: 'Save the text as…' });
    expect(t.querySelector('pre')?.getAttribute('data-cut')).toBe(String(cut));
    expect(buttons(t, 'More')).toHaveLength(cut ? 1 : 0);
    if (cut) {
      expect(t.querySelector('pre')?.classList.contains('line-clamp-12')).toBe(true);
      click(buttons(t, 'More')[0]);
      expect(buttons(t, 'Less')).toHaveLength(1);
      expect(t.querySelector('pre')?.getAttribute('data-cut')).toBe('false');
      click(buttons(t, 'Less')[0]);
      expect(buttons(t, 'More')).toHaveLength(1);
    }
  });

  it.each([
    ['a long line', 'x'.repeat(100_000), 4000],
    ['many lines', 'line\n'.repeat(20_000), 'line\n'.repeat(11).length + 4],
    ['a pair at the cut', 'x'.repeat(3999) + '\u{1F600}'.repeat(1000), 3999]
  ])('a cut text (%s) puts only its first twelve lines in the page, and all of it when opened', (_, text, length) => {
    const t = open(TextResultBlock, { text, name: 'a.md', saveTitle: 'Save the text as…' });
    const pre = () => t.querySelector('pre')?.textContent ?? '';
    expect(pre()).toBe(text.slice(0, length));
    click(buttons(t, 'More')[0]);
    expect(pre()).toBe(text);
  });

  it('shows markdown as written, never as markup', () => {
    const t = open(TextResultBlock, { text: '# Title\n<img src=x onerror=alert(1)>', name: 'a.md', saveTitle: 'Save the text as…' });
    expect(t.querySelector('img')).toBeNull();
    expect(t.querySelector('pre')?.textContent).toBe('# Title\n<img src=x onerror=alert(1)>');
  });

  it('saves under the proposed name, shows a failure, and a cancelled dialog clears it', async () => {
    savePaths = ['/out/a.md', '/out/b.md', null];
    let fail = true;
    core.on('save_text', () => {
      if (fail) throw "Couldn't save it: No space left on device";
      return null;
    });
    const t = open(TextResultBlock, { text: 'hello', name: 'report.md', saveTitle: 'Save the text as…', note: '3 pages' });
    expect(t.textContent).toContain('3 pages');
    click(buttons(t, 'Save…')[0]);
    await settle();
    expect(calls('plugin:dialog|save')[0]).toEqual({ options: { defaultPath: 'report.md', title: 'Save the text as…' } });
    expect(calls('save_text')[0]).toEqual({ text: 'hello', to: '/out/a.md' });
    expect(t.textContent).toContain("Couldn't save it: No space left on device");
    fail = false;
    click(buttons(t, 'Save…')[0]);
    await settle();
    expect(t.textContent).not.toContain("Couldn't save it");
    fail = true;
    click(buttons(t, 'Save…')[0]);
    await settle();
    expect(calls('save_text')).toHaveLength(2);
    expect(t.textContent).not.toContain("Couldn't save it");
  });
});

describe('result views', () => {
  it.each([
    [null, ''],
    [0, ''],
    [1, '1 page'],
    [12, '12 pages']
  ])('an extraction with pageCount %j notes %j', (pageCount, note) => {
    const t = view({ kind: 'extract', markdown: 'text', pageCount });
    const line = t.querySelector('[data-text-block] span.text-xs');
    expect(line?.textContent ?? '').toBe(note);
  });

  it('proposes stem names for extractions and summaries', async () => {
    savePaths = ['/o/x'];
    const t = view({ kind: 'summarise', summary: 'Gist', tokens: 2 });
    click(buttons(t, 'Save…')[0]);
    await settle();
    expect(calls('plugin:dialog|save')[0].options.defaultPath).toBe('report.final.summary.md');
  });

  it('groups the token count of a chat result with the locale', () => {
    const t = view({ kind: 'chat', text: '', tokens: 12345 });
    expect(t.textContent).toContain(`Ready to chat: ${(12345).toLocaleString()} tokens of text.`);
  });

  it('shows five of twelve chunks and saves all twelve', async () => {
    const chunks = Array.from({ length: 12 }, (_, i) => `chunk ${i}`);
    const contexts = chunks.map((_, i) => (i === 1 ? 'about the start' : ''));
    savePaths = ['/o/chunks.json'];
    const t = view({ kind: 'chunk', chunks, contexts });
    expect(t.textContent).toContain('12 chunks');
    expect(t.querySelectorAll('[data-chunk]')).toHaveLength(5);
    expect(t.querySelectorAll('[data-chunk] .italic')).toHaveLength(1);
    click(buttons(t, 'Save…')[0]);
    await settle();
    expect(calls('plugin:dialog|save')[0].options.defaultPath).toBe('report.final.chunks.json');
    const saved = JSON.parse(calls('save_text')[0].text);
    expect(saved).toHaveLength(12);
    expect(saved[1]).toEqual({ index: 1, text: 'chunk 1', context: 'about the start' });
    expect(saved[0]).toEqual({ index: 0, text: 'chunk 0' });
  });

  it.each([
    [{ entities: [], faces: 0 }, 'No personal data found.', 0],
    [{ entities: [] }, 'No personal data found.', 0],
    [{ entities: [], faces: 2 }, '0 found, 2 faces', 0],
    [
      {
        entities: [
          { text: 'Ann', category: 'NAME' },
          { text: 'Ann', category: 'NAME' },
          { text: 'a@x.org', category: 'EMAIL' }
        ],
        faces: 1
      },
      '3 found, 1 face',
      2
    ]
  ])('a detection %j reads %s with %d groups', (result, line, groups) => {
    const t = view({ kind: 'piiDetect', ...result });
    expect(t.textContent).toContain(line);
    expect(t.querySelectorAll('details')).toHaveLength(groups);
    for (const d of t.querySelectorAll('details')) expect((d as HTMLDetailsElement).open).toBe(false);
    if (groups) expect(t.querySelector('summary')?.textContent).toBe('NAME (1)');
  });

  it('draws nothing inside a closed group, and of an open one its first texts and how many more', () => {
    const entities = Array.from({ length: 100_000 }, (_, i) => ({ text: `person ${String(i).padStart(6, '0')}`, category: 'NAME' }));
    entities.push({ text: 'a@x.org', category: 'EMAIL' });
    const t = view({ kind: 'piiDetect', entities, faces: 0 });
    expect(t.textContent).toContain('100001 found');
    expect([...t.querySelectorAll('summary')].map((s) => s.textContent)).toEqual(['NAME (100000)', 'EMAIL (1)']);
    expect(t.querySelectorAll('details li')).toHaveLength(0);
    const [names, emails] = t.querySelectorAll('details');
    (names as HTMLDetailsElement).open = true;
    names.dispatchEvent(new Event('toggle'));
    flushSync();
    const drawn = [...names.querySelectorAll('li')].map((li) => li.textContent?.trim());
    expect(drawn).toHaveLength(51);
    expect(drawn.slice(0, 2)).toEqual(['person 000000', 'person 000001']);
    expect(drawn.at(-1)).toBe('and 99,950 more');
    expect(emails.querySelectorAll('li')).toHaveLength(0);
    (names as HTMLDetailsElement).open = false;
    names.dispatchEvent(new Event('toggle'));
    flushSync();
    expect(names.querySelectorAll('li')).toHaveLength(0);
  });

  it.each([
    ['/out/scan-redacted.JPG', true],
    ['/out/scan-redacted.tif', false]
  ])('a redacted copy %s has a preview: %s', (file, shown) => {
    const t = view({ kind: 'piiRedact', file, count: null, isVideo: false, facesCovered: false }, 'scan.jpg');
    const img = t.querySelector('img');
    expect(!!img).toBe(shown);
    if (img) {
      expect(img.alt).toBe('Redacted copy');
      // A preview of the size drawn, made by the window, never the picture whole.
      expect(img.getAttribute('src')).toBe('asset://localhost/' + encodeURIComponent(file) + '?preview=512');
    }
    expect(t.querySelector('[data-summary]')?.textContent).toBe('');
  });

  it('opens, reveals and saves a redacted copy and its captions', async () => {
    savePaths = ['/home/u/copy.mp4', '/home/u/talk.vtt'];
    const file = '/out/talk-redacted.mp4';
    const t = view({ kind: 'piiRedact', file, count: 3, audio: 'bleep', captions: 'WEBVTT\n', isVideo: true, facesCovered: true }, 'talk.mp4');
    expect(t.querySelector('[data-summary]')?.textContent).toBe('3 redactions · speech bleeped · faces covered');
    expect(t.textContent).toContain('Automatic detection can miss personal details. Review the result before sharing it.');
    click(buttons(t, 'Open')[0]);
    click(buttons(t, 'Show in folder')[0]);
    click(buttons(t, 'Save as…')[0]);
    await settle();
    click(buttons(t, 'Save captions')[0]);
    await settle();
    expect(calls('open_path')).toEqual([{ path: file }]);
    expect(calls('reveal')).toEqual([{ path: file }]);
    expect(calls('plugin:dialog|save').map((a) => a.options.defaultPath)).toEqual(['talk-redacted.mp4', 'talk-redacted.vtt']);
    expect(calls('save_copy')).toEqual([{ from: file, to: '/home/u/copy.mp4' }]);
    expect(calls('save_text')).toEqual([{ text: 'WEBVTT\n', to: '/home/u/talk.vtt' }]);
  });

  const share = (over = {}) => ({
    kind: 'share',
    url: 'https://narv.example/s/abc',
    documentId: 'd1',
    shareId: 's1',
    expiresAt: new Date(Date.now() + 90 * 60_000).toISOString(),
    maxDownloads: null,
    source: 'redacted',
    containsPii: false,
    ...over
  });

  it('shows the link, its lifetime and downloads, and the warning for an original with personal data', () => {
    let t = view(share({ maxDownloads: 3 }));
    expect(t.querySelector('[data-lifetime]')?.textContent?.trim()).toBe('Sinks in 2 hours, or after 3 downloads');
    expect(t.querySelector('code')?.textContent).toBe('https://narv.example/s/abc');
    expect(t.textContent).not.toContain('⚠');
    close?.();
    t = view(share({ containsPii: true, maxDownloads: 1 }));
    expect(t.textContent).toContain('⚠ This is the original, and the narv found personal data in it.');
    expect(t.querySelector('[data-lifetime]')?.textContent?.trim()).toBe('Sinks in 2 hours, or after 1 download');
  });

  it('a link past its end reads Expired, with nothing to copy or sink', () => {
    for (const expiresAt of [new Date(Date.now() - 10 * 60_000).toISOString(), new Date(Date.now() - 5).toISOString()]) {
      const t = view(share({ expiresAt, maxDownloads: 3 }));
      expect(t.querySelector('[data-lifetime]')?.textContent?.trim()).toBe('Expired');
      expect(buttons(t, 'Sink it now')).toHaveLength(0);
      expect(t.querySelector('code')?.textContent).toBe('https://narv.example/s/abc');
      expect(t.querySelectorAll('button')).toHaveLength(0);
      close?.();
      close = undefined;
    }
  });

  it('sinks a link: a failure stays and can be tried again, success strikes it through', async () => {
    let fail = true;
    core.on('revoke_share', () => {
      if (fail) throw 'The narv is offline';
      return null;
    });
    const t = view(share());
    click(buttons(t, 'Sink it now')[0]);
    await settle();
    expect(t.querySelector('[data-error]')?.textContent).toBe('The narv is offline');
    expect(buttons(t, 'Sink it now')).toHaveLength(1);
    fail = false;
    click(buttons(t, 'Sink it now')[0]);
    await settle();
    expect(calls('revoke_share')).toEqual([
      { documentId: 'd1', shareId: 's1', historyId: null },
      { documentId: 'd1', shareId: 's1', historyId: null }
    ]);
    expect(buttons(t, 'Sink it now')).toHaveLength(0);
    expect(t.querySelector('[data-lifetime]')?.textContent?.trim()).toBe('Sunk early');
    expect(t.querySelector('code')?.classList.contains('line-through')).toBe(true);
    expect(t.querySelector('[data-error]')).toBeNull();
  });
});

describe('the item detail', () => {
  const item = (ops: Record<string, unknown>) => ({ id: 'i1', file: { filename: 'notes.txt', size: 10 }, ops });

  it('has one card per operation with a state, in catalogue order, each by its status', () => {
    const t = open(ItemDetail, {
      item: item({
        share: { status: 'skipped', message: 'The narv can\'t chew this file type', result: null },
        'pii-redact': { status: 'skipped', message: null, result: null },
        extract: { status: 'done', message: 'Read with OCR', result: { kind: 'extract', markdown: 'Hi', pageCount: 1 } },
        chunk: { status: 'queued', message: null, result: null },
        summarise: { status: 'running', message: null, result: null },
        'pii-detect': { status: 'error', message: null, result: null },
        chat: { status: 'done', message: null, result: null }
      })
    });
    const cards = [...t.querySelectorAll('article')];
    expect(cards.map((c) => c.getAttribute('data-op'))).toEqual(['extract', 'chunk', 'summarise', 'chat', 'pii-detect', 'pii-redact', 'share']);
    const body = (i: number) => cards[i].textContent?.replace(cards[i].querySelector('header')?.textContent ?? '', '').trim();
    expect(body(0)).toContain('Hi');
    expect(body(0)).toContain('Read with OCR');
    expect(body(1)).toBe('Waiting…');
    expect(body(2)).toBe('Chewing…');
    expect(body(3)).toBe('');
    expect(body(4)).toBe('Something went wrong');
    expect(body(5)).toBe('Something went wrong');
    expect(body(6)).toBe("The narv can't chew this file type");
    expect(cards.map((c) => (c as HTMLElement).style.getPropertyValue('--pop-delay'))).toEqual(['0ms', '60ms', '120ms', '180ms', '240ms', '300ms', '360ms']);
    expect(cards[4].className).toContain('bg-bloom-200');
    expect(cards[0].className).toContain('bg-white');
  });

  it('asks for a run when nothing has happened yet', () => {
    const t = open(ItemDetail, { item: item({}) });
    expect(t.querySelector('h2')?.textContent).toBe('notes.txt');
    expect(t.textContent).toContain('Pick what to do and feed the narv.');
  });
});
