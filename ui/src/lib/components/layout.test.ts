import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createRawSnippet } from 'svelte';
import { FakeCore } from '$lib/fake-core';
import { appStore } from '$lib/store.svelte';
import { account, pondView, snapshot as wholeSnapshot, videoJob } from '$lib/fake-records';
import type { DeviceCode, JobStatus, PondView, Session, Snapshot, UpdateReady } from '$lib/generated/page-records';
import { buttons, click, settle, show } from '$lib/test-mount';

const nav = vi.hoisted(() => ({ path: '/', goto: [] as string[] }));
vi.mock('$app/state', () => ({
  page: {
    get url() {
      return new URL('app://localhost' + nav.path);
    }
  }
}));
vi.mock('$app/navigation', () => ({
  goto: async (to: string) => {
    nav.goto.push(to);
  }
}));

const { default: RootLayout } = await import('./RootLayout.svelte');

let core: FakeCore;
let close: (() => void) | undefined;
const pond = (id: string, over: Partial<PondView> = {}) => pondView({ id, name: `Pond ${id}`, ...over });
const code = (complete: string): DeviceCode => ({
  user_code: 'AB-CD',
  verification_uri: 'https://n.example/device',
  verification_uri_complete: complete,
  expires_in: 900,
  interval: 5
});

function snapshot(over: Partial<Snapshot> = {}) {
  return wholeSnapshot({ account: account({ email: 'ann@example.org' }), batch: appStore.batch, model: appStore.model, ...over });
}

async function layout(path: string, over: Partial<Snapshot> = {}, answers: { pending_update?: UpdateReady } = {}) {
  nav.path = path;
  core.on('app_state', () => snapshot(over));
  core.on('pending_update', () => answers.pending_update ?? null);
  core.on('report_error', () => null);
  for (const cmd of ['sign_in', 'cancel_sign_in', 'open_sign_in_page', 'restart_to_update'] as const) core.on(cmd, () => null);
  const children = createRawSnippet(() => ({ render: () => '<p data-routed>routed</p>' }));
  const v = show(RootLayout, { children });
  close = v.close;
  await settle();
  return v.target;
}

beforeEach(() => {
  core = new FakeCore();
  nav.goto = [];
  localStorage.setItem('welcomed', '1');
  appStore.session = { state: 'checking' };
  appStore.account = null;
});
afterEach(() => {
  close?.();
  close = undefined;
  localStorage.clear();
});

