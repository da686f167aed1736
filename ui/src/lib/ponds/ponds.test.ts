import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushSync } from 'svelte';
import { pageBridge } from '$lib/bridge';
import { FakeCore } from '$lib/fake-core';
import { appStore } from '$lib/store.svelte';
import { renderMarkdown } from '$lib/markdown';
import { buttons, click, frame, longAnswer, sanitising, scrollList, settle, show } from '$lib/test-mount';
import { raiseCitations } from './pond-text';
import { ingestProgress as progress, modelState, pondDocument, pondView, timelineEvent, turn } from '$lib/fake-records';
import type {
  CommandStreams,
  EntityPage,
  GraphEntity,
  GraphNode,
  GraphPayload,
  Masking,
  Ontology,
  PondDocument,
  PondProgress,
  PondView,
  Proposal,
  SearchHit,
  Turn
} from '$lib/generated/page-records';
import AllPondsScreen from './AllPondsScreen.svelte';
import NewPondScreen from './NewPondScreen.svelte';
import OntologyEditor from './OntologyEditor.svelte';
import PondExportLock from './PondExportLock.svelte';
import PondQuestions from './PondQuestions.svelte';
import PondScreen from './PondScreen.svelte';
import PondUnlock from './PondUnlock.svelte';
import ReviewTab from './ReviewTab.svelte';
import ThingsTab from './ThingsTab.svelte';
import TimelineTab from './TimelineTab.svelte';

const nav = vi.hoisted(() => ({ goto: [] as string[] }));
vi.mock('$app/navigation', () => ({
  goto: async (to: string) => {
    nav.goto.push(to);
  }
}));

// The drawing needs a real canvas: the browser scenarios cover it. Its props are kept.
const drawing = vi.hoisted(() => ({ props: null as any }));
vi.mock('./PondGraphView.svelte', () => ({
  default: (_: unknown, props: any) => {
    drawing.props = props;
  }
}));

let core: FakeCore;
let close: (() => void) | undefined;
beforeEach(() => {
  core = new FakeCore();
  nav.goto = [];
  for (const cmd of ['open_path', 'reveal', 'pond_sync', 'pond_delete', 'model_download', 'pond_close', 'pond_set_cloud_answers'] as const)
    core.on(cmd, () => null);
  for (const cmd of ['pond_documents', 'pond_timeline', 'pond_proposals', 'pond_entities'] as const) core.on(cmd, () => []);
  core.on('pond_ontology', () => ontology());
  core.on('pond_graph', () => ({ nodes: [], edges: [], emptyText: null }));
  appStore.model = modelState();
});
afterEach(() => {
  close?.();
  close = undefined;
});

const calls = (cmd: string) => core.sent.filter((s) => s.cmd === cmd).map((s) => s.args);
const open = (component: any, props: Record<string, unknown> = {}) => {
  const v = show(component, props);
  close = v.close;
  return v.target;
};
const type = (input: Element | null, value: string) => {
  const el = input as HTMLInputElement;
  el.value = value;
  el.dispatchEvent(new Event('input', { bubbles: true }));
  flushSync();
};
const choose = (select: Element | null, value: string) => {
  const el = select as HTMLSelectElement;
  el.value = value;
  el.dispatchEvent(new Event('change', { bubbles: true }));
  flushSync();
};
const submit = (form: Element | null) => {
  (form as HTMLFormElement).dispatchEvent(new Event('submit', { bubbles: true, cancelable: true }));
  flushSync();
};
const button = (root: HTMLElement, name: string) => buttons(root, name)[0] as HTMLButtonElement;

function ontology(): Ontology {
  return {
    entityTypes: [
      { name: 'Person', description: 'People' },
      { name: 'Organization', description: 'Firms' }
    ],
    relationTypes: [{ name: 'works_for', description: 'Employment' }]
  };
}

const hit = (chunkId: number, over: Partial<SearchHit> = {}): SearchHit => ({
  chunkId,
  documentId: 1,
  title: `Doc ${chunkId}`,
  path: `/home/ann/Contracts/doc${chunkId}.pdf`,
  page: null,
  text: `Passage ${chunkId}`,
  snippet: '',
  marks: [],
  score: 1,
  ...over
});
const entity = (id: number, name: string, over: Partial<GraphEntity> = {}): GraphEntity => ({
  id,
  type: 'Person',
  name,
  aliases: [],
  mentionCount: 2,
  ...over
});

