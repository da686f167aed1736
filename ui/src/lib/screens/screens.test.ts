import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushSync } from 'svelte';
import { FakeCore } from '$lib/fake-core';
import { appStore } from '$lib/store.svelte';
import { account, historyEntry, hotFolderRule, runOptions, settings as someSettings, videoJob } from '$lib/fake-records';
import type { Account, HistoryEntry, HotFolderRule, IntegrationStatus, JobStatus, Operation, VideoJob } from '$lib/generated/page-records';
import { buttons, click, scrollList, settle, show } from '$lib/test-mount';
import AccountScreen from './AccountScreen.svelte';
import HistoryScreen from './HistoryScreen.svelte';
import SettingsScreen from './SettingsScreen.svelte';
import VideosScreen from './VideosScreen.svelte';

let core: FakeCore;
let close: (() => void) | undefined;
beforeEach(() => {
  core = new FakeCore();
  for (const cmd of ['reveal', 'revoke_share', 'history_remove', 'history_clear', 'job_cancel', 'refresh_account', 'sign_out'] as const)
    core.on(cmd, () => null);
});
afterEach(() => {
  close?.();
  close = undefined;
  vi.useRealTimers();
});

const calls = (cmd: string) => core.sent.filter((s) => s.cmd === cmd).map((s) => s.args);
const open = (component: any) => {
  const v = show(component, {});
  close = v.close;
  return v.target;
};

describe('HistoryScreen', () => {
  const soon = new Date(Date.now() + 3600e3).toISOString();
  const gone = new Date(Date.now() - 3600e3).toISOString();
  const entry = (id: string, over: Partial<HistoryEntry> = {}) =>
    historyEntry(id, { source: '/s', operations: ['pii-redact', 'summarise'], piiFound: 0, ...over });

  it('shows the empty card and a disabled clear button', () => {
    appStore.history = [];
    const t = open(HistoryScreen);
    expect(t.textContent).toContain('Nothing yet. Files the narv chews show up here');
    expect((buttons(t, 'Clear history')[0] as HTMLButtonElement).disabled).toBe(true);
  });

  it('draws each entry by its outputs, failures and link', () => {
    const link = (over = {}) => ({ url: 'https://l', documentId: 'd', shareId: 's', expiresAt: soon, revoked: false, ...over });
    appStore.history = [
      entry('three-outputs', { outputs: ['/o/1', '/o/2', '/o/3'] }),
      entry('two-failed', { failed: ['summarise', 'chat'] }),
      entry('live', { link: link() }),
      entry('revoked', { link: link({ revoked: true }) }),
      entry('expired', { link: link({ expiresAt: gone }) })
    ];
    const t = open(HistoryScreen);
    const row = (id: string) => t.querySelector(`[data-entry="${id}"]`) as HTMLElement;
    expect(buttons(row('three-outputs'), 'Show output')).toHaveLength(1);
    click(buttons(row('three-outputs'), 'Show output')[0]);
    expect(calls('reveal')).toEqual([{ path: '/o/1' }]);
    expect(row('three-outputs').querySelector('[data-failed]')).toBeNull();
    expect(row('two-failed').querySelector('[data-failed]')?.textContent).toBe('· 2 failed');
    expect(row('two-failed').textContent).toContain('Redact, Summarise');
    expect(buttons(row('live'), 'Copy link')).toHaveLength(1);
    click(buttons(row('live'), 'Sink')[0]);
    expect(calls('revoke_share')).toEqual([{ documentId: 'd', shareId: 's', historyId: 'live' }]);
    expect(row('live').textContent).not.toContain('Sunk');
    for (const [id, text] of [['revoked', 'Sunk'], ['expired', 'Expired']]) {
      expect(row(id).textContent).toContain(text);
      expect(buttons(row(id), 'Copy link').length + buttons(row(id), 'Sink').length).toBe(0);
    }
    click(buttons(row('expired'), 'Remove from history')[0]);
    expect(calls('history_remove')).toEqual([{ id: 'expired' }]);
  });

  it.each([
    [['pii-redact', 'summarise'], [], ' · Redact, Summarise'],
    [['extract'], ['summarise'], ' · Extract · 1 failed'],
    [[], ['extract'], ' · 1 failed'],
    [[], ['extract', 'chunk'], ' · 2 failed']
  ] as [Operation[], Operation[], string][])('writes the line of %j done and %j failed as the date, then%s', (operations, failed, rest) => {
    const date = '2026-12-18T06:00:00Z';
    appStore.history = [entry('e', { date, operations, failed })];
    const t = open(HistoryScreen);
    const when = new Intl.DateTimeFormat(undefined, { dateStyle: 'medium', timeStyle: 'short' }).format(new Date(date));
    expect(t.querySelector('[data-line]')?.textContent?.replace(/\s+/g, ' ').trim()).toBe(when + rest);
  });

  it.each([
    ['history_clear', 'Clear history'],
    ['history_remove', 'Remove from history']
  ] as const)("shows why %s couldn't be saved, and leaves the list", async (cmd, label) => {
    core.on(cmd, () => {
      throw "Couldn't save the history: No space left on device";
    });
    appStore.history = [entry('kept')];
    const t = open(HistoryScreen);
    click(buttons(t, label)[0]);
    await settle();
    expect(t.querySelector('[role=alert]')?.textContent).toBe("Couldn't save the history: No space left on device");
    expect(t.querySelector('[data-entry="kept"]')).not.toBeNull();
  });

  it('draws a long history as it scrolls', async () => {
    appStore.history = Array.from({ length: 10_000 }, (_, i) => entry(`e${i}`));
    const t = open(HistoryScreen);
    const drawn = () => [...t.querySelectorAll('[data-entry]')].map((row) => row.getAttribute('data-entry'));
    expect(drawn().length).toBeGreaterThan(5);
    expect(drawn().length).toBeLessThan(100);
    expect(drawn()[0]).toBe('e0');
    await scrollList(t.querySelector('[data-entry]')!.parentElement!, 5000 * 72);
    expect(drawn()).toContain('e5000');
    expect(drawn()).not.toContain('e0');
    expect(drawn().length).toBeLessThan(100);
  });
});

