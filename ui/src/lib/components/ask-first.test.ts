// Acts with no way back ask first: the first click only offers the act and a way to keep things.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeCore } from '$lib/fake-core';
import { appStore } from '$lib/store.svelte';
import { account, pondView } from '$lib/fake-records';
import { buttons, click, mountedInTest, settle } from '$lib/test-mount';
import PondExportLock from '$lib/ponds/PondExportLock.svelte';
import PondScreen from '$lib/ponds/PondScreen.svelte';
import AccountScreen from '$lib/screens/AccountScreen.svelte';

vi.mock('$app/navigation', () => ({ goto: async () => {} }));
vi.mock('$lib/ponds/PondGraphView.svelte', () => ({ default: () => {} }));

let core: FakeCore;
const { open, closeAll } = mountedInTest();
const calls = (cmd: string) => core.sent.filter((s) => s.cmd === cmd).map((s) => s.args);
const named = (t: HTMLElement, name: string) => buttons(t, name)[0];

beforeEach(() => {
  core = new FakeCore();
  for (const cmd of ['pond_delete', 'pond_set_passphrase', 'sign_out', 'refresh_account'] as const) core.on(cmd, () => null);
  core.on('pond_ontology', () => ({ entityTypes: [], relationTypes: [] }));
  core.on('pond_documents', () => []);
  appStore.ponds = [pondView({ locked: false })];
  appStore.account = account();
});
afterEach(closeAll);

// The act, how to reach it, its buttons (the ask, the yes, the no), what it says while asked, and
// the command it sends.
const acts: [string, () => Promise<HTMLElement>, [string, string, string], string, string, unknown][] = [
  ['deleting a pond', async () => open(PondScreen, { id: 'p1' }), ['Delete…', 'Yes, delete', 'Keep'],
    "Deletes the pond's index and summaries from this computer.", 'pond_delete', { id: 'p1' }],
  ['taking the lock off', async () => {
    const t = open(PondExportLock, { pond: pondView({ locked: true }) });
    click(named(t, '🔒 Locked'));
    return t;
  }, ['Take the lock off…', 'Yes, take it off', 'Keep the lock'],
    'Without its lock the pond opens without a passphrase, and AI tools can see it.', 'pond_set_passphrase', { id: 'p1', passphrase: null }],
  ['signing out', async () => open(AccountScreen), ['Sign out of this computer…', 'Yes, sign out', 'Stay signed in'],
    'The workbench and the video list are emptied, and File Narvalet asks for a sign-in again.', 'sign_out', {}]
];

describe('an act with no way back', () => {
  it.each(acts)('%s asks first, and a no leaves everything as it was', async (_, reach, [ask, yes, no], said, cmd, args) => {
    const t = await reach();
    await settle();
    expect(named(t, yes)).toBeUndefined();
    expect(t.textContent).not.toContain(said);
    click(named(t, ask));
    await settle();
    expect(calls(cmd)).toEqual([]);
    expect(t.textContent).toContain(said);
    click(named(t, no));
    await settle();
    expect(calls(cmd)).toEqual([]);
    expect(named(t, yes)).toBeUndefined();
    expect(t.textContent).not.toContain(said);
    click(named(t, ask));
    click(named(t, yes));
    await settle();
    expect(calls(cmd)).toEqual([args]);
  });
});