describe('PondScreen', () => {
  const screen = (over: Partial<PondView> = {}, id = 'p1') => {
    appStore.ponds = [pondView(over)];
    return open(PondScreen, { id });
  };

  it('shows only a line for a pond that is gone', () => {
    const t = screen({}, 'nope');
    expect(t.textContent?.trim()).toBe('That pond is gone.');
  });

  it('shows only the unlock card for a closed pond', () => {
    const t = screen({ locked: true, closed: true });
    expect(t.querySelector('[data-pond-unlock]')).not.toBeNull();
    expect(t.querySelector('[role=tablist]')).toBeNull();
    expect(t.querySelector('[data-pond-header]')).toBeNull();
    expect(t.textContent).toContain('Contracts is locked');
  });

  it.each([
    [{ documents: 1 }, '🌊 On this computer · 1 document · ~/Contracts, /srv/notes'],
    [{ documents: 0, mode: 'cloud', folders: ['/home/ann'] }, '☁️ Cloud-enhanced · 0 documents · ~'],
    [{ documents: 12, folders: ['/mnt/home/ann/x', '/home/'] }, '🌊 On this computer · 12 documents · /mnt/home/ann/x, /home/']
  ] as [Partial<PondView>, string][])('status line of %j', (over, line) => {
    const t = screen(over);
    expect(t.querySelector('[data-pond-status]')?.textContent?.replace(/\s+/g, ' ').trim()).toBe(line);
  });

  it.each([
    [null, null],
    ['details', '🙈 Personal data masked'],
    ['detailsAndNames', '🙈 Personal data masked, names too']
  ] as [Masking | null, string | null][])('masking %s', (masking, text) => {
    const t = screen({ masking });
    const line = [...t.querySelectorAll('p')].find((p) => p.textContent?.includes('masked'));
    expect(line?.textContent?.trim() ?? null).toBe(text);
  });

  it('fills its bar from "pond-progress" and disables "Update now" while reading', async () => {
    const t = screen({ running: false });
    expect(button(t, 'Update now').disabled).toBe(false);
    appStore.pondProgress({ id: 'p1', progress: progress({ total: 0, done: 0 }), running: true, documents: 12 });
    flushSync();
    // A pass of nothing is not running.
    expect(t.querySelector('[data-pond-progress]')).toBeNull();
    appStore.pondProgress({ id: 'p1', progress: progress({ total: 4, done: 1, current: '/home/ann/Contracts/a.pdf' }), running: true, documents: 12 });
    flushSync();
    expect(t.querySelector('[data-pond-progress]')?.textContent).toContain('1/4');
    expect((t.querySelector('[data-pond-progress] .bg-lily-400') as HTMLElement).style.width).toBe('25%');
    expect(t.textContent).toContain('Reading /home/ann/Contracts/a.pdf…');
    expect(button(t, 'Update now').disabled).toBe(true);
    click(button(t, 'Update now'));
    expect(calls('pond_sync')).toEqual([]);
  });

  it('shows "Update now" taking on a pond with nothing new: held, with an empty bar, until its pass ends and a moment has passed', async () => {
    vi.useFakeTimers();
    try {
      let end = () => {};
      core.on('pond_sync', () => new Promise((answer) => (end = () => answer(null))));
      const t = screen({ running: false, progress: progress({ total: 3, done: 3 }) });
      const held = () => button(t, 'Update now').disabled;
      click(button(t, 'Update now'));
      expect(calls('pond_sync')).toEqual([{ id: 'p1' }]);
      expect(held()).toBe(true);
      // The pass finds nothing to read.
      appStore.pondProgress({ id: 'p1', progress: progress({ total: 0, done: 0 }), running: true, documents: 12 });
      flushSync();
      expect(t.querySelector('[data-pond-progress]')?.textContent).toContain('0/0');
      await vi.advanceTimersByTimeAsync(5000);
      flushSync();
      expect(held()).toBe(true);
      end();
      await vi.advanceTimersByTimeAsync(0);
      flushSync();
      expect(held()).toBe(false);
      expect(t.querySelector('[data-pond-progress]')).toBeNull();
      // A pass that ends at once still shows for a moment.
      core.on('pond_sync', () => null);
      click(button(t, 'Update now'));
      await vi.advanceTimersByTimeAsync(0);
      flushSync();
      expect(held()).toBe(true);
      expect(t.querySelector('[data-pond-progress]')?.textContent).toContain('0/0');
      await vi.advanceTimersByTimeAsync(1000);
      flushSync();
      expect(held()).toBe(false);
    } finally {
      vi.useRealTimers();
    }
  });

  it('shows an empty bar and 0/0 for a running pass of nothing', () => {
    const t = screen({ running: true, progress: progress() });
    expect(t.querySelector('[data-pond-progress]')?.textContent).toContain('0/0');
    expect((t.querySelector('[data-pond-progress] .bg-lily-400') as HTMLElement).style.width).toBe('0%');
  });

  it('shows the search model giving the passages their vectors, and how it ended', () => {
    // A pass with no file to read whose passages get their vectors (a new model, a download).
    const t = screen({ running: true, progress: progress() });
    const bar = () => t.querySelector('[data-pond-progress]');
    const embedding = (over: Record<string, unknown>) => {
      appStore.pondProgress({ id: 'p1', progress: progress({ embedTotal: 5000, ...over }), running: true, documents: 12 });
      flushSync();
    };
    embedding({ embedding: true, embedDone: 1200 });
    expect(bar()?.textContent).toContain('1200/5000');
    expect((t.querySelector('[data-pond-progress] .bg-lily-400') as HTMLElement).style.width).toBe('24%');
    expect(t.querySelector('[data-pond-embedding]')?.textContent).toBe('Learning what the passages mean: 1,200 of 5,000…');
    expect(button(t, 'Update now').disabled).toBe(true);
    // A "ponds" event of the core (no pass runs: the backfill after a download) keeps the bar.
    appStore.ponds = [{ ...appStore.ponds[0], running: false }];
    flushSync();
    expect(bar()?.textContent).toContain('1200/5000');
    embedding({ embedding: false, embedDone: 5000 });
    expect(bar()).toBeNull();
    expect(t.querySelector('[data-pond-embedded]')?.textContent).toBe('All 5,000 passages can be found by what they mean.');
    expect(button(t, 'Update now').disabled).toBe(false);
    embedding({ embedding: false, embedDone: 1200 });
    expect(t.querySelector('[data-pond-embedded]')?.textContent).toBe(
      '1,200 of 5,000 passages can be found by what they mean; the rest wait for the search model.'
    );
  });

  it('counts the mapping from one, and lists missing folders shortened', () => {
    const t = screen({
      running: false,
      progress: progress({ graphDone: 0, graphTotal: 3, graphCurrent: 'Lease', missingFolders: ['/home/ann/Gone'] })
    });
    expect(t.querySelector('[data-pond-mapping]')?.textContent).toBe('Mapping Lease (1 of 3)…');
    expect(t.textContent).toContain('Not there right now (kept as they were): ~/Gone');
  });

  it('asks before deleting, then goes home', async () => {
    const t = screen();
    click(button(t, 'Delete…'));
    expect(t.textContent).toContain("Deletes the pond's index and summaries from this computer.");
    click(button(t, 'Keep'));
    expect(button(t, 'Yes, delete')).toBeUndefined();
    click(button(t, 'Delete…'));
    click(button(t, 'Yes, delete'));
    await settle();
    expect(calls('pond_delete')).toEqual([{ id: 'p1' }]);
    expect(nav.goto).toEqual(['/']);
  });

  it("stays with the core's sentence when the deletion couldn't be saved", async () => {
    core.on('pond_delete', () => {
      throw "Couldn't save the list of ponds: No space left on device";
    });
    const t = screen();
    click(button(t, 'Delete…'));
    click(button(t, 'Yes, delete'));
    await settle();
    expect(t.querySelector('[role=alert]')?.textContent).toBe("Couldn't save the list of ponds: No space left on device");
    expect(nav.goto).toEqual([]);
  });

  it.each([
    [{ ready: true, downloading: false, done: 0, total: 0, error: null }, null],
    [
      { ready: false, downloading: true, done: 1000000, total: 67179163, error: null },
      'Getting the search model (1 MB of 67.2 MB): until then, search finds exact words.'
    ],
    [
      { ready: false, downloading: false, done: 0, total: 0, error: 'The download stopped' },
      'Search finds exact words until the search model is here. Download it (66 MB) The download stopped'
    ]
  ])('model banner for %j', (model, text) => {
    appStore.model = model;
    const t = screen();
    expect(t.querySelector('[data-model-banner]')?.textContent?.replace(/\s+/g, ' ').trim() ?? null).toBe(text);
  });

  it('starts the model download', () => {
    appStore.model = { ready: false, downloading: false, done: 0, total: 0, error: null };
    const t = screen();
    click(button(t, 'Download it (66 MB)'));
    expect(calls('model_download')).toEqual([{}]);
  });

  it('labels its tabs with the counts and follows the end of a pass', async () => {
    core.on('pond_documents', () => [pondDocument(1, 'A', { path: '/a', size: 1500, pages: 0 })]);
    const t = screen();
    await settle();
    const labels = [...t.querySelectorAll('[role=tab]')].map((b) => b.textContent);
    expect(labels).toEqual(['Chat', 'Graph', 'Things (7)', 'Timeline', 'Review', 'Search', 'Documents (1)']);
    expect(t.querySelector('[aria-selected=true]')?.textContent).toBe('Chat');
    expect(calls('pond_documents')).toEqual([{ id: 'p1' }]);
    appStore.ponds = [pondView({ documents: 13 })];
    await settle();
    expect(calls('pond_documents').length).toBe(2);
    appStore.ponds = [pondView({ documents: 13, name: 'Renamed' })];
    await settle();
    expect(calls('pond_documents').length).toBe(2);
  });

  it('counts the documents in its header as a pass reports them, fetching the list one at a time', async () => {
    const held: ((list: PondDocument[]) => void)[] = [];
    core.on('pond_documents', () => new Promise((answer) => held.push(answer)));
    const t = screen({ documents: 0 });
    await settle();
    const status = () => t.querySelector('[data-pond-status]')?.textContent?.replace(/\s+/g, ' ');
    expect(status()).toContain('· 0 documents ·');
    for (let done = 1; done <= 3; done++) {
      appStore.pondProgress({ id: 'p1', progress: progress({ total: 9, done }), running: true, documents: done });
      flushSync();
      expect(status()).toContain(`· ${done} document${done === 1 ? '' : 's'} ·`);
    }
    // Reports without a count (as the browser scenarios' scripted core sends) leave it as it is.
    appStore.pondProgress({ id: 'p1', progress: progress({ total: 9, done: 4 }), running: true } as PondProgress);
    flushSync();
    expect(status()).toContain('· 3 documents ·');
    await settle();
    // The first fetch was still out: the three changes since then ask for one more fetch.
    expect(calls('pond_documents').length).toBe(1);
    held[0]([]);
    await settle();
    expect(calls('pond_documents').length).toBe(2);
    held[1]([pondDocument(1, 'A', { path: '/a', pages: 0 })]);
    await settle();
    expect(calls('pond_documents').length).toBe(2);
    expect([...t.querySelectorAll('[role=tab]')].at(-1)?.textContent).toBe('Documents (1)');
  });

  it('searches, shows snippets as text with highlights, and clears on a blank search without a call', async () => {
    core.on('pond_search', (a) =>
      a.query === 'none'
        ? []
        : [
            hit(1, { snippet: 'a < b <i>« Alice »</i> said', marks: [[11, 16]], page: 3 }),
            hit(2, { snippet: '', text: 'Plain passage', page: 0 })
          ]
    );
    const t = screen();
    click(t.querySelector('[role=tab]:nth-child(6)') as HTMLElement);
    const input = t.querySelector('[data-tab-search] input') as HTMLInputElement;
    expect(input.placeholder).toBe('Search Contracts: words, or what you mean');
    type(input, '  Alice ');
    submit(t.querySelector('[data-tab-search] form'));
    await settle();
    expect(calls('pond_search')).toEqual([{ id: 'p1', query: '  Alice ' }]);
    const cards = t.querySelectorAll('[data-hit]');
    expect(cards.length).toBe(2);
    const first = cards[0].querySelector('[data-snippet]')!;
    expect(first.textContent?.trim()).toBe('a < b <i>« Alice »</i> said');
    expect([...first.querySelectorAll('mark')].map((m) => m.textContent)).toEqual(['Alice']);
    expect(first.querySelector('i')).toBeNull();
    expect(cards[0].textContent).toContain('page 3');
    expect(cards[1].querySelector('[data-snippet]')?.textContent).toBe('Plain passage');
    expect(cards[1].textContent).not.toContain('page');
    click(buttons(cards[0] as HTMLElement, 'Doc 1')[0]);
    click(buttons(cards[0] as HTMLElement, 'Show in folder')[0]);
    expect(calls('open_path')).toEqual([{ path: '/home/ann/Contracts/doc1.pdf' }]);
    expect(calls('reveal')).toEqual([{ path: '/home/ann/Contracts/doc1.pdf' }]);

    type(input, '   ');
    submit(t.querySelector('[data-tab-search] form'));
    await settle();
    expect(calls('pond_search').length).toBe(1);
    expect(t.querySelectorAll('[data-hit]').length).toBe(0);

    type(input, 'none');
    submit(t.querySelector('[data-tab-search] form'));
    await settle();
    expect(t.querySelector('[data-tab-search]')?.textContent).toContain('Nothing found.');
  });

  it('shows a search failure on every tab until the next search, keeping the hits', async () => {
    let fail = false;
    core.on('pond_search', () => {
      if (fail) throw 'This pond is locked';
      return [hit(1)];
    });
    const t = screen();
    click(t.querySelector('[role=tab]:nth-child(6)') as HTMLElement);
    const input = t.querySelector('[data-tab-search] input') as HTMLInputElement;
    type(input, 'x');
    submit(t.querySelector('[data-tab-search] form'));
    await settle();
    fail = true;
    submit(t.querySelector('[data-tab-search] form'));
    await settle();
    expect(t.querySelector('[data-search-error]')?.textContent).toBe('This pond is locked');
    expect(t.querySelectorAll('[data-hit]').length).toBe(1);
    click(t.querySelector('[role=tab]:nth-child(4)') as HTMLElement);
    expect(t.querySelector('[data-search-error]')).not.toBeNull();
  });

  it('keeps the failures of earlier reports, each report bringing only the new ones, in the core\'s order', async () => {
    core.on('pond_documents', () => []);
    const t = screen({ running: true, progress: progress({ total: 4, failedFrom: 0, failedChanges: 0 }) });
    await settle();
    click(t.querySelector('[role=tab]:nth-child(7)') as HTMLElement);
    const report = (done: number, failed: Record<string, string>, from: number, changes: number) => {
      appStore.pondProgress({ id: 'p1', progress: progress({ total: 4, done, failed, failedFrom: from, failedChanges: changes }), running: true, documents: 12 });
      flushSync();
    };
    const listed = () => [...t.querySelectorAll('[data-tab-documents] details p')].map((p) => p.textContent);
    report(1, { 'm.txt': 'No text found' }, 0, 1);
    report(2, { 'b.txt': 'Empty' }, 1, 2);
    report(2, {}, 2, 2);
    report(3, { 'm.txt': 'Locked', 'z.txt': 'Empty' }, 2, 4);
    expect(t.querySelector('[data-tab-documents] summary')?.textContent).toBe("3 couldn't be read");
    expect(listed()).toEqual(['b.txt: Empty', 'm.txt: Locked', 'z.txt: Empty']);
    expect(calls('ponds_list')).toEqual([]);
    // A new pass starts its list again.
    report(0, {}, 0, 0);
    expect(t.querySelector('[data-tab-documents] summary')).toBeNull();
  });

  it('asks for every pond again when a report of failures went missing', async () => {
    core.on('pond_documents', () => []);
    core.on('ponds_list', () => [pondView({ progress: progress({ total: 4, done: 3, failed: { 'a.txt': 'Empty', 'b.txt': 'Empty' }, failedFrom: 0, failedChanges: 2 }) })]);
    const t = screen({ running: true, progress: progress({ total: 4, failedFrom: 0, failedChanges: 0 }) });
    await settle();
    click(t.querySelector('[role=tab]:nth-child(7)') as HTMLElement);
    appStore.pondProgress({ id: 'p1', progress: progress({ total: 4, done: 3, failed: { 'b.txt': 'Empty' }, failedFrom: 1, failedChanges: 2 }), running: true, documents: 12 });
    await settle();
    expect(calls('ponds_list')).toHaveLength(1);
    expect(t.querySelector('[data-tab-documents] summary')?.textContent).toBe("2 couldn't be read");
  });

  it('lists documents and the files that could not be read', async () => {
    core.on('pond_documents', () => [
      pondDocument(1, 'Lease', { path: '/a/lease.pdf', size: 1234567, pages: 4, summary: 'A lease.' }),
      pondDocument(2, 'Broken', { path: '/a/broken.pdf', size: 12, pages: 0, status: 'failed', error: 'Not a PDF' })
    ]);
    const t = screen({ progress: progress({ failed: { '/a/x.docx': 'Locked file', '/a/y.pdf': 'Empty' } }) });
    await settle();
    click(t.querySelector('[role=tab]:nth-child(7)') as HTMLElement);
    const tabText = t.querySelector('[data-tab-documents]')!;
    expect(tabText.querySelector('summary')?.textContent).toBe("2 couldn't be read");
    const cards = tabText.querySelectorAll('[data-document]');
    expect(cards[0].textContent).toContain('1.2 MB · 4 pages');
    expect(cards[0].querySelector('p.text-pond-700')?.textContent).toBe('A lease.');
    expect(cards[1].textContent).toContain('12 bytes');
    expect(cards[1].textContent).not.toContain('pages');
    expect(cards[1].querySelector('.text-bloom-500')?.textContent).toBe('Not a PDF');
  });

  it('draws a long list of documents as it scrolls', async () => {
    const doc = (i: number) => pondDocument(i, `Doc ${i}`, { path: `/a/${i}.pdf`, pages: 0 });
    core.on('pond_documents', () => Array.from({ length: 10_000 }, (_, i) => doc(i)));
    const t = screen({ documents: 10_000 });
    await settle();
    click(t.querySelector('[role=tab]:nth-child(7)') as HTMLElement);
    await settle();
    const drawn = () => [...t.querySelectorAll('[data-document] button:first-child')].map((b) => b.textContent?.trim());
    expect(drawn()[0]).toBe('Doc 0');
    expect(drawn().length).toBeLessThan(100);
    await scrollList(t.querySelector('[data-document]')!.parentElement!, 5000 * 96);
    expect(drawn()).toContain('Doc 5000');
    expect(drawn()).not.toContain('Doc 0');
    expect(drawn().length).toBeLessThan(100);
  });

  it('shows an empty Documents tab for a pond without documents', async () => {
    const t = screen({ documents: 0 });
    await settle();
    click(t.querySelector('[role=tab]:nth-child(7)') as HTMLElement);
    expect(t.querySelector('[role=tab]:nth-child(7)')?.textContent).toBe('Documents (0)');
    expect(t.querySelector('[data-tab-documents]')?.textContent?.trim()).toBe('');
  });

  it('opens the Things tab on its list, and the kinds editor from the tab bar', async () => {
    core.on('pond_entities', () => [entity(1, 'Alice')]);
    core.on('pond_entity', (a) => ({ entity: entity(a.entity, 'Alice'), mentions: [], neighbours: [] }));
    const t = screen();
    click(t.querySelector('[role=tab]:nth-child(3)') as HTMLElement);
    await settle();
    click(t.querySelector('[data-entity]') as HTMLElement);
    await settle();
    expect(t.querySelector('[data-entity-page]')).not.toBeNull();
    click(t.querySelector('[role=tab]:nth-child(3)') as HTMLElement);
    await settle();
    expect(t.querySelector('[data-entity-page]')).toBeNull();
    expect(t.querySelector('[data-entity]')).not.toBeNull();

    click(button(t, 'Kinds of things…'));
    await settle();
    expect(t.querySelector('[data-ontology-editor]')).not.toBeNull();
    click(button(t, 'Cancel'));
    expect(t.querySelector('[data-ontology-editor]')).toBeNull();
  });

  it('loads the graph with the pond, kind and switch, and again when the pond changes', async () => {
    const t = screen();
    click(t.querySelector('[role=tab]:nth-child(2)') as HTMLElement);
    await settle(10);
    expect(calls('pond_graph')).toEqual([{ id: 'p1', kind: null, documents: true }]);
    expect(calls('pond_ontology').length).toBe(1);
    choose(t.querySelector('[data-tab-graph] select'), 'Person');
    await settle();
    const box = t.querySelector('[data-tab-graph] input[type=checkbox]') as HTMLInputElement;
    box.click();
    flushSync();
    await settle();
    appStore.ponds = [pondView({ entities: 9 })];
    await settle();
    expect(calls('pond_graph').slice(1)).toEqual([
      { id: 'p1', kind: 'Person', documents: true },
      { id: 'p1', kind: 'Person', documents: false },
      { id: 'p1', kind: 'Person', documents: false }
    ]);
    // The choices outlive a visit to another tab.
    click(t.querySelector('[role=tab]:nth-child(1)') as HTMLElement);
    click(t.querySelector('[role=tab]:nth-child(2)') as HTMLElement);
    await settle(10);
    expect((t.querySelector('[data-tab-graph] select') as HTMLSelectElement).value).toBe('Person');
  });

  it("asks for the graph again only when this pond's own counts change", async () => {
    const t = screen();
    click(t.querySelector('[role=tab]:nth-child(2)') as HTMLElement);
    await settle(10);
    const asked = () => calls('pond_graph').length;
    expect(asked()).toBe(1);
    // Another pond reads, a sync that changes nothing starts and ends: the same graph.
    appStore.ponds = [pondView(), pondView({ id: 'p2', name: 'Notes', entities: 3 })];
    await settle();
    appStore.pondProgress({ id: 'p2', progress: progress({ total: 4, done: 1 }), running: true, documents: 12 });
    await settle();
    appStore.ponds = [pondView({ running: true, progress: progress({ total: 12 }) }), pondView({ id: 'p2', name: 'Notes', entities: 5 })];
    await settle();
    appStore.ponds = [pondView({ progress: progress({ total: 12, done: 12 }) }), pondView({ id: 'p2', name: 'Notes', entities: 5 })];
    await settle();
    expect(asked()).toBe(1);
    // This pond's graph grows: a document mapped, an entity found, a document read.
    appStore.pondProgress({ id: 'p1', progress: progress({ total: 12, done: 12, graphTotal: 3, graphDone: 1 }), running: true, documents: 12 });
    await settle();
    expect(asked()).toBe(2);
    appStore.ponds = [pondView({ entities: 8, progress: progress({ graphTotal: 3, graphDone: 1 }) })];
    await settle();
    expect(asked()).toBe(3);
    appStore.ponds = [pondView({ entities: 8, documents: 13, progress: progress({ graphTotal: 3, graphDone: 1 }) })];
    await settle();
    expect(asked()).toBe(4);
  });

  it('begins laying out the graph as its reply comes and hands that layout to the drawing', async () => {
    const node = (i: number): GraphNode => ({ id: `e${i}`, label: `E ${i}`, kind: 'entity', ref: i, type: 'Person', weight: 1, color: '#ffadd0' });
    const replies: GraphPayload[] = [
      { nodes: [node(1), node(2), node(3)], edges: [{ source: 'e1', target: 'e2', weight: 1, label: null, stated: 0, kind: 'entity' }], emptyText: null },
      { nodes: [], edges: [], emptyText: 'Nothing yet.' }
    ];
    for (const reply of replies) {
      core.on('pond_graph', () => reply);
      const t = screen();
      click(t.querySelector('[role=tab]:nth-child(2)') as HTMLElement);
      await settle(10);
      expect(drawing.props.data).toEqual(reply);
      if (reply.nodes.length === 0) {
        expect(drawing.props.early).toBeNull();
      } else {
        expect(drawing.props.early.payload).toBe(drawing.props.data);
        expect(drawing.props.early.start.x).toHaveLength(3);
        const placed = await drawing.props.early.placing;
        expect([...placed.x].every(Number.isFinite)).toBe(true);
      }
      close?.();
      close = undefined;
    }
  });

  it('draws the newest reply when an older one comes back after it', async () => {
    const graphOf = (label: string): GraphPayload => ({ nodes: [{ id: 'e1', label, kind: 'entity', ref: 1, type: 'Person', weight: 1, color: '#ffadd0' }], edges: [], emptyText: null });
    let answerFirst: (v: GraphPayload) => void = () => {};
    core.on('pond_graph', ({ kind }) => (kind === null ? new Promise((r) => (answerFirst = r)) : graphOf('Person only')));
    const t = screen();
    click(t.querySelector('[role=tab]:nth-child(2)') as HTMLElement);
    await settle(10);
    choose(t.querySelector('[data-tab-graph] select'), 'Person');
    await settle(10);
    expect(drawing.props.data.nodes[0].label).toBe('Person only');
    answerFirst(graphOf('Everything'));
    await settle(10);
    expect(drawing.props.data.nodes[0].label).toBe('Person only');
  });

  it('returns to the questions when the route moves to another pond', async () => {
    appStore.ponds = [pondView(), pondView({ id: 'p2', name: 'Notes' })];
    const v = show(PondScreen, { id: 'p1' });
    close = v.close;
    click(v.target.querySelector('[role=tab]:nth-child(5)') as HTMLElement);
    expect(v.target.querySelector('[aria-selected=true]')?.textContent).toBe('Review');
    close();
    const w = show(PondScreen, { id: 'p2' });
    close = w.close;
    expect(w.target.querySelector('[aria-selected=true]')?.textContent).toBe('Chat');
  });
});

