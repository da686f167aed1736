import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushSync } from 'svelte';
import { FakeCore } from '$lib/fake-core';
import { appStore, defaultBatch } from '$lib/store.svelte';
import {
  allPondsHit,
  entityPage,
  graphEntity,
  historyEntry,
  mention,
  pondDocument,
  pondView,
  searchHit,
  timelineEvent,
  turn
} from '$lib/fake-records';
import type { PiiRedactResult } from '$lib/generated/page-records';
import { buttons, click, mountedInTest, settle, typeAndSubmit } from '$lib/test-mount';
import { toast, toastShownFor } from '$lib/toast.svelte';
import Workbench from '$lib/batch/Workbench.svelte';
import ResultView from '$lib/batch/ResultView.svelte';
import Toast from '$lib/components/Toast.svelte';
import AllPondsScreen from '$lib/ponds/AllPondsScreen.svelte';
import PondQuestions from '$lib/ponds/PondQuestions.svelte';
import PondScreen from '$lib/ponds/PondScreen.svelte';
import ThingsTab from '$lib/ponds/ThingsTab.svelte';
import TimelineTab from '$lib/ponds/TimelineTab.svelte';
import HistoryScreen from '$lib/screens/HistoryScreen.svelte';

vi.mock('$app/navigation', () => ({ goto: async () => {} }));
vi.mock('$lib/ponds/PondGraphView.svelte', () => ({ default: () => {} }));

let core: FakeCore;
const { open, closeAll } = mountedInTest();
const calls = (cmd: string) => core.sent.filter((s) => s.cmd === cmd).map((s) => s.args);

const lease = '/home/ann/Contracts/lease.pdf';
const opener = `Couldn't open ${lease}: no program on this computer opens PDF documents`;
const manager = 'No file manager answered, so the narv couldn\'t show that file in its folder.';

beforeEach(() => {
  core = new FakeCore();
  core.on('open_path', () => {
    throw opener;
  });
  core.on('reveal', () => {
    throw manager;
  });
  core.on('pond_ontology', () => ({ entityTypes: [], relationTypes: [] }));
  core.on('pond_entities', () => []);
  const passage = searchHit(1, { title: 'Lease', path: lease, text: 'Rent', snippet: '' });
  core.on('pond_documents', () => [pondDocument(1, 'Lease', { path: lease, pages: 0 })]);
  core.on('pond_search', () => [passage]);
  core.on('ponds_search_all', () => [allPondsHit(1, passage)]);
  core.on('pond_timeline', () => [timelineEvent('2019-07-04', { label: '4 July', title: 'Lease', path: lease })]);
  core.on('pond_entity', () => entityPage(graphEntity(1, 'Ann'), { mentions: [mention(1, { title: 'Lease', path: lease, text: 'Ann rents it' })] }));
  core.on('pond_ask', async (args) => {
    const id = args.onEvent.__narvChannel;
    const found = turn('rent?', { sources: { '1': passage } });
    core.stream('pond_ask', id, 0, { kind: 'found', turn: found });
    return core.ended('pond_ask', found, [[id, 1]]);
  });
  appStore.ponds = [
    pondView({ folders: ['/home/ann/Contracts'], entities: 1, documents: 1 })
  ];
  appStore.history = [
    historyEntry('h1', { filename: 'lease.pdf', source: lease, operations: ['pii-redact'], outputs: [lease], piiFound: 0 })
  ];
});
afterEach(() => {
  closeAll();
  toast.dismiss();
  vi.useRealTimers();
});

const tab = (t: HTMLElement, name: string) =>
  click([...t.querySelectorAll('[role=tab]')].find((b) => b.textContent?.startsWith(name)));
const named = (t: HTMLElement, name: string) => buttons(t, name)[0];

