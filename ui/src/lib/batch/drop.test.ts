import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { flushSync } from 'svelte';
import { FakeCore } from '$lib/fake-core';
import { appStore } from '$lib/store.svelte';
import { settings as someSettings } from '$lib/fake-records';
import type { Operation } from '$lib/generated/page-records';
import { buttons, click, settle, show } from '$lib/test-mount';
import DropScreen from './DropScreen.svelte';

let core: FakeCore;
let close: (() => void) | undefined;

const settings = (dropOperations: Operation[]) => someSettings({ dropOperations });
const result = { items: [], written: ['/o/a', '/o/b'], links: ['https://l'], failures: [], skipped: ['x'] };

beforeEach(() => {
  core = new FakeCore();
  for (const cmd of ['quick_drop', 'redact_clipboard', 'show_main', 'settings_set'] as const) core.on(cmd, () => null);
  appStore.settings = settings(['pii-redact']);
  appStore.activity = null;
  appStore.lastQuickResult = null;
});
afterEach(() => {
  close?.();
  close = undefined;
});

const calls = (cmd: string) => core.sent.filter((s) => s.cmd === cmd).map((s) => s.args);
async function open() {
  const v = show(DropScreen, {});
  close = v.close;
  await settle();
  return v.target;
}
const prompt = (t: HTMLElement) => t.querySelector('[data-prompt]')?.textContent;
const zone = (t: HTMLElement) => t.querySelector('[data-zone]') as HTMLElement;
const drag = (kind: 'enter' | 'over' | 'drop' | 'leave', paths?: string[]) => {
  core.event(`drag-${kind}`, paths ? { paths, position: { x: 0, y: 0 } } : { position: { x: 0, y: 0 } });
  flushSync();
};

describe('the drop window', () => {
  it.each([
    [null, [], 'Drop files here', false],
    [null, ['enter'], 'Let go!', true],
    [null, ['enter', 'over'], 'Let go!', true],
    [null, ['enter', 'leave'], 'Drop files here', false],
    ['', ['over'], 'Let go!', true],
    ['Chewing 2 files…', [], 'Chewing 2 files…', false],
    ['Chewing 2 files…', ['enter'], 'Chewing 2 files…', true]
  ] as [string | null, ('enter' | 'over' | 'drop' | 'leave')[], string, boolean][])('with activity %j after %j the prompt reads %s (drag look %s)', async (activity, kinds, text, look) => {
    appStore.activity = activity;
    const t = await open();
    for (const k of kinds) drag(k, k === 'enter' ? ['/d/a.pdf'] : undefined);
    expect(prompt(t)).toBe(text);
    expect(zone(t).getAttribute('data-dragging')).toBe(String(look));
    expect(zone(t).className).toContain(look ? 'border-sun-300' : 'border-pond-300');
    expect(zone(t).className).toContain(look ? 'scale-[1.02]' : 'bg-pond-50');
  });

  it('runs the drop operations on a drop, also while busy, and nothing without operations', async () => {
    const t = await open();
    drag('enter', ['/d/a.pdf', '/d/folder']);
    drag('drop', ['/d/a.pdf', '/d/folder']);
    expect(calls('quick_drop')).toEqual([{ paths: ['/d/a.pdf', '/d/folder'] }]);
    expect(prompt(t)).toBe('Drop files here');
    appStore.activity = 'Chewing 2 files…';
    flushSync();
    drag('drop', ['/d/b.pdf']);
    expect(calls('quick_drop')).toHaveLength(2);
    appStore.activity = null;
    appStore.settings = settings([]);
    flushSync();
    drag('enter', ['/d/c.pdf']);
    drag('drop', ['/d/c.pdf']);
    expect(calls('quick_drop')).toHaveLength(2);
    expect(prompt(t)).toBe('Drop files here');
  });

  it('sends nothing while the settings have not arrived', async () => {
    appStore.settings = null;
    const t = await open();
    drag('drop', ['/d/a.pdf']);
    click(buttons(t, 'Summarise')[0]);
    expect(calls('quick_drop')).toEqual([]);
    expect(calls('settings_set')).toEqual([]);
    expect(t.querySelectorAll('[aria-pressed=true]')).toHaveLength(0);
  });

  it('hides the last result while busy and shows the newest when it comes', async () => {
    appStore.lastQuickResult = result;
    const t = await open();
    expect(t.querySelector('[data-last]')?.textContent).toBe('Last time: 2 files saved, 1 link copied, 1 skipped');
    appStore.activity = 'Chewing 1 file…';
    flushSync();
    expect(t.querySelector('[data-last]')).toBeNull();
    expect(t.querySelector('[data-mascot]')?.className).toContain('animate-bounce');
    appStore.activity = '';
    appStore.lastQuickResult = { ...result, written: [], links: [], skipped: [], failures: ['bad'] };
    flushSync();
    expect(t.querySelector('[data-last]')?.textContent).toBe('Last time: 1 failed');
    expect(t.querySelector('[data-mascot]')?.className).not.toContain('animate-bounce');
  });

  it('saves the choice of operations at once, down to an empty list', async () => {
    const t = await open();
    expect(t.querySelector('[role=group]')?.getAttribute('aria-label')).toBe('What to do');
    click(buttons(t, 'Summarise')[0]);
    expect(appStore.settings?.dropOperations).toEqual(['pii-redact', 'summarise']);
    click(buttons(t, 'Redact')[0]);
    click(buttons(t, 'Summarise')[0]);
    expect(calls('settings_set').map((a) => a.settings.dropOperations)).toEqual([['pii-redact', 'summarise'], ['summarise'], []]);
    expect(calls('settings_set')[0].settings).toEqual({ ...settings([]), dropOperations: ['pii-redact', 'summarise'] });
  });

  it('redacts the clipboard and asks for the main window', async () => {
    const t = await open();
    click(buttons(t, 'Redact clipboard')[0]);
    const open_ = buttons(t, 'Open File Narvalet')[0] as HTMLButtonElement;
    expect(open_.title).toBe('Open File Narvalet');
    expect(open_.textContent).toBe('↗');
    click(open_);
    expect(calls('redact_clipboard')).toEqual([{}]);
    expect(calls('show_main')).toEqual([{}]);
  });

  it('stops following drops once gone', async () => {
    await open();
    close?.();
    close = undefined;
    await settle();
    drag('drop', ['/d/a.pdf']);
    expect(calls('quick_drop')).toEqual([]);
  });
});