// Answers pond_ask with channel messages, as the core sends them before its reply.
function asking(messages: CommandStreams['pond_ask'][], reply: Turn, gate?: Promise<void>) {
  core.on('pond_ask', async (args) => {
    const id = args.onEvent.__narvChannel;
    messages.forEach((m, i) => core.stream('pond_ask', id, i, m));
    if (gate) await gate;
    return core.ended('pond_ask', reply, [[id, messages.length]]);
  });
}

describe('PondQuestions', () => {
  const sources = {
    '1': hit(1, { page: 2 }),
    '2': hit(2, { page: 0 }),
    '3': hit(3)
  };
  const panel = (over = {}) => open(PondQuestions, { pond: pondView(over) });
  const ask = async (t: HTMLElement, q: string) => {
    type(t.querySelector('form input'), q);
    submit(t.querySelector('form'));
    await settle();
  };

  it('sends nothing for spaces and leaves the field', async () => {
    const t = panel();
    await ask(t, '   ');
    expect(calls('pond_ask')).toEqual([]);
    expect((t.querySelector('form input') as HTMLInputElement).value).toBe('   ');
  });

  it('lists the cited passages in citing order, raising only those: [7], [0] and [123] stay as typed', async () => {
    const answer = 'It says so [3], and here [1]; also [7], [0] and [123].';
    asking(
      [
        { kind: 'found', turn: turn('q', { sources, facts: ['Alice works for Acme'] }) },
        { kind: 'delta', text: 'It says so [3], ' },
        { kind: 'delta', text: 'and here [1]; also [7], [0] and [123].' }
      ],
      { question: 'q', answer, sources, facts: ['Alice works for Acme'], error: null }
    );
    const t = panel({ answers: true, mode: 'cloud' });
    await ask(t, ' q ');
    // The answer is drawn at the next frame, and its citations order the sources.
    await frame();
    expect(calls('pond_ask').map((a) => [a.id, a.question])).toEqual([['p1', 'q']]);
    const items = [...t.querySelectorAll('[data-source]')].map((b) => b.textContent?.replace(/\s+/g, ' ').trim());
    expect(items).toEqual(['[3] Doc 3', '[1] Doc 1, page 2']);
    const sups = [...t.querySelectorAll('[data-answer-text] sup')].map((s) => s.textContent);
    expect(sups).toEqual(['[3]', '[1]']);
    expect(t.querySelector('[data-answer-text]')?.textContent).toContain('also [7], [0] and [123].');
    expect(t.querySelector('[data-facts]')).toBeNull();
    expect(t.querySelector('[data-answers-offer]')).toBeNull();
    expect(t.textContent).not.toContain('Keep this pond to itself');
    click(t.querySelector('[data-source]') as HTMLElement);
    expect(calls('open_path')).toEqual([{ path: sources['3'].path }]);
  });

  it('without written answers lists every source ascending with its text, and the facts', async () => {
    const found = turn('q', { sources: { '3': sources['3'], '1': sources['1'] }, facts: ['F1', 'F2'] });
    asking([{ kind: 'found', turn: found }], found);
    const t = panel({ answers: false });
    expect(t.querySelector('[data-answers-offer]')).not.toBeNull();
    await ask(t, 'q');
    const items = [...t.querySelectorAll('[data-source]')].map((b) => b.textContent?.replace(/\s+/g, ' ').trim());
    expect(items).toEqual(['[1] Doc 1, page 2 Passage 1', '[3] Doc 3 Passage 3']);
    expect([...t.querySelectorAll('[data-facts] li')].map((l) => l.textContent)).toEqual(['F1', 'F2']);
    click(button(t, 'Answer with File Narvalet'));
    expect(calls('pond_set_cloud_answers')).toEqual([{ id: 'p1', on: true }]);
  });

  it('keeps each turn as it was shown when written answers are switched on or off', async () => {
    const sourcesOf = (t: HTMLElement, n: number) =>
      [...t.querySelectorAll('[data-turn]')[n].querySelectorAll('[data-source]')].map((b) => b.textContent?.replace(/\s+/g, ' ').trim());
    const factsOf = (t: HTMLElement, n: number) => [...t.querySelectorAll('[data-turn]')[n].querySelectorAll('[data-facts] li')].map((l) => l.textContent);
    appStore.ponds = [pondView({ answers: false })];
    const t = open(PondScreen, { id: 'p1' });
    const local = turn('here', { sources: { '1': sources['1'] }, facts: ['F1'] });
    asking([{ kind: 'found', turn: local }], local);
    await ask(t, 'here');
    appStore.ponds = [pondView({ answers: true })];
    flushSync();
    const written = turn('there', { answer: 'See [3].', sources: { '2': sources['2'], '3': sources['3'] }, facts: ['F2'] });
    asking([{ kind: 'found', turn: written }], written);
    await ask(t, 'there');
    await frame();
    expect(sourcesOf(t, 0)).toEqual(['[1] Doc 1, page 2 Passage 1']);
    expect(factsOf(t, 0)).toEqual(['F1']);
    expect(sourcesOf(t, 1)).toEqual(['[3] Doc 3']);
    expect(factsOf(t, 1)).toEqual([]);
    appStore.ponds = [pondView({ answers: false })];
    flushSync();
    expect(sourcesOf(t, 0)).toEqual(['[1] Doc 1, page 2 Passage 1']);
    expect(sourcesOf(t, 1)).toEqual(['[3] Doc 3']);
    expect(factsOf(t, 1)).toEqual([]);
  });

  it('with written answers but an empty answer lists every source without text', async () => {
    asking([{ kind: 'found', turn: turn('q', { sources }) }], turn('q', { sources, error: 'The narv ran out of breath' }));
    const t = panel({ answers: true });
    await ask(t, 'q');
    const items = [...t.querySelectorAll('[data-source]')].map((b) => b.textContent?.replace(/\s+/g, ' ').trim());
    expect(items).toEqual(['[1] Doc 1, page 2', '[2] Doc 2', '[3] Doc 3']);
    expect(t.textContent).toContain('The narv ran out of breath');
    click(button(t, 'Keep this pond to itself'));
    expect(calls('pond_set_cloud_answers')).toEqual([{ id: 'p1', on: false }]);
  });

  it("shows why the written answers couldn't be switched", async () => {
    core.on('pond_set_cloud_answers', () => {
      throw "Couldn't save the list of ponds: Permission denied";
    });
    const t = panel({ answers: false });
    click(button(t, 'Answer with File Narvalet'));
    await settle();
    expect(t.querySelector('[role=alert]')?.textContent).toBe("Couldn't save the list of ponds: Permission denied");
  });

  it('pulses only on the last turn while thinking, and sends nothing meanwhile', async () => {
    asking([], turn('one', { answer: 'First.' }));
    const t = panel({ answers: true });
    await ask(t, 'one');
    let release!: () => void;
    asking([], turn('two', { answer: 'Second.' }), new Promise((r) => (release = r)));
    await ask(t, 'two');
    expect(t.querySelectorAll('[data-pulse]').length).toBe(1);
    expect(t.querySelectorAll('[data-turn]')[1].querySelector('[data-pulse]')).not.toBeNull();
    expect(button(t, 'Thinking…').disabled).toBe(true);
    await ask(t, 'three');
    expect(calls('pond_ask').length).toBe(2);
    release();
    await settle();
    await frame();
    expect(t.querySelectorAll('[data-pulse]').length).toBe(0);
    expect(t.querySelectorAll('[data-turn]')[1].textContent).toContain('Second.');
  });

  it('draws a long answer once a frame, only what changed', async () => {
    const answer = longAnswer(16_000);
    let channel = 0;
    let end!: () => void;
    core.on('pond_ask', (args) => {
      channel = args.onEvent.__narvChannel;
      return new Promise((resolve) => {
        end = () => resolve(core.ended('pond_ask', turn('q', { answer, sources }), [[channel, 1 + Math.ceil(answer.length / 16)]]));
      });
    });
    const t = panel({ answers: true, mode: 'cloud' });
    await ask(t, 'q');
    core.stream('pond_ask', channel, 0, { kind: 'found', turn: turn('q', { sources }) });
    // 16 KB in pieces of 16 characters, each a task of the page, 16 pieces to a frame.
    const work = sanitising();
    let frames = 0;
    for (let at = 0, n = 1; at < answer.length; at += 16, n++) {
      core.stream('pond_ask', channel, n, { kind: 'delta', text: answer.slice(at, at + 16) });
      flushSync();
      if (n % 16 === 0) {
        await frame();
        frames++;
      }
    }
    end();
    await settle();
    await frame();
    const drawn = work.stop();
    // The ended blocks once, and at each frame the block still being written (at most 600
    // characters of markup here); drawing the whole answer anew for every piece is 500 times that.
    expect(drawn).toBeLessThan(renderMarkdown(answer).length + frames * 600);
    const shown = t.querySelector('[data-answer-text]') as HTMLElement;
    expect(shown.innerHTML).toBe(renderMarkdown(raiseCitations(answer, sources)));
  });

  it('shows a refusal as the panel error and keeps the question', async () => {
    core.on('pond_ask', () => {
      throw 'This pond is locked';
    });
    const t = panel();
    await ask(t, 'why');
    expect(t.querySelector('[role=alert]')?.textContent).toBe('This pond is locked');
    expect(t.querySelector('[data-question]')?.textContent).toBe('why');
    expect(button(t, 'Ask')).toBeDefined();
  });
});