describe('what the window shows', () => {
  it('keeps the loading screen until the snapshot arrives', async () => {
    core.on('app_state', () => new Promise(() => {}));
    const children = createRawSnippet(() => ({ render: () => '<p data-routed>routed</p>' }));
    const v = show(RootLayout, { children });
    close = v.close;
    await settle();
    expect(v.target.querySelector('[data-screen="loading"] [aria-label="Loading"]')).not.toBeNull();
  });

  it.each([
    ['signedOut', { state: 'signedOut', error: null }, 'sign-in'],
    ['signingIn', { state: 'signingIn', code: code('https://n.example/d'), browserOpened: true }, 'sign-in']
  ] as [string, Session, string][])('%s shows the sign-in screen', async (_, session, screen) => {
    const t = await layout('/history', { session, account: null });
    expect(t.querySelector('[data-screen]')?.getAttribute('data-screen')).toBe(screen);
    expect(t.querySelector('[data-routed]')).toBeNull();
  });

  it('shows the error of a failed sign-in, and hides an old one while signing in', async () => {
    let t = await layout('/', { session: { state: 'signedOut', error: 'The code expired' }, account: null });
    expect(t.querySelector('[role=alert]')?.textContent?.trim()).toBe('The code expired');
    close?.();
    t = await layout('/', { session: { state: 'signingIn', code: code('https://n.example/d'), browserOpened: true }, account: null });
    expect(t.querySelector('[role=alert]')).toBeNull();
    expect(t.textContent).toContain('Your browser is open at n.example. Approve this computer there if the code matches:');
    click(buttons(t, 'Cancel')[0]);
    expect(core.sent.some((s) => s.cmd === 'cancel_sign_in')).toBe(true);
  });

  it('says so when the browser could not be opened, and shows the whole address to copy', async () => {
    const t = await layout('/', { session: { state: 'signingIn', code: code('https://n.example/device?code=AB-CD'), browserOpened: false }, account: null });
    expect(t.textContent).not.toContain('Your browser is open');
    expect(t.querySelector('[data-no-browser]')?.textContent?.replace(/\s+/g, ' ').trim()).toBe(
      "Your browser couldn't be opened. Open this address in a browser and approve this computer there if the code matches:"
    );
    expect(t.querySelector('[data-address]')?.textContent?.trim()).toBe('https://n.example/device?code=AB-CD');
    expect(buttons(t, 'Copy')).toHaveLength(1);
    expect(t.querySelector('[data-code]')?.textContent?.trim()).toBe('AB-CD');
    close?.();
    const opened = await layout('/', { session: { state: 'signingIn', code: code('https://n.example/device?code=AB-CD'), browserOpened: true }, account: null });
    expect(opened.textContent).toContain('Your browser is open at n.example.');
    expect(opened.querySelector('[data-address]')).toBeNull();
  });

  it('keeps the drop window on its screen while signed out and after "navigate"', async () => {
    const t = await layout('/drop', { session: { state: 'signedOut', error: null }, account: null });
    core.event('navigate', '/');
    await settle();
    expect(t.querySelector('[data-routed]')).not.toBeNull();
    expect(t.querySelector('nav')).toBeNull();
    expect(nav.goto).toEqual([]);
  });

  it('goes to the workbench on "navigate" to "/" only', async () => {
    await layout('/history');
    core.event('navigate', '/settings');
    core.event('navigate', '/');
    await settle();
    expect(nav.goto).toEqual(['/']);
  });
});

describe('the navigation column', () => {
  const links = (t: HTMLElement) => [...t.querySelectorAll('nav a')].map((a) => a.textContent?.replace(/\s+/g, ' ').trim());

  it.each([
    [0, false],
    [1, false],
    [2, true]
  ])('with %d ponds the search link is there: %s', async (count, there) => {
    const t = await layout('/', { ponds: Array.from({ length: count }, (_, i) => pond(`p${i}`)) });
    expect(links(t).includes('🔎 Search every pond')).toBe(there);
    expect(links(t).filter((l) => l?.startsWith('🌊'))).toHaveLength(count);
    expect(links(t)).toContain('＋ New pond…');
  });

  it('shows each pond with its icon, its tooltip and its running dot', async () => {
    const t = await layout('/', {
      ponds: [pond('a', { closed: true, locked: true }), pond('b', { locked: true }), pond('c', { mode: 'cloud', running: true }), pond('d')]
    });
    const a = (id: string) => t.querySelector(`nav a[href="/ponds/${id}"]`) as HTMLElement;
    expect(['a', 'b', 'c', 'd'].map((id) => a(id).textContent?.trim().slice(0, 2))).toEqual(['🔒', '🔓', '☁️', '🌊']);
    expect(a('a').title).toBe('Pond a');
    expect(a('c').querySelector('[data-busy]')).not.toBeNull();
    expect(a('d').querySelector('[data-busy]')).toBeNull();
  });

  it("tells of a list of ponds that didn't read whole, under the ponds", async () => {
    const said = 'Part of the list of ponds couldn\'t be read, so some ponds may be missing here.';
    let t = await layout('/', { ponds: [pond('a')], pondsNotice: said });
    expect(t.querySelector('nav [data-ponds-notice]')?.textContent?.trim()).toBe(said);
    close?.();
    t = await layout('/', { ponds: [pond('a')], pondsNotice: null });
    expect(t.querySelector('[data-ponds-notice]')).toBeNull();
  });

  it("on a pond's route only that pond is highlighted", async () => {
    const t = await layout('/ponds/b', { ponds: [pond('a'), pond('b')] });
    const current = [...t.querySelectorAll('nav a[aria-current="page"]')].map((a) => a.getAttribute('href'));
    expect(current).toEqual(['/ponds/b']);
  });

  it.each([
    [['uploading'], false],
    [['queued'], true],
    [['running', 'done'], true]
  ] as [JobStatus[], boolean][])('video jobs %j light the dot: %s', async (statuses, lit) => {
    const t = await layout('/', { jobs: statuses.map((status, i) => videoJob(`${i}`, { filename: 'v.mp4', status })) });
    expect(t.querySelector('nav a[href="/videos"] [data-busy]') !== null).toBe(lit);
  });
});

