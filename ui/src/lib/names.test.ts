import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeCore } from '$lib/fake-core';
import { outsideName } from '$lib/names';
import { appStore, defaultBatch } from '$lib/store.svelte';
import {
  batchItem,
  fileUpload,
  graphEntity,
  historyEntry,
  mention,
  pondDocument,
  pondView,
  proposal,
  searchHit,
  timelineEvent,
  turn,
  videoJob
} from '$lib/fake-records';
import { account, opState } from '$lib/fake-records';
import type { OpResult } from '$lib/generated/page-records';
import { click, mountedInTest, settle, typeAndSubmit } from '$lib/test-mount';
import { flushSync } from 'svelte';
import { errorText } from '$lib/errors';
import { renderMarkdown } from '$lib/markdown';
import { answerMarkdown } from '$lib/answer-drawing';
import AccountCard from '$lib/components/AccountCard.svelte';
import AccountScreen from '$lib/screens/AccountScreen.svelte';
import ResultView from '$lib/batch/ResultView.svelte';
import ItemDetail from '$lib/batch/ItemDetail.svelte';
import Workbench from '$lib/batch/Workbench.svelte';
import { graphElements } from '$lib/ponds/graph-style';
import PondQuestions from '$lib/ponds/PondQuestions.svelte';
import AllPondsScreen from '$lib/ponds/AllPondsScreen.svelte';
import PondScreen from '$lib/ponds/PondScreen.svelte';
import ReviewTab from '$lib/ponds/ReviewTab.svelte';
import ThingsTab from '$lib/ponds/ThingsTab.svelte';
import TimelineTab from '$lib/ponds/TimelineTab.svelte';
import HistoryScreen from '$lib/screens/HistoryScreen.svelte';
import VideosScreen from '$lib/screens/VideosScreen.svelte';

vi.mock('$app/navigation', () => ({ goto: async () => {} }));
vi.mock('$lib/ponds/PondGraphView.svelte', () => ({ default: () => {} }));

// "txt.exe" after a right-to-left override: it reads "exe.txt" where the override is obeyed.
const disguised = '\u202etxt.exe';
const shown = '[U+202E]txt.exe';

describe('outsideName', () => {
  it.each([
    ['report.pdf', 'report.pdf'],
    [disguised, shown],
    ['a\u202dLRO\u202c.pdf', 'a[U+202D]LRO[U+202C].pdf'],
    ['\u202a\u202b\u202c\u202d\u202e', '[U+202A][U+202B][U+202C][U+202D][U+202E]'],
    ['\u2066\u2067\u2068\u2069', '[U+2066][U+2067][U+2068][U+2069]'],
    ['\u200e\u200f\u061c', '[U+200E][U+200F][U+061C]'],
    // Names in right-to-left scripts and joiners are names, not disguises.
    ['عقد الإيجار.pdf', 'عقد الإيجار.pdf'],
    ['חוזה.docx', 'חוזה.docx'],
    ['👩‍💻 notes.md', '👩‍💻 notes.md'],
    [null, ''],
    [undefined, '']
  ])('%j shows as %j', (name, expected) => expect(outsideName(name)).toBe(expected));
});

let core: FakeCore;
const { open, closeAll } = mountedInTest();
beforeEach(() => {
  core = new FakeCore();
  for (const cmd of ['pond_documents', 'pond_entities', 'pond_timeline', 'pond_proposals'] as const) core.on(cmd, () => []);
  core.on('pond_ontology', () => ({ entityTypes: [], relationTypes: [] }));
});
afterEach(closeAll);

const file = fileUpload(disguised, { path: `/home/ann/Downloads/${disguised}` });
const item = batchItem('i1', disguised, { file });
const pond = pondView({ name: disguised, folders: ['/home/ann'], entities: 1, documents: 1 });
const entity = graphEntity(1, disguised, { aliases: [disguised] });
const passage = searchHit(1, { title: disguised, path: file.path, text: 'x', snippet: '' });
const tab = (t: HTMLElement, name: string) =>
  click([...t.querySelectorAll('[role=tab]')].find((b) => b.textContent?.startsWith(name)));

// The first hit of a search of every pond.
async function everyPondsHit() {
  const t = open(AllPondsScreen);
  typeAndSubmit(t.querySelector('form input'), 'x');
  await settle();
  return t.querySelector('[data-hit]') as HTMLElement;
}