describe('VideosScreen', () => {
  const job = (id: string, status: JobStatus) => videoJob(id, { status });

  async function polls(list: VideoJob[]) {
    vi.useFakeTimers();
    core.on('jobs_refresh', () => list);
    appStore.jobs = list;
    open(VideosScreen);
    await vi.advanceTimersByTimeAsync(0);
    return () => calls('jobs_refresh').length;
  }

  it.each([
    ['an empty list', [], 60000],
    ['one running and one done', [job('a', 'running'), job('b', 'done')], 5000],
    ['every job finished', [job('a', 'done'), job('b', 'failed'), job('c', 'cancelled')], 60000]
  ])('with %s polls every %d ms', async (_, list, every) => {
    const count = await polls(list);
    expect(count()).toBe(1);
    await vi.advanceTimersByTimeAsync(every - 1);
    expect(count()).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(count()).toBe(2);
  });

  it('draws a long list of jobs as it scrolls', async () => {
    const list = Array.from({ length: 2_000 }, (_, i) => videoJob(`j${i}`, { status: 'done', filename: 'n'.repeat(100_000) }));
    core.on('jobs_refresh', () => list);
    appStore.jobs = list;
    const t = open(VideosScreen);
    await settle();
    const drawn = () => [...t.querySelectorAll('[data-job]')].map((row) => row.getAttribute('data-job'));
    expect(drawn()[0]).toBe('j0');
    expect(drawn().length).toBeLessThan(100);
    await scrollList(t.querySelector('[data-job]')!.parentElement!, 1000 * 72);
    expect(drawn()).toContain('j1000');
    expect(drawn()).not.toContain('j0');
    expect(t.querySelector('[data-job] bdi')?.textContent).toBe('n'.repeat(255) + '…');
  });

  it('times the next poll by the store when the refresh fails', async () => {
    vi.useFakeTimers();
    core.on('jobs_refresh', () => {
      throw 'offline';
    });
    appStore.jobs = [job('a', 'queued')];
    open(VideosScreen);
    await vi.advanceTimersByTimeAsync(5000);
    expect(calls('jobs_refresh')).toHaveLength(2);
  });

  it('leaves no poll running when closed during a refresh', async () => {
    vi.useFakeTimers();
    let answer: (v: VideoJob[]) => void = () => {};
    core.on('jobs_refresh', () => new Promise((r) => (answer = r)));
    appStore.jobs = [];
    open(VideosScreen);
    await vi.advanceTimersByTimeAsync(0);
    close?.();
    close = undefined;
    answer([job('a', 'running')]);
    await vi.advanceTimersByTimeAsync(120000);
    expect(calls('jobs_refresh')).toHaveLength(1);
  });

  it('offers Cancel to unfinished jobs, nothing to failed or cancelled ones', () => {
    core.on('jobs_refresh', () => []);
    appStore.jobs = (['queued', 'uploading', 'running', 'failed', 'cancelled', 'done'] as const).map((s) => job(s, s));
    const t = open(VideosScreen);
    const offered = (id: string) => [...(t.querySelector(`[data-job="${id}"]`)?.querySelectorAll('button') ?? [])].map((b) => b.textContent);
    expect(['queued', 'uploading', 'running', 'failed', 'cancelled', 'done'].map(offered)).toEqual([
      ['Cancel'], ['Cancel'], ['Cancel'], [], [], ['Download']
    ]);
    click(t.querySelector('[data-job="queued"] button')!);
    expect(calls('job_cancel')).toEqual([{ id: 'queued' }]);
  });

  it('shows a refused cancel by its job, until that job is tried again', async () => {
    core.on('jobs_refresh', () => []);
    let refuse = true;
    core.on('job_cancel', ({ id }) => (refuse && id === 'a' ? Promise.reject('cannot cancel') : null));
    appStore.jobs = [job('a', 'running'), job('b', 'queued')];
    const t = open(VideosScreen);
    const row = (id: string) => t.querySelector(`[data-job="${id}"]`) as HTMLElement;
    click(row('a').querySelector('button')!);
    click(row('b').querySelector('button')!);
    await settle();
    expect(row('a').querySelector('[data-cancel-refused]')?.textContent).toBe('cannot cancel');
    expect(row('b').querySelector('[data-cancel-refused]')).toBeNull();
    refuse = false;
    click(row('a').querySelector('button')!);
    await settle();
    expect(row('a').querySelector('[data-cancel-refused]')).toBeNull();
    expect(calls('job_cancel')).toEqual([{ id: 'a' }, { id: 'b' }, { id: 'a' }]);
  });

  it('downloads one at a time, shows a failure and clears it on the next download', async () => {
    core.on('jobs_refresh', () => []);
    let finish: (v: string) => void = () => {};
    core.on('job_download', ({ id }) => (id === 'bad' ? Promise.reject('The result is gone') : new Promise((r) => (finish = r))));
    core.on('reveal', () => null);
    appStore.jobs = [job('one', 'done'), job('two', 'done'), job('bad', 'done')];
    const t = open(VideosScreen);
    const button = (id: string) => t.querySelector(`[data-job="${id}"] button`) as HTMLButtonElement;
    click(button('bad'));
    await settle();
    expect(t.querySelector('[role=alert]')?.textContent).toBe('The result is gone');
    click(button('one'));
    await settle();
    expect(t.querySelector('[role=alert]')).toBeNull();
    expect(button('one').textContent).toBe('Downloading…');
    expect(button('two').textContent).toBe('Download');
    expect([button('one'), button('two'), button('bad')].every((b) => b.disabled)).toBe(true);
    finish('/home/ann/Downloads/one.mp4');
    await settle();
    expect(calls('reveal')).toEqual([{ path: '/home/ann/Downloads/one.mp4' }]);
    expect(button('one').disabled).toBe(false);
  });
});