describe('PondExportLock', () => {
  beforeEach(() => core.on('pond_set_passphrase', () => null));
  const lockPanel = (over: { locked?: boolean } = {}) => {
    const t = open(PondExportLock, { pond: pondView(over) });
    click(button(t, over.locked ? '🔒 Locked' : 'Lock…'));
    return t;
  };
  const lockWith = (t: HTMLElement, a: string, b: string) => {
    type(t.querySelector('input[placeholder=Passphrase]'), a);
    type(t.querySelector('input[placeholder=Again]'), b);
    click(button(t, 'Lock'));
  };

  it.each([
    ['abc', 'abc', 'At least 4 characters', null],
    ['long enough', 'long enougj', "The two don't match", null],
    ['🐊🐊🐊🐊', '🐊🐊🐊🐊', null, '🐊🐊🐊🐊'],
    [' sp ', ' sp ', null, ' sp ']
  ])('locking with %j and %j', async (a, b, error, sent) => {
    const t = lockPanel();
    lockWith(t, a, b);
    await settle();
    expect(t.querySelector('[role=alert]')?.textContent ?? null).toBe(error);
    expect(calls('pond_set_passphrase')).toEqual(sent === null ? [] : [{ id: 'p1', passphrase: sent }]);
    if (sent !== null) expect(t.querySelector('[data-panel]')).toBeNull();
  });

  it('takes the lock off with null, and closes the pond', async () => {
    const t = lockPanel({ locked: true });
    expect(t.textContent).toContain('Locked: it opens with its passphrase, and AI tools never see it.');
    click(button(t, 'Take the lock off…'));
    click(button(t, 'Yes, take it off'));
    await settle();
    expect(calls('pond_set_passphrase')).toEqual([{ id: 'p1', passphrase: null }]);
    expect(t.querySelector('[data-panel]')).toBeNull();
    click(button(t, '🔒 Locked'));
    click(button(t, 'Close it now'));
    expect(calls('pond_close')).toEqual([{ id: 'p1' }]);
  });

  it('shows a refusal from the core', async () => {
    core.on('pond_set_passphrase', () => {
      throw "Couldn't lock the pond: disk full";
    });
    const t = lockPanel();
    lockWith(t, 'abcd', 'abcd');
    await settle();
    expect(t.querySelector('[role=alert]')?.textContent).toBe("Couldn't lock the pond: disk full");
    expect(t.querySelector('[data-panel=lock]')).not.toBeNull();
  });

  it('toggles its panels, emptying the fields', () => {
    const t = lockPanel();
    type(t.querySelector('input[placeholder=Passphrase]'), 'secret');
    expect(button(t, 'Lock…').getAttribute('aria-expanded')).toBe('true');
    click(button(t, 'Export…'));
    expect(t.querySelector('[data-panel=export]')).not.toBeNull();
    click(button(t, 'Export…'));
    expect(t.querySelector('[data-panel]')).toBeNull();
    click(button(t, 'Lock…'));
    expect((t.querySelector('input[placeholder=Passphrase]') as HTMLInputElement).value).toBe('');
  });

  it('exports into the chosen folder, shows where and reveals it; a cancelled dialog does nothing', async () => {
    let folder: string | null = null;
    core.on('plugin:dialog|open', () => folder);
    core.on('pond_export', (a) => `${a.folder}/Contracts`);
    const t = open(PondExportLock, { pond: pondView() });
    click(button(t, 'Export…'));
    expect([...t.querySelectorAll('[data-panel=export] button')].map((b) => b.textContent)).toEqual([
      'Obsidian vault (Markdown)',
      'Spreadsheets (CSV)',
      'JSON',
      'GraphML (Gephi, yEd, Neo4j)'
    ]);
    click(button(t, 'JSON'));
    await settle();
    expect(calls('pond_export')).toEqual([]);
    expect(t.querySelector('[role=alert]')).toBeNull();
    expect(t.textContent).not.toContain('Exported to');
    expect(calls('plugin:dialog|open')[0].options).toMatchObject({ directory: true, title: 'Export into…' });
    folder = '/home/ann/Out';
    click(button(t, 'GraphML (Gephi, yEd, Neo4j)'));
    await settle();
    expect(calls('pond_export')).toEqual([{ id: 'p1', format: 'graphml', folder: '/home/ann/Out' }]);
    expect(t.textContent).toContain('Exported to /home/ann/Out/Contracts');
    expect(calls('reveal')).toEqual([{ path: '/home/ann/Out/Contracts' }]);
    expect(t.querySelector('[data-panel=export]')).not.toBeNull();
    core.on('pond_export', () => {
      throw 'Nothing to export yet';
    });
    click(button(t, 'CSV') ?? button(t, 'Spreadsheets (CSV)'));
    await settle();
    expect(t.querySelector('[role=alert]')?.textContent).toBe('Nothing to export yet');
    expect(t.textContent).not.toContain('Exported to');
  });
});