// Every place that shows a name from outside, with how to reach it.
const places: [string, () => Promise<HTMLElement>][] = [
  ['a file on the workbench', async () => {
    appStore.batch = { ...defaultBatch(), items: [item] };
    const t = open(Workbench);
    await settle();
    return t;
  }],
  ["a file's detail", async () => open(ItemDetail, { item })],
  ['a history entry', async () => {
    appStore.history = [historyEntry('h1', { filename: disguised, source: file.path, piiFound: 0 })];
    return open(HistoryScreen);
  }],
  ['a video job', async () => {
    appStore.jobs = [videoJob('j1', { filename: disguised })];
    core.on('jobs_refresh', () => appStore.jobs);
    const t = open(VideosScreen);
    await settle();
    return t;
  }],
  ["a pond's name", async () => {
    appStore.ponds = [pond];
    return open(PondScreen, { id: 'p1' });
  }],
  ['a pond document title', async () => {
    appStore.ponds = [pond];
    core.on('pond_documents', () => [pondDocument(1, disguised, { path: file.path, pages: 0 })]);
    const t = open(PondScreen, { id: 'p1' });
    await settle();
    tab(t, 'Documents');
    return t.querySelector('[data-document]') as HTMLElement;
  }],
  ['a search hit', async () => {
    appStore.ponds = [pond];
    core.on('pond_search', () => [passage]);
    const t = open(PondScreen, { id: 'p1' });
    await settle();
    tab(t, 'Search');
    typeAndSubmit(t.querySelector('[data-tab-search] input'), 'x');
    await settle();
    return t.querySelector('[data-hit]') as HTMLElement;
  }],
  ["a hit of every pond's search, and its pond", async () => {
    core.on('ponds_search_all', () => [{ pond: 'p1', pondName: disguised, ...passage }]);
    return everyPondsHit();
  }],
  ['a thing in the Things tab', async () => {
    core.on('pond_entities', () => [entity]);
    const t = open(ThingsTab, { pond: 'p1', open: null });
    await settle();
    return t;
  }],
  ["a thing's page, its other names and its mentions", async () => {
    core.on('pond_entity', () => ({ entity, neighbours: [], mentions: [mention(1, { title: disguised, path: file.path, text: 'x' })] }));
    const t = open(ThingsTab, { pond: 'p1', open: 1 });
    await settle();
    return t.querySelector('[data-entity-page]') as HTMLElement;
  }],
  ['a Timeline entry and who is with it', async () => {
    core.on('pond_timeline', () => [timelineEvent('2019-07-04', { label: '4 July', title: disguised, path: file.path, with: [disguised] })]);
    const t = open(TimelineTab, { pond: 'p1' });
    await settle();
    return t;
  }],
  ['a merge proposal', async () => {
    core.on('pond_proposals', () => [proposal(5, entity, { ...entity, id: 2 })]);
    const t = open(ReviewTab, { pond: 'p1' });
    await settle();
    return t;
  }],
  ['a chat source', async () => {
    core.on('pond_ask', async (args) => {
      const id = args.onEvent.__narvChannel;
      const found = turn('q', { sources: { '1': passage } });
      core.stream('pond_ask', id, 0, { kind: 'found', turn: found });
      return core.ended('pond_ask', found, [[id, 1]]);
    });
    const t = open(PondQuestions, { pond: { ...pond, name: 'Contracts' } });
    typeAndSubmit(t.querySelector('form input'), 'q');
    await settle();
    return t.querySelector('[data-sources]') as HTMLElement;
  }]
];

describe('a name from outside', () => {
  it.each(places)('%s: shows its direction controls and stands isolated', async (_, reach) => {
    const t = await reach();
    expect(t).not.toBeNull();
    const isolated = [...t.querySelectorAll('bdi')].map((b) => b.textContent);
    expect(isolated).toContain(shown);
    expect(isolated.every((text) => text === shown)).toBe(true);
    expect(t.textContent).not.toContain('\u202e');
    expect(t.innerHTML).not.toContain('\u202e');
  });

  it('in the graph: the labels show the controls', () => {
    const [node] = graphElements({
      nodes: [{ id: 'e1', label: disguised, kind: 'entity', ref: 1, type: 'Person', weight: 1, color: '#fff' }],
      edges: [],
      emptyText: null
    });
    expect(node.data.label).toBe(shown);
  });
});