describe('AccountScreen', () => {
  it.each([
    [null, 'Checking your account…'],
    [account({ email: 'ann@example.org' }), 'Signed in asann@example.org'],
    [account({ email: null }), 'Signed in as—']
  ] as [Account | null, string][])('for the account %j', (shown, text) => {
    core.on('refresh_account', () => null);
    appStore.account = shown;
    const t = open(AccountScreen);
    expect(t.textContent?.replace(/\s+/g, '')).toContain(text.replace(/\s+/g, ''));
    expect(calls('refresh_account')).toHaveLength(1);
  });

  it('signs out', () => {
    appStore.account = account({ email: 'a@b' });
    const t = open(AccountScreen);
    click(buttons(t, 'Sign out of this computer…')[0]);
    click(buttons(t, 'Yes, sign out')[0]);
    expect(calls('sign_out')).toHaveLength(1);
  });
});

describe('SettingsScreen', () => {
  const options = runOptions({ imageStyle: 'pixelate', shareMaxDownloads: 3 });
  const settings = () => someSettings({ options: { ...options } });
  const status = (menuInstalled = false): IntegrationStatus => ({
    integrations: [
      { target: 'dolphin', name: 'Dolphin (KDE)', available: false, installed: false },
      { target: 'nautilus', name: 'Files (GNOME)', available: false, installed: true },
      { target: 'nemo', name: 'Nemo (Cinnamon)', available: true, installed: false },
      { target: 'menu', name: 'App menu and Open With', available: true, installed: menuInstalled }
    ],
    command: 'narv',
    thunar: '<action/>',
    binds: [['Hyprland', 'bind = x']]
  });
  const view = (rules: HotFolderRule[] = []) => ({ rules, activity: {}, active: rules.filter((r) => r.enabled).map((r) => r.id) });
  let picked: (string | null)[];

  beforeEach(() => {
    appStore.settings = settings();
    picked = [];
    core.on('settings_set', ({ settings }) => {
      core.event('settings', settings);
      return null;
    });
    core.on('integration_status', () => status());
    core.on('integration_install', () => status(true));
    core.on('plugin:autostart|is_enabled', () => false);
    core.on('mcp_setup', () => ({ enabled: false, command: '/home/ann/My Apps/narv', args: ['mcp'] }));
    core.on('hot_folders_get', () => view());
    core.on('plugin:dialog|open', () => picked.shift() ?? null);
    core.on('hot_folder_save', ({ rule }) => view([rule]));
  });

  const selects = (t: HTMLElement) => [...t.querySelectorAll('select')];
  const change = (el: HTMLSelectElement | HTMLInputElement, value?: string) => {
    if (el instanceof HTMLSelectElement) el.value = value!;
    else el.checked = !el.checked;
    el.dispatchEvent(new Event('change', { bubbles: true }));
    flushSync();
  };
  const sentSettings = () => calls('settings_set').map((a) => a.settings);

  it('picks an output folder, and Default brings the fallback back; a cancelled pick changes nothing', async () => {
    const t = open(SettingsScreen);
    await settle();
    const destination = () => t.querySelector('[data-destination]')?.textContent;
    expect(destination()).toBe('~/Downloads/File Narvalet');
    expect(buttons(t, 'Default')).toHaveLength(0);
    click(buttons(t, 'Choose…')[0]);
    await settle();
    expect(sentSettings()).toHaveLength(0);
    picked.push('/home/ann/Out');
    click(buttons(t, 'Choose…')[0]);
    await settle();
    expect(destination()).toBe('/home/ann/Out');
    click(buttons(t, 'Default')[0]);
    await settle();
    expect(destination()).toBe('~/Downloads/File Narvalet');
    expect(sentSettings().map((s) => s.destination)).toEqual(['/home/ann/Out', null]);
  });

  it('saves run options whole, keeping keys it does not show; faces off hides the cover choice', async () => {
    appStore.settings = { ...settings(), options: { ...options, faces: true } };
    const t = open(SettingsScreen);
    await settle();
    expect(t.textContent).toContain('Cover faces with');
    const faces = [...t.querySelectorAll('label')].find((l) => l.textContent?.includes('Find and cover faces'))!.querySelector('input')!;
    change(faces);
    await settle();
    expect(t.textContent).not.toContain('Cover faces with');
    const expiry = selects(t).find((s) => [...s.options].some((o) => o.text === '7 days'))!;
    change(expiry, '604800');
    await settle();
    const last = sentSettings().at(-1);
    expect(last.options.shareExpiry).toBe(604800);
    expect(last.options.faces).toBe(false);
    expect(last.options.imageStyle).toBe('pixelate');
    expect(last.options.shareMaxDownloads).toBe(3);
  });

  it('shows file managers, the absent one disabled, and the menu notice until the menu is installed', async () => {
    const t = open(SettingsScreen);
    await settle();
    const row = (target: string) => t.querySelector(`[data-integration="${target}"]`) as HTMLElement;
    expect(row('dolphin').textContent).toContain('Dolphin (KDE) (not here)');
    expect(row('dolphin').querySelector('input')!.disabled).toBe(true);
    expect(row('nautilus').textContent).not.toContain('(not here)');
    expect(row('nautilus').querySelector('input')!.disabled).toBe(false);
    expect(t.querySelector('[data-menu-notice]')?.textContent?.trim()).toBe(
      'Turn on "App menu and Open With" below first: the desktop only gives shortcuts to apps it knows.'
    );
    change(row('menu').querySelector('input')!);
    await settle();
    expect(calls('integration_install')).toEqual([{ target: 'menu' }]);
    expect(t.querySelector('[data-menu-notice]')).toBeNull();
  });

  it('shows a failed install under the heading', async () => {
    core.on('integration_install', () => {
      throw 'Couldn\u2019t add it: read-only folder';
    });
    const t = open(SettingsScreen);
    await settle();
    change(t.querySelector('[data-integration="nemo"] input') as HTMLInputElement);
    await settle();
    expect(t.querySelector('[role=alert]')?.textContent).toBe('Couldn’t add it: read-only folder');
  });

  it('quotes the MCP command and reads the setup again after each settings change', async () => {
    const t = open(SettingsScreen);
    await settle();
    expect(t.textContent).toContain('claude mcp add file-narvalet -- "/home/ann/My Apps/narv" mcp');
    const before = calls('mcp_setup').length;
    const share = [...t.querySelectorAll('label')].find((l) => l.textContent?.includes('Let AI tools'))!.querySelector('input')!;
    change(share);
    await settle();
    expect(sentSettings().at(-1).sharePondsWithAi).toBe(true);
    expect(calls('mcp_setup').length).toBeGreaterThan(before);
  });

  it('adds a hot folder: Save waits for two different folders, then the row appears', async () => {
    const t = open(SettingsScreen);
    await settle();
    click(buttons(t, 'Add a hot folder')[0]);
    const editor = t.querySelector('[data-editor]') as HTMLElement;
    const save = () => buttons(editor, 'Save')[0] as HTMLButtonElement;
    expect(save().disabled).toBe(true);
    picked.push('/home/ann/In', '/home/ann/In');
    click(buttons(editor, 'Choose…')[0]);
    await settle();
    click(buttons(editor, 'Choose…')[1]);
    await settle();
    expect(save().disabled).toBe(true);
    picked.push('/home/ann/Out');
    click(buttons(editor, 'Choose…')[1]);
    await settle();
    expect(editor.textContent).toContain('~/In');
    expect(save().disabled).toBe(false);
    click(save());
    await settle();
    const [{ rule }] = calls('hot_folder_save');
    expect(rule).toMatchObject({ name: 'Redact inbox', watch: '/home/ann/In', output: '/home/ann/Out', operations: ['pii-redact'], enabled: true });
    expect(rule.options).toEqual(options);
    expect(t.querySelector('[data-editor]')).toBeNull();
    expect(t.querySelector('[data-hot-folders] li')?.textContent).toContain('~/In → Redact → ~/Out');
  });

  it('keeps the editor open with the failure when a save fails, and drops a folder picked after closing', async () => {
    core.on('hot_folder_save', () => {
      throw 'missing field `watch`';
    });
    const t = open(SettingsScreen);
    await settle();
    click(buttons(t, 'Add a hot folder')[0]);
    let editor = t.querySelector('[data-editor]') as HTMLElement;
    let release: (v: unknown) => void = () => {};
    core.on('plugin:dialog|open', () => new Promise<unknown>((r) => (release = r)));
    click(buttons(editor, 'Choose…')[0]);
    click(buttons(editor, 'Cancel')[0]);
    release('/late');
    await settle();
    click(buttons(t, 'Add a hot folder')[0]);
    editor = t.querySelector('[data-editor]') as HTMLElement;
    expect(editor.textContent).toContain('No folder yet');
    core.on('plugin:dialog|open', () => picked.shift() ?? null);
    picked.push('/a', '/b');
    click(buttons(editor, 'Choose…')[0]);
    await settle();
    click(buttons(editor, 'Choose…')[1]);
    await settle();
    click(buttons(editor, 'Save')[0]);
    await settle();
    expect(t.querySelector('[data-editor] [role=alert]')?.textContent).toBe('missing field `watch`');
  });

  it("shows why a rule couldn't be removed, and keeps it listed", async () => {
    const rule = hotFolderRule('r1', { name: 'Inbox', watch: '/home/ann/In', output: '/srv/out', operations: ['pii-redact'], options });
    core.on('hot_folders_get', () => ({ rules: [rule], activity: {}, active: ['r1'] }));
    core.on('hot_folder_remove', () => {
      throw "Couldn't save the hot folders: Permission denied";
    });
    const t = open(SettingsScreen);
    await settle();
    click(buttons(t.querySelector('[data-hot-folders] li') as HTMLElement, 'Remove')[0]);
    await settle();
    expect(t.querySelector('[data-hot-folders] [role=alert]')?.textContent).toBe("Couldn't save the hot folders: Permission denied");
    expect(t.querySelector('[data-hot-folders] li')?.textContent).toContain('Inbox');
  });

  it('edits a rule in place and marks a switched-off rule', async () => {
    const rule = hotFolderRule('r1', { name: 'Inbox', watch: '/home/ann/In', output: '/srv/out', operations: ['pii-redact'], options, enabled: false });
    core.on('hot_folders_get', () => ({ rules: [rule], activity: {}, active: [] }));
    const t = open(SettingsScreen);
    await settle();
    const li = t.querySelector('[data-hot-folders] li') as HTMLElement;
    expect(li.textContent).toContain('Inbox (off)');
    expect(li.querySelectorAll('p')).toHaveLength(2);
    click(buttons(li, 'Edit')[0]);
    click(buttons(t.querySelector('[data-editor]') as HTMLElement, 'Save')[0]);
    await settle();
    expect(calls('hot_folder_save')[0].rule.id).toBe('r1');
  });
});