describe('PondUnlock', () => {
  it('opens with the passphrase, shows refusals, and keeps the field after one', async () => {
    let tries = 0;
    let release!: () => void;
    core.on('pond_unlock', async () => {
      tries++;
      if (tries === 1) throw "That's not the passphrase";
      if (tries === 2) throw 'Too many tries: wait 3 seconds';
      await new Promise<void>((r) => (release = r));
      return null;
    });
    const t = open(PondUnlock, { pond: pondView({ locked: true, closed: true }) });
    const field = t.querySelector('input') as HTMLInputElement;
    expect(document.activeElement).toBe(field);
    expect(button(t, 'Open').disabled).toBe(true);
    type(field, 'wrong');
    submit(t.querySelector('form'));
    await settle();
    expect(t.querySelector('[role=alert]')?.textContent).toBe("That's not the passphrase");
    expect(field.value).toBe('wrong');
    submit(t.querySelector('form'));
    await settle();
    expect(t.querySelector('[role=alert]')?.textContent).toBe('Too many tries: wait 3 seconds');
    type(field, 'right one');
    submit(t.querySelector('form'));
    await settle();
    expect(button(t, 'Open').disabled).toBe(true);
    release();
    await settle();
    expect(field.value).toBe('');
    expect(t.querySelector('[role=alert]')).toBeNull();
    expect(calls('pond_unlock').map((a) => a.passphrase)).toEqual(['wrong', 'wrong', 'right one']);
  });
});

