// Every file chooser says what it chooses: one without a title is titled with the program's name.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeCore } from '$lib/fake-core';
import { appStore, defaultBatch } from '$lib/store.svelte';
import { batchItem, opState, pondView, settings } from '$lib/fake-records';
import type { OpResult } from '$lib/generated/page-records';
import { buttons, click, mountedInTest, settle } from '$lib/test-mount';
import Workbench from '$lib/batch/Workbench.svelte';
import ResultView from '$lib/batch/ResultView.svelte';
import NewPondScreen from '$lib/ponds/NewPondScreen.svelte';
import PondExportLock from '$lib/ponds/PondExportLock.svelte';
import SettingsScreen from '$lib/screens/SettingsScreen.svelte';

vi.mock('$app/navigation', () => ({ goto: async () => {} }));

let core: FakeCore;
const { open, closeAll } = mountedInTest();
const dialogs = () => core.sent.filter((s) => s.cmd.startsWith('plugin:dialog|')).map((s) => s.args.options);
const press = async (root: HTMLElement, name: string, nth = 0) => {
  click(buttons(root, name)[nth]);
  await settle();
};

beforeEach(() => {
  core = new FakeCore();
  core.on('plugin:dialog|open', () => null);
  core.on('plugin:dialog|save', () => null);
  core.on('pond_import', () => ({ pond: pondView({ id: 'imp', name: 'Old deals' }), folders: ['/home/bo/Deals'] }));
  core.on('integration_status', () => ({ integrations: [], command: 'narv', thunar: '', binds: [] }));
  core.on('plugin:autostart|is_enabled', () => false);
  core.on('mcp_setup', () => ({ enabled: false, command: 'narv', args: ['mcp'] }));
  core.on('hot_folders_get', () => ({ rules: [], activity: {}, active: [] }));
  appStore.settings = settings();
  appStore.batch = defaultBatch();
});
afterEach(closeAll);

const result = (r: OpResult) => open(ResultView, { result: r, filename: 'talk.mp4' });
const redacted: OpResult = { kind: 'piiRedact', file: '/out/talk-redacted.mp4', count: 1, captions: 'WEBVTT\n', audio: null, isVideo: true, facesCovered: false };

// Each chooser, its title, and how a person reaches it.
const choosers: [string, string, () => Promise<void>][] = [
  ["the workbench's Choose files…", 'Choose files for the narv', () => press(open(Workbench), 'Choose files…')],
  ["the workbench's ＋ Files", 'Choose files for the narv', async () => {
    appStore.batch = { ...defaultBatch(), items: [batchItem('i1', 'a.pdf', { ops: { extract: opState('queued') } })] };
    await press(open(Workbench), '＋ Files');
  }],
  ["an extract's Save…", 'Save the text as…', () => press(result({ kind: 'extract', markdown: 'text', pageCount: null }), 'Save…')],
  ["a summary's Save…", 'Save the summary as…', () => press(result({ kind: 'summarise', summary: 'short' }), 'Save…')],
  ["the chunks' Save…", 'Save the chunks as…', () => press(result({ kind: 'chunk', chunks: ['a'], contexts: null }), 'Save…')],
  ["a redacted copy's Save as…", 'Save the redacted copy as…', () => press(result(redacted), 'Save as…')],
  ["a redaction's Save captions", 'Save the captions as…', () => press(result(redacted), 'Save captions')],
  ["a new pond's ＋ Add a folder", 'Choose the folders the pond reads', () => press(open(NewPondScreen), '＋ Add a folder')],
  ['Import it', 'Choose a pond to import', () => press(open(NewPondScreen), 'Import it')],
  ["an imported pond's Choose…", 'Choose where this folder is now', async () => {
    core.on('plugin:dialog|open', () => '/tmp/deals.narv');
    const t = open(NewPondScreen);
    await press(t, 'Import it');
    core.on('plugin:dialog|open', () => null);
    await press(t, 'Choose…');
  }],
  ["a pond's Export…", 'Export into…', async () => {
    const t = open(PondExportLock, { pond: pondView() });
    click(buttons(t, 'Export…')[0]);
    await press(t, 'JSON');
  }],
  ["the settings' Save to", 'Choose where results are saved', async () => {
    const t = open(SettingsScreen);
    await settle();
    await press(t, 'Choose…');
  }],
  ["a hot folder's Watch", 'Choose the folder to watch', async () => {
    const t = open(SettingsScreen);
    await settle();
    click(buttons(t, 'Add a hot folder')[0]);
    await press(t.querySelector('[data-editor]') as HTMLElement, 'Choose…', 0);
  }],
  ["a hot folder's Save into", 'Choose where its results are saved', async () => {
    const t = open(SettingsScreen);
    await settle();
    click(buttons(t, 'Add a hot folder')[0]);
    await press(t.querySelector('[data-editor]') as HTMLElement, 'Choose…', 1);
  }]
];

describe('file choosers', () => {
  it.each(choosers)('%s opens a chooser titled %j', async (_, title, reach) => {
    await reach();
    expect(dialogs().at(-1)?.title).toBe(title);
  });
});