// A sentence of the service's (a refused file's detail) that reads "exe.pdf" for "fdp.exe".
const detail = 'The narv refused the file: "\u202efdp.exe"';
const detailShown = 'The narv refused the file: "[U+202E]fdp.exe"';

// Every other text from outside, with how to reach it and whether it stands isolated as a name.
const texts: [string, boolean, () => Promise<HTMLElement>][] = [
  ["the account's e-mail on its card", true, async () => {
    appStore.account = account({ email: disguised });
    return open(AccountCard, { current: false });
  }],
  ["the account's e-mail on its screen", true, async () => {
    core.on('refresh_account', () => null);
    appStore.account = account({ email: disguised });
    return open(AccountScreen);
  }],
  ['a finding and its category', true, async () => {
    // Only the fields the page reads of a finding.
    const result = { kind: 'piiDetect', entities: [{ text: disguised, category: disguised }], faces: 0 } as unknown as OpResult;
    const t = open(ResultView, { result, filename: 'a.pdf' });
    const group = t.querySelector('details') as HTMLDetailsElement;
    group.open = true;
    group.dispatchEvent(new Event('toggle'));
    flushSync();
    return t;
  }],
  ["a file's failure", false, async () =>
    open(ItemDetail, { item: batchItem('i1', 'a.pdf', { ops: { extract: opState('error', { message: detail }) } }) })],
  ["a chunk and its context", false, async () =>
    open(ResultView, { result: { kind: 'chunk', chunks: [detail], contexts: [detail] }, filename: 'a.pdf' })],
  ['an extracted text', false, async () =>
    open(ResultView, { result: { kind: 'extract', markdown: detail, pageCount: 1 }, filename: 'a.pdf' })],
  ["a video's failure", false, async () => {
    appStore.jobs = [videoJob('j1', { status: 'failed', error: detail })];
    core.on('jobs_refresh', () => appStore.jobs);
    const t = open(VideosScreen);
    await settle();
    return t;
  }],
  ["a passage found by every pond's search", false, async () => {
    core.on('ponds_search_all', () => [{ pond: 'p1', pondName: 'Notes', ...passage, text: detail }]);
    return everyPondsHit();
  }],
  ['a failed search', false, async () => {
    appStore.ponds = [pond];
    core.on('pond_search', () => Promise.reject(detail));
    const t = open(PondScreen, { id: 'p1' });
    await settle();
    tab(t, 'Search');
    typeAndSubmit(t.querySelector('[data-tab-search] input'), 'x');
    await settle();
    return t;
  }]
];

describe('a text from outside', () => {
  it.each(texts)('%s: shows its direction controls', async (_, isolated, reach) => {
    const t = await reach();
    const marked = isolated ? shown : detailShown;
    expect(t.textContent).toContain(marked);
    if (isolated) expect([...t.querySelectorAll('bdi')].map((b) => b.textContent)).toContain(shown);
    expect(t.innerHTML).not.toContain('\u202e');
  });

  it.each([
    ['a sentence', detail, detailShown],
    ['a failure', new Error(detail), detailShown],
    ['something else', { detail }, 'Something went wrong']
  ])('a failed call (%s) reads with its controls shown', (_, failure, text) => expect(errorText(failure)).toBe(text));

  // An answer's markup decodes entities into the characters they name.
  it.each([
    ['a heading with an entity', '# &#x202E;txt.exe'],
    ['a heading with the character', `## ${disguised}`],
    ['a link and its title', `[&#8238;txt.exe](https://example.org "&#x202e;txt.exe")`],
    ['a paragraph in code', '`&#x202E;txt.exe` \u202etxt.exe']
  ])('an answer: %s shows the controls as marks', (_, answer) => {
    const div = document.createElement('div');
    div.innerHTML = renderMarkdown(answer);
    expect(div.textContent).toContain(shown);
    expect(div.innerHTML).not.toContain('\u202e');
    const drawn = document.createElement('div');
    answerMarkdown(drawn, { text: answer });
    expect(drawn.textContent).toContain(shown);
    expect(drawn.innerHTML).not.toContain('\u202e');
  });
});