describe('ThingsTab', () => {
  const people = [entity(1, 'Alice', { mentionCount: 1 }), entity(2, 'Bob'), entity(3, 'Acme', { type: 'Organization' })];
  const pageOf = (id: number): EntityPage => ({
    entity: id === 1 ? people[0] : entity(id, 'Bob', { aliases: ['Bobby', 'R. Bob'], mentionCount: 5 }),
    mentions: [
      { chunkId: 10, documentId: 1, title: 'Lease', path: '/a/lease.pdf', page: 0, text: 'Alice signs.' },
      { chunkId: 11, documentId: 1, title: 'Lease', path: '/a/lease.pdf', page: 2, text: 'Bob too.' }
    ],
    neighbours: [
      { entity: people[2], edge: { source: id, target: 3, type: 'works_for', weight: 2 } },
      { entity: people[2], edge: { source: 3, target: id, type: 'pays', weight: 1 } },
      { entity: people[1], edge: { source: 1, target: 2, type: null, weight: 4 } }
    ]
  });
  beforeEach(() => {
    core.on('pond_entities', (a) => people.filter((p) => p.name.toLowerCase().includes(a.query.trim().toLowerCase())));
    core.on('pond_entity', (a) => {
      if (a.entity === 99) throw "That's no longer in the pond";
      return pageOf(a.entity);
    });
    core.on('pond_merge', () => null);
  });

  it('shows its empty sentence before the first reply', () => {
    core.on('pond_entities', () => new Promise(() => {}));
    const t = open(ThingsTab, { pond: 'p1', open: null });
    expect(t.textContent).toContain('Nothing yet: the graph grows as the narv reads the pond.');
  });

  it('draws a long list as it scrolls', async () => {
    const many = Array.from({ length: 10_000 }, (_, i) => entity(i + 1, `Name ${i}`));
    core.on('pond_entities', () => many);
    const t = open(ThingsTab, { pond: 'p1', open: null });
    await settle();
    const drawn = () => [...t.querySelectorAll('[data-entity] b')].map((b) => b.textContent);
    expect(drawn()[0]).toBe('Name 0');
    expect(drawn().length).toBeLessThan(100);
    await scrollList(t.querySelector('[data-entity]')!.parentElement!.parentElement!, 5000 * 76);
    expect(drawn()).toContain('Name 5000');
    expect(drawn()).not.toContain('Name 0');
    expect(drawn().length).toBeLessThan(100);
  });

  it('draws the reply to the newest filter, whichever reply comes last', async () => {
    const answers = new Map<string, (list: GraphEntity[]) => void>();
    core.on('pond_entities', (a) => new Promise((done) => answers.set(a.query, done)));
    const t = open(ThingsTab, { pond: 'p1', open: null });
    await settle();
    type(t.querySelector('input'), 'bo');
    await settle();
    answers.get('bo')!([people[1]]);
    await settle();
    answers.get('')!(people);
    await settle();
    expect([...t.querySelectorAll('[data-entity]')].map((c) => c.textContent?.replace(/\s+/g, ' ').trim())).toEqual(['Bob Person · 2']);
  });

  it('filters by kind and find text as typed', async () => {
    const t = open(ThingsTab, { pond: 'p1', open: null });
    await settle();
    expect([...t.querySelectorAll('select option')].map((o) => o.textContent)).toEqual(['Everything', 'Person', 'Organization']);
    expect([...t.querySelectorAll('[data-entity]')].map((c) => c.textContent?.replace(/\s+/g, ' ').trim())).toEqual([
      'Alice Person · 1',
      'Bob Person · 2',
      'Acme Organization · 2'
    ]);
    choose(t.querySelector('select'), 'Person');
    type(t.querySelector('input'), ' bo');
    await settle();
    expect(calls('pond_entities')).toEqual([
      { id: 'p1', kind: null, query: '' },
      { id: 'p1', kind: 'Person', query: '' },
      { id: 'p1', kind: 'Person', query: ' bo' }
    ]);
  });

  it('draws an entity page: singular passages, aliases, chips by direction, pages only when set', async () => {
    const t = open(ThingsTab, { pond: 'p1', open: 1 });
    await settle();
    expect(t.querySelector('[data-entity-line]')?.textContent?.trim()).toBe('Person · in 1 passage');
    expect([...t.querySelectorAll('[data-chip]')].map((c) => c.textContent)).toEqual([
      'works for → Acme',
      '← pays Acme',
      'together ×4 Bob'
    ]);
    const mentions = [...t.querySelectorAll('[data-mention] b')].map((b) => b.textContent);
    expect(mentions).toEqual(['Lease', 'Lease, page 2']);
    click(t.querySelector('[data-mention]') as HTMLElement);
    expect(calls('open_path')).toEqual([{ path: '/a/lease.pdf' }]);
    click(t.querySelectorAll('[data-chip]')[2] as HTMLElement);
    await settle();
    expect(t.querySelector('[data-entity-line]')?.textContent?.trim()).toBe(
      'Person · in 5 passages · also written Bobby, R. Bob'
    );
    click(button(t, '← All things'));
    expect(t.querySelector('[data-entity-page]')).toBeNull();
  });

  it('merges into a candidate of the same type from the loaded list', async () => {
    const t = open(ThingsTab, { pond: 'p1', open: 1 });
    await settle();
    click(button(t, 'Same as something else…'));
    expect([...t.querySelectorAll('[data-merge] button')].map((b) => b.textContent)).toEqual(['Bob', 'Cancel']);
    click(button(t, 'Bob'));
    await settle();
    expect(calls('pond_merge')).toEqual([{ id: 'p1', gone: 1, keep: 2 }]);
    expect(calls('pond_entity').at(-1)).toEqual({ id: 'p1', entity: 2 });
    expect(t.querySelector('[data-merge]')?.textContent).toContain('Same as something else…');
  });

  it('offers no candidate when the find text leaves none', async () => {
    const t = open(ThingsTab, { pond: 'p1', open: null });
    await settle();
    type(t.querySelector('input'), 'ali');
    await settle();
    click(t.querySelector('[data-entity]') as HTMLElement);
    await settle();
    click(button(t, 'Same as something else…'));
    expect([...t.querySelectorAll('[data-merge] button')].map((b) => b.textContent)).toEqual(['Cancel']);
    expect(t.querySelector('[data-merge]')?.textContent).toContain('The same thing as…');
  });

  it('keeps what it showed when an entity is gone, and says so', async () => {
    const t = open(ThingsTab, { pond: 'p1', open: 99 });
    await settle();
    expect(t.querySelector('[role=alert]')?.textContent).toBe("That's no longer in the pond");
    expect(t.querySelector('[data-entity]')).not.toBeNull();
  });
});