// Every link that hands a file to the desktop, with how to reach it; each click fails.
const redacted: PiiRedactResult = { kind: 'piiRedact', file: lease, count: 1, captions: null, audio: null, isVideo: false, facesCovered: false };
const links: [string, string, () => Promise<[HTMLElement, Element]>][] = [
  ['a Timeline entry', opener, async () => {
    const t = open(TimelineTab, { pond: 'p1' });
    await settle();
    return [t, named(t, 'Lease')];
  }],
  ['a chat source', opener, async () => {
    const t = open(PondQuestions, { pond: appStore.ponds[0] });
    typeAndSubmit(t.querySelector('form input'), 'rent?');
    await settle();
    return [t, t.querySelector('[data-source]')!];
  }],
  ['a Things mention', opener, async () => {
    const t = open(ThingsTab, { pond: 'p1', open: 1 });
    await settle();
    return [t, t.querySelector('[data-mention]')!];
  }],
  ["the workbench result's Open", opener, async () => {
    const t = open(ResultView, { result: redacted, filename: 'lease.pdf' });
    return [t, named(t, 'Open')];
  }],
  ["the workbench result's Show in folder", manager, async () => {
    const t = open(ResultView, { result: redacted, filename: 'lease.pdf' });
    return [t, named(t, 'Show in folder')];
  }],
  ['a search hit', opener, async () => {
    const t = open(PondScreen, { id: 'p1' });
    await settle();
    tab(t, 'Search');
    typeAndSubmit(t.querySelector('[data-tab-search] input'), 'rent');
    await settle();
    return [t, named(t.querySelector('[data-hit]')!, 'Lease')];
  }],
  ["a document's Show in folder", manager, async () => {
    const t = open(PondScreen, { id: 'p1' });
    await settle();
    tab(t, 'Documents');
    return [t, named(t.querySelector('[data-document]')!, 'Show in folder')];
  }],
  ['a hit of every pond', opener, async () => {
    const t = open(AllPondsScreen);
    typeAndSubmit(t.querySelector('form input'), 'rent');
    await settle();
    return [t, named(t.querySelector('[data-hit]')!, 'Lease')];
  }],
  ["a history entry's Show output", manager, async () => {
    const t = open(HistoryScreen);
    return [t, named(t, 'Show output')];
  }]
];

describe('an open the desktop refuses', () => {
  it.each(links)("%s shows the core's sentence over the screen and moves nothing on it", async (_, sentence, reach) => {
    const shown = open(Toast);
    const [t, link] = await reach();
    const before = t.innerHTML;
    click(link);
    await settle();
    expect(shown.querySelector('[data-toast] p')?.textContent).toBe(sentence);
    expect(shown.querySelector('[data-toast]')?.getAttribute('role')).toBe('alert');
    // Nothing was put into the screen itself: the rows stay where the pointer left them.
    expect(t.innerHTML).toBe(before);
    expect(t.querySelector('[role=alert]')).toBeNull();
  });

  it('goes after a while or when dismissed, and a second failure shows anew', async () => {
    vi.useFakeTimers();
    const shown = open(Toast);
    toast.say('One');
    flushSync();
    vi.advanceTimersByTime(toastShownFor - 1);
    flushSync();
    expect(shown.querySelector('[data-toast] p')?.textContent).toBe('One');
    vi.advanceTimersByTime(1);
    flushSync();
    expect(shown.querySelector('[data-toast]')).toBeNull();
    toast.say('Two');
    flushSync();
    click(buttons(shown, 'Dismiss')[0]);
    expect(shown.querySelector('[data-toast]')).toBeNull();
  });

  it('a run that cannot start says why', async () => {
    core.on('batch_run', () => {
      throw 'The narv is still chewing the last run.';
    });
    appStore.batch = {
      ...defaultBatch(),
      items: [{ id: 'i1', file: { path: '/f/a.pdf', filename: 'a.pdf', mime_type: 'application/pdf', size: 1 }, ops: {}, extracted: null, duration: null }]
    };
    const shown = open(Toast);
    const t = open(Workbench);
    await settle();
    click(named(t, 'Feed the narv!'));
    await settle();
    expect(calls('batch_run')).toEqual([{ resume: false }]);
    expect(shown.querySelector('[data-toast] p')?.textContent).toBe('The narv is still chewing the last run.');
  });
});