describe('the welcome dialog', () => {
  it('opens once per storage, and again after the storage was cleared', async () => {
    localStorage.clear();
    let t = await layout('/');
    expect(t.ownerDocument.querySelector('[role=dialog]')).not.toBeNull();
    click(buttons(t, 'Look around')[0]);
    expect(localStorage.getItem('welcomed')).toBe('1');
    expect(t.querySelector('[role=dialog]')).toBeNull();
    close?.();
    t = await layout('/');
    expect(t.querySelector('[role=dialog]')).toBeNull();
    close?.();
    localStorage.clear();
    t = await layout('/');
    click(buttons(t, 'Make my first pond')[0]);
    await settle();
    expect(nav.goto).toEqual(['/ponds/new']);
    expect(t.querySelector('[role=dialog]')).toBeNull();
  });

  it('stays closed for the page when the storage refuses the mark', async () => {
    localStorage.clear();
    const set = Storage.prototype.setItem;
    Storage.prototype.setItem = () => {
      throw new Error('full');
    };
    try {
      const t = await layout('/');
      click(buttons(t, 'Look around')[0]);
      core.event('account', account({ email: 'again@b' }));
      await settle();
      expect(t.querySelector('[role=dialog]')).toBeNull();
    } finally {
      Storage.prototype.setItem = set;
    }
  });

  it('waits for an account', async () => {
    localStorage.clear();
    const t = await layout('/', { account: null });
    expect(t.querySelector('[role=dialog]')).toBeNull();
    core.event('account', account({ email: 'a@b' }));
    await settle();
    expect(t.querySelector('[role=dialog]')).not.toBeNull();
  });
});

describe('the update banner', () => {
  it('shows a pending update and restarts into it', async () => {
    const t = await layout('/', {}, { pending_update: { version: '0.3.0' } });
    expect(t.querySelector('[data-update]')?.textContent).toContain('File Narvalet 0.3.0 is ready.');
    click(buttons(t, 'Restart to update')[0]);
    expect(core.sent.some((s) => s.cmd === 'restart_to_update')).toBe(true);
  });

  it('keeps an "update-ready" that came before a null reply', async () => {
    let reply: (v: UpdateReady | null) => void = () => {};
    nav.path = '/';
    core.on('app_state', () => snapshot());
    core.on('pending_update', () => new Promise((r) => (reply = r)));
    const children = createRawSnippet(() => ({ render: () => '<p>routed</p>' }));
    const v = show(RootLayout, { children });
    close = v.close;
    await settle();
    core.event('update-ready', { version: '0.4.0' });
    reply(null);
    await settle();
    expect(v.target.querySelector('[data-update]')?.textContent).toContain('0.4.0');
  });
});

describe('error reporting', () => {
  it('sends uncaught errors and unhandled rejections to the core, and swallows a failing report', async () => {
    await layout('/');
    core.on('report_error', () => {
      throw 'offline';
    });
    window.dispatchEvent(new ErrorEvent('error', { message: 'boom' }));
    const rejection = new Event('unhandledrejection') as any;
    rejection.reason = 'That pond is gone';
    window.dispatchEvent(rejection);
    await settle();
    expect(core.sent.filter((s) => s.cmd === 'report_error').map((s) => s.args.message)).toEqual(['boom', 'That pond is gone']);
  });

  it('removes its listeners when it goes away', async () => {
    await layout('/');
    close?.();
    close = undefined;
    window.dispatchEvent(new ErrorEvent('error', { message: 'after' }));
    await settle();
    expect(core.sent.filter((s) => s.cmd === 'report_error')).toHaveLength(0);
  });
});