describe('TimelineTab and ReviewTab', () => {
  it('shows the timeline by year, oldest year first', async () => {
    core.on('pond_timeline', () => [
      { day: '2021-05-02', label: 'May 2', chunkId: 1, title: 'B', path: '/b', with: [] },
      { day: '2019-07-04', label: '4 July', chunkId: 2, title: 'A', path: '/a', with: ['Alice', 'Acme'] }
    ]);
    const t = open(TimelineTab, { pond: 'p1' });
    expect(t.textContent).toContain('No dates yet: every dated fact the narv finds lands here, oldest first.');
    await settle();
    expect([...t.querySelectorAll('[data-year]')].map((y) => y.getAttribute('data-year'))).toEqual(['2019', '2021']);
    expect(t.textContent).toContain('with Alice, Acme');
    click(button(t, 'A'));
    expect(calls('open_path')).toEqual([{ path: '/a' }]);
  });

  it('draws a long timeline as it scrolls, each year headed where its entries begin', async () => {
    // Ten thousand entries, a hundred a year from 1900.
    const day = (i: number) => `${1900 + Math.floor(i / 100)}-01-${String((i % 28) + 1).padStart(2, '0')}`;
    core.on('pond_timeline', () => Array.from({ length: 10_000 }, (_, i) => timelineEvent(day(i), { title: `Doc ${i}`, path: `/a/${i}` })));
    const t = open(TimelineTab, { pond: 'p1' });
    await settle();
    const drawn = () => [...t.querySelectorAll('[data-event] button')].map((b) => b.textContent);
    const years = () => [...t.querySelectorAll('[data-year]')].map((y) => y.getAttribute('data-year'));
    expect(drawn()[0]).toBe('Doc 0');
    expect(drawn().length).toBeLessThan(100);
    expect(years()).toEqual(['1900']);
    // Each entry stands as 64 pixels until drawn, and each year's heading as one entry more.
    await scrollList(t.querySelector('[data-event]')!.parentElement!, 5000 * 64 + 50 * 64);
    expect(drawn()).toContain('Doc 5000');
    expect(drawn()).not.toContain('Doc 0');
    expect(drawn().length).toBeLessThan(100);
    expect(years()).toContain('1950');
    expect(years()).not.toContain('1900');
  });

  it('answers proposals and loads them again', async () => {
    let list = [
      { id: 5, a: entity(1, 'Alice', { mentionCount: 3 }), b: entity(2, 'Alicia', { mentionCount: 1 }), reason: 'Similar person names' },
      { id: 6, a: entity(3, 'Bob'), b: entity(4, 'Bobby'), reason: 'Similar person names' }
    ];
    core.on('pond_proposals', () => list);
    core.on('pond_accept', () => {
      list = list.slice(1);
      return null;
    });
    core.on('pond_reject', () => {
      list = [];
      return null;
    });
    const t = open(ReviewTab, { pond: 'p1' });
    await settle();
    const row = t.querySelector('[data-proposal]')!;
    expect(row.textContent?.replace(/\s+/g, ' ')).toContain('Is Alice the same as Alicia? Similar person names');
    click(button(t, 'Same: keep Alicia (1)'));
    await settle();
    expect(calls('pond_accept')).toEqual([{ id: 'p1', proposal: 5, keep: 2 }]);
    expect(t.querySelectorAll('[data-proposal]').length).toBe(1);
    click(button(t, 'Different'));
    await settle();
    expect(calls('pond_reject')).toEqual([{ id: 'p1', proposal: 6 }]);
    expect(calls('pond_proposals').length).toBe(3);
    expect(t.querySelectorAll('[data-proposal]').length).toBe(0);
    expect(t.textContent).toContain("Nothing to review. When the narv isn't sure two names are the same thing, it asks here.");
  });

  it('says it is loading until the list comes, then draws it a screenful at a time', async () => {
    const held: ((list: Proposal[]) => void)[] = [];
    core.on('pond_proposals', () => new Promise((answer) => held.push(answer)));
    core.on('pond_reject', () => null);
    const t = open(ReviewTab, { pond: 'p1' });
    await settle();
    expect(t.querySelector('[data-review-loading]')?.textContent).toBe('Loading the names to review…');
    expect(t.textContent).not.toContain('Nothing to review');
    const many = Array.from({ length: 100 }, (_, i) => ({
      id: i + 1,
      a: entity(2 * i + 1, `Name ${i}`),
      b: entity(2 * i + 2, `Nome ${i}`),
      reason: 'Similar person names'
    }));
    held[0](many);
    await settle();
    expect(t.querySelector('[data-review-loading]')).toBeNull();
    expect(t.querySelectorAll('[data-proposal]').length).toBe(40);
    expect(t.querySelector('[data-review-more]')?.textContent?.replace(/\s+/g, ' ').trim()).toBe('Show more 60 more to review');
    click(button(t, 'Show more'));
    expect(t.querySelectorAll('[data-proposal]').length).toBe(80);
    // An answer loads the list again and keeps what was drawn.
    click(buttons(t.querySelectorAll('[data-proposal]')[79] as HTMLElement, 'Different')[0]);
    await settle();
    held[1](many.filter((p) => p.id !== 80));
    await settle();
    expect(t.querySelectorAll('[data-proposal]').length).toBe(80);
    click(button(t, 'Show more'));
    expect(t.querySelectorAll('[data-proposal]').length).toBe(99);
    expect(t.querySelector('[data-review-more]')).toBeNull();
  });

  it('draws the list asked for last, whichever reply comes last', async () => {
    const held: ((list: Proposal[]) => void)[] = [];
    core.on('pond_proposals', () => new Promise((answer) => held.push(answer)));
    core.on('pond_reject', () => null);
    const two = [5, 6].map((id) => ({ id, a: entity(id, `Name ${id}`), b: entity(id + 10, `Nome ${id}`), reason: 'Similar person names' }));
    const t = open(ReviewTab, { pond: 'p1' });
    await settle();
    held[0](two);
    await settle();
    for (const row of [...t.querySelectorAll('[data-proposal]')]) {
      click(buttons(row as HTMLElement, 'Different')[0]);
      await settle();
    }
    expect(held.length).toBe(3);
    held[2]([]);
    await settle();
    held[1](two.slice(1));
    await settle();
    expect(t.querySelectorAll('[data-proposal]').length).toBe(0);
  });

  it('says why when the list could not be loaded', async () => {
    core.on('pond_proposals', () => {
      throw 'This pond is locked';
    });
    const t = open(ReviewTab, { pond: 'p1' });
    await settle();
    expect(t.querySelector('[data-review-loading]')).toBeNull();
    expect(t.querySelector('[data-review-error]')?.textContent).toBe('This pond is locked');
  });
});

describe('OntologyEditor', () => {
  it.each([
    ['  Legal entity  ', true],
    ['2nd party', false],
    ['Müller', false],
    ['', false]
  ])('a kind named %j can be saved: %s', async (name, ok) => {
    core.on('pond_set_ontology', () => null);
    const closed: number[] = [];
    const t = open(OntologyEditor, { pond: 'p1', onclose: () => closed.push(1) });
    await settle();
    click(buttons(t, '＋ Add')[0]);
    const names = t.querySelectorAll('input[aria-label=Name]');
    type(names[2], name);
    const save = button(t, 'Save and rebuild the graph');
    expect(save.disabled).toBe(!ok);
    if (!ok) return;
    type(t.querySelectorAll('input[aria-label=Description]')[2], ' Firms and people ');
    click(save);
    await settle();
    expect(calls('pond_set_ontology')[0].ontology.entityTypes[2]).toEqual({ name: 'Legal entity', description: 'Firms and people' });
    expect(closed).toEqual([1]);
  });

  it('removes a row, and keeps the edits on a failed save', async () => {
    core.on('pond_set_ontology', () => {
      throw 'That pond is gone';
    });
    const t = open(OntologyEditor, { pond: 'p1', onclose: () => {} });
    await settle();
    click(button(t, 'Remove Organization'));
    expect(t.querySelectorAll('input[aria-label=Name]').length).toBe(2);
    click(button(t, 'Save and rebuild the graph'));
    await settle();
    expect(calls('pond_set_ontology')[0].ontology).toEqual({
      entityTypes: [{ name: 'Person', description: 'People' }],
      relationTypes: [{ name: 'works_for', description: 'Employment' }]
    });
    expect(t.querySelector('[role=alert]')?.textContent).toBe('That pond is gone');
  });
});

describe('NewPondScreen', () => {
  let picked: unknown = null;
  beforeEach(() => {
    picked = null;
    core.on('plugin:dialog|open', () => picked);
    core.on('pond_create', () => pondView({ id: 'new-id' }));
  });
  const screen = () => open(NewPondScreen);
  const nameField = (t: HTMLElement) => t.querySelector('input[placeholder=Contracts]') as HTMLInputElement;
  const add = async (t: HTMLElement, paths: unknown) => {
    picked = paths;
    click(button(t, '＋ Add a folder'));
    await settle();
  };
  const folderRows = (t: HTMLElement) => [...t.querySelectorAll('button[aria-label^="Remove "]')].map((b) => b.getAttribute('aria-label'));

  it('adds folders once each in the dialog order, and names the pond after the first', async () => {
    const t = screen();
    await add(t, '/home/ann/Contracts');
    expect(nameField(t).value).toBe('Contracts');
    await add(t, ['/srv/b', '/home/ann/Contracts', '/srv/a']);
    expect(folderRows(t)).toEqual(['Remove /home/ann/Contracts', 'Remove /srv/b', 'Remove /srv/a']);
    expect(t.textContent).toContain('~/Contracts');
    click(button(t, 'Remove /home/ann/Contracts'));
    expect(nameField(t).value).toBe('Contracts');
    await add(t, null);
    expect(folderRows(t).length).toBe(2);
    expect(calls('plugin:dialog|open')[0].options).toMatchObject({ directory: true, multiple: true });
  });

  it('keeps a name of spaces, and with it the button disabled', async () => {
    const t = screen();
    type(nameField(t), '   ');
    await add(t, ['/srv/x']);
    expect(nameField(t).value).toBe('   ');
    expect(button(t, 'Make the pond').disabled).toBe(true);
  });

  it('makes the pond with every choice, untrimmed name, then opens it', async () => {
    const t = screen();
    await add(t, ['/srv/x']);
    type(nameField(t), ' Deals ');
    (t.querySelector('input[value=cloud]') as HTMLInputElement).click();
    flushSync();
    const [kindSelect, maskSelect] = t.querySelectorAll('select');
    expect([...kindSelect.querySelectorAll('option')].map((o) => o.value)).toEqual(['general', 'legal', 'finance', 'research', 'hr']);
    choose(kindSelect, 'legal');
    choose(maskSelect, 'detailsAndNames');
    expect(t.textContent).toContain('Masked before anything is stored, so the pond never holds them.');
    click(button(t, 'Make the pond'));
    await settle();
    expect(calls('pond_create')).toEqual([
      { name: ' Deals ', folders: ['/srv/x'], mode: 'cloud', template: 'legal', masking: 'detailsAndNames', passphrase: null }
    ]);
    expect(nav.goto).toEqual(['/ponds/new-id']);
  });

  it('checks the passphrase only while the lock is on, and keeps what was typed', async () => {
    const t = screen();
    await add(t, ['/srv/x']);
    const lock = t.querySelector('input[type=checkbox]') as HTMLInputElement;
    lock.click();
    flushSync();
    const hint = () => t.querySelector('[data-passphrase-hint]')?.textContent?.trim();
    expect(hint()).toBe('At least 4 characters');
    type(t.querySelector('input[placeholder=Passphrase]'), '🐊🐊🐊');
    type(t.querySelector('input[placeholder=Again]'), '🐊🐊🐊');
    expect(hint()).toBe('At least 4 characters');
    expect(button(t, 'Make the pond').disabled).toBe(true);
    type(t.querySelector('input[placeholder=Passphrase]'), 'éàüö');
    expect(hint()).toBe("The two don't match");
    lock.click();
    flushSync();
    expect(button(t, 'Make the pond').disabled).toBe(false);
    lock.click();
    flushSync();
    expect((t.querySelector('input[placeholder=Passphrase]') as HTMLInputElement).value).toBe('éàüö');
    type(t.querySelector('input[placeholder=Again]'), 'éàüö');
    expect(hint()).toBe("There's no way to get it back: forget it and the pond has to be made again.");
    click(button(t, 'Make the pond'));
    await settle();
    expect(calls('pond_create')[0].passphrase).toBe('éàüö');
  });

  it('sends nothing of the passphrase with the lock off', async () => {
    const t = screen();
    await add(t, ['/srv/x']);
    const lock = t.querySelector('input[type=checkbox]') as HTMLInputElement;
    lock.click();
    flushSync();
    type(t.querySelector('input[placeholder=Passphrase]'), 'ab');
    lock.click();
    flushSync();
    click(button(t, 'Make the pond'));
    await settle();
    expect(calls('pond_create')[0].passphrase).toBe(null);
  });

  it('shows a failure in its alert line and keeps the form', async () => {
    core.on('pond_create', () => {
      throw 'A pond needs a name and at least one folder';
    });
    const t = screen();
    await add(t, ['/srv/x']);
    click(button(t, 'Make the pond'));
    await settle();
    expect(t.querySelector('[role=alert]')?.textContent).toBe('A pond needs a name and at least one folder');
    expect(nameField(t).value).toBe('x');
    expect(button(t, 'Make the pond').disabled).toBe(false);
  });

  it('imports a pond and points its folders at their new places', async () => {
    core.on('pond_import', () => ({ pond: pondView({ id: 'imp', name: 'Old deals' }), folders: ['/home/bo/Deals', '/data/x'] }));
    let fail = true;
    core.on('pond_relocate', () => {
      if (fail) throw 'That pond is gone';
      return pondView();
    });
    const t = screen();
    picked = '/tmp/deals.narv';
    click(button(t, 'Import it'));
    await settle();
    expect(calls('plugin:dialog|open')[0].options).toMatchObject({ filters: [{ name: 'Ponds', extensions: ['narv'] }] });
    expect(t.querySelector('[data-relocate] h2')?.textContent).toBe('“Old deals” came from another computer');
    expect(t.querySelector('[data-new-pond-form]')).toBeNull();
    expect(button(t, 'Open the pond').disabled).toBe(true);
    picked = '/home/ann/Deals';
    click(buttons(t, 'Choose…')[0]);
    await settle();
    expect(t.querySelector('[role=alert]')?.textContent).toBe('That pond is gone');
    fail = false;
    click(buttons(t, 'Choose…')[0]);
    await settle();
    expect(t.querySelector('[data-relocate]')?.textContent).toContain('~/Deals');
    expect(t.querySelector('[role=alert]')?.textContent).toBe('That pond is gone');
    picked = '/data/y';
    click(buttons(t, 'Choose…')[0]);
    await settle();
    expect(calls('pond_relocate').slice(1)).toEqual([
      { id: 'imp', from: '/home/bo/Deals', to: '/home/ann/Deals' },
      { id: 'imp', from: '/data/x', to: '/data/y' }
    ]);
    click(button(t, 'Open the pond'));
    await settle();
    expect(nav.goto).toEqual(['/ponds/imp']);
  });

  it('opens an imported pond without folders at once; a cancelled import does nothing', async () => {
    core.on('pond_import', () => ({ pond: pondView({ id: 'imp' }), folders: [] }));
    const t = screen();
    click(button(t, 'Import it'));
    await settle();
    expect(calls('pond_import')).toEqual([]);
    picked = '/tmp/a.narv';
    click(button(t, 'Import it'));
    await settle();
    expect(button(t, 'Open the pond').disabled).toBe(false);
  });
});

describe('AllPondsScreen', () => {
  it('searches every pond, keys hits by pond and passage, and notes the closed ponds', async () => {
    appStore.ponds = [pondView(), pondView({ id: 'p2', closed: true }), pondView({ id: 'p3', closed: true }), pondView({ id: 'p4', closed: true })];
    core.on('ponds_search_all', (a) =>
      a.query === 'fail'
        ? Promise.reject('The search broke')
        : [
            { pond: 'p1', pondName: 'Contracts', ...hit(1, { page: 4 }) },
            { pond: 'p9', pondName: 'Notes', ...hit(1, { page: 0 }) }
          ]
    );
    const t = open(AllPondsScreen);
    expect(t.querySelector('[data-closed-note]')?.textContent).toBe('3 locked ponds are left out until opened.');
    const input = t.querySelector('input') as HTMLInputElement;
    type(input, '   ');
    submit(t.querySelector('form'));
    await settle();
    expect(calls('ponds_search_all')).toEqual([]);
    type(input, ' lease ');
    submit(t.querySelector('form'));
    await settle();
    expect(calls('ponds_search_all')).toEqual([{ query: ' lease ' }]);
    const cards = t.querySelectorAll('[data-hit]');
    expect(cards.length).toBe(2);
    expect(cards[0].textContent).toContain('page 4');
    expect(cards[1].textContent).not.toContain('page');
    expect(cards[1].querySelector('a')?.getAttribute('href')).toBe('/ponds/p9');
    type(input, 'fail');
    submit(t.querySelector('form'));
    await settle();
    expect(t.querySelector('[role=alert]')?.textContent).toBe('The search broke');
    expect(t.querySelectorAll('[data-hit]').length).toBe(2);
    type(input, '');
    submit(t.querySelector('form'));
    await settle();
    expect(t.querySelectorAll('[data-hit]').length).toBe(0);
    appStore.ponds = [pondView(), pondView({ id: 'p2', closed: true })];
    flushSync();
    expect(t.querySelector('[data-closed-note]')?.textContent).toBe('1 locked pond is left out until opened.');
  });
});
