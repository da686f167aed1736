import { beforeEach, describe, expect, it } from 'vitest';
import { Channel, invoke, listen, pageBridge, type EventHandler } from './bridge';
import { commands } from './commands';
import { errorText } from './errors';
import { AppStore, defaultBatch } from './store.svelte';
import { FakeCore } from './fake-core';
import { batchItem, ingestProgress, pondView, settings, snapshot as wholeSnapshot, turn } from './fake-records';
import type { CommandReplies, Operation, Snapshot } from './generated/page-records';

let core: FakeCore;
beforeEach(() => {
  core = new FakeCore();
});

const item = (filename: string, extracted: string | null = null) =>
  batchItem(filename, filename, { extracted: extracted === null ? null : { chunks: [extracted], pageCount: null, tokens: 1 } });

function snapshot(over: Partial<Snapshot> = {}) {
  return wholeSnapshot({
    batch: { ...defaultBatch(), items: [item('a.pdf')] },
    settings: settings({ dropOperations: [] }),
    ponds: [pondView({ id: 'p1' })],
    ...over
  });
}

// The bridge's reading of events works on any event's payload: its tests give it names of their own.
const listenTo = listen as (event: string, handler: EventHandler) => ReturnType<typeof listen>;

describe('errorText', () => {
  it.each([
    ['That pond is gone', 'That pond is gone'],
    [new Error('Couldn’t save it: full'), 'Couldn’t save it: full'],
    [42, 'Something went wrong'],
    [{ message: 'not an error object' }, 'Something went wrong'],
    [undefined, 'Something went wrong']
  ])('%s', (failure, text) => {
    expect(errorText(failure)).toBe(text);
  });
});

describe('commands', () => {
  it.each([
    ['revokeShare with two arguments sends a null history id', () => commands.revokeShare('d', 's'),
      { cmd: 'revoke_share', args: { documentId: 'd', shareId: 's', historyId: null } }],
    ['batchRun without an argument does not resume', () => commands.batchRun(),
      { cmd: 'batch_run', args: { resume: false } }],
    ['pondCreate with four arguments sends no masking and no passphrase', () => commands.pondCreate('n', ['/f'], 'local', 'general'),
      { cmd: 'pond_create', args: { name: 'n', folders: ['/f'], mode: 'local', template: 'general', masking: null, passphrase: null } }],
    ['a method is its command in lower camel case', () => commands.pondSync('p1'), { cmd: 'pond_sync', args: { id: 'p1' } }],
    ['a command without arguments sends an empty object', () => commands.appState(), { cmd: 'app_state', args: {} }]
  ])('%s', async (_name, run, want) => {
    core.on(want.cmd as keyof CommandReplies, () => null);
    await run();
    expect(core.sent).toEqual([want]);
  });

  it('a failure rejects with the core’s sentence, unchanged', async () => {
    core.on('pond_delete', () => {
      throw 'That pond is gone';
    });
    await expect(commands.pondDelete('x')).rejects.toBe('That pond is gone');
  });

  it('a reply the core dropped is a failure', async () => {
    core.raw = () => undefined;
    await expect(invoke('app_state')).rejects.toBe('The core did not answer');
  });

  it('a streaming command settles after every message, handled in order', async () => {
    const got: string[] = [];
    core.raw = (message) => {
      const { args } = JSON.parse(message);
      const id = args.onDelta.__narvChannel;
      // Sent out of order, and the reply arrives before the last two, which come as a run.
      pageBridge.channel(id, 1, 'b');
      pageBridge.channel(id, 0, 'a');
      setTimeout(() => pageBridge.deliver(['channel', id, 2, ['c', 'd']]), 5);
      return JSON.stringify({ ok: { error: null }, ch: [[id, 4]] });
    };
    const reply = await commands.chatAsk('c1', 'q', (piece) => {
      got.push(piece);
      if (piece === 'b') throw new Error('a broken handler');
    });
    expect(reply).toEqual({ error: null });
    expect(got).toEqual(['a', 'b', 'c', 'd']);
  });

  it('the message names the channels the bridge made, and nothing shaped like one', async () => {
    let message: any = null;
    core.raw = (text) => {
      message = JSON.parse(text);
      return JSON.stringify({ ok: null, ch: [] });
    };
    const ch = new Channel(() => {});
    await invoke('pond_ask', { id: 'p', question: 'q', onEvent: ch, other: { __narvChannel: 987654 } });
    expect(message.channels).toEqual({ onEvent: ch.id });
    expect(message.args.onEvent).toEqual({ __narvChannel: ch.id });
    await invoke('pond_ask', { id: 'p', question: 'q', onEvent: { __narvChannel: 987654 } });
    expect(message.channels).toEqual({});
  });

  it('a channel is released when its call settles', async () => {
    const got: unknown[] = [];
    const ch = new Channel((m) => got.push(m));
    core.on('pond_ask', () => turn('q'));
    await invoke('pond_ask', { id: 'p', question: 'q', onEvent: ch });
    pageBridge.channel(ch.id, 0, 'late');
    expect(got).toEqual([]);
  });

  it('events reach their listeners until they unlisten', async () => {
    const got: unknown[] = [];
    const unlisten = await listen('ponds', (e) => got.push(e));
    core.event('ponds', [pondView({ id: 'p1' })]);
    core.event('model', { ready: true, downloading: false, done: 0, total: 0, error: null });
    await unlisten();
    core.event('ponds', [pondView({ id: 'p3' })]);
    expect(got).toEqual([{ event: 'ponds', payload: [pondView({ id: 'p1' })] }]);
    expect(core.sent.map((s) => s.cmd)).toEqual(['plugin:event|listen', 'plugin:event|unlisten']);
  });
});

describe('events sent in pieces', () => {
  it('a payload is put together from the staged pieces and those the page holds, and only the last payload’s', async () => {
    const got: unknown[] = [];
    core.on('plugin:event|listen', () => 1);
    await listenTo('pieced', (e) => got.push(e.payload));
    const text = 'a long text';
    pageBridge.stage('pieced', { '1': text, '2': ['a', 'b'] });
    const first = { items: [{ t: { __narvPiece: 0 }, c: { __narvPiece: 1 } }, { t: { __narvPiece: 2 } }], n: 1 };
    expect(pageBridge.event('pieced', first, [1, 2, 1])).toBe(true);
    expect(got[0]).toEqual({ items: [{ t: text, c: ['a', 'b'] }, { t: text }], n: 1 });
    // The core names a piece the page holds by its key alone; a piece named twice is one value.
    pageBridge.stage('pieced', { '3': 'new' });
    expect(pageBridge.event('pieced', [{ __narvPiece: 0 }, { __narvPiece: 1 }, { __narvPiece: 2 }], [2, 3, 2])).toBe(true);
    const second = got[1] as unknown[];
    expect(second).toEqual([['a', 'b'], 'new', ['a', 'b']]);
    expect(second[0]).toBe(second[2]);
    expect(second[0]).toBe((got[0] as any).items[0].c);
    // Key 1 belonged to the payload before the last: the page no longer holds it, says so, and
    // then holds nothing, so that the core sends every piece again.
    expect(pageBridge.event('pieced', [{ __narvPiece: 0 }], [1])).toBe(false);
    expect(pageBridge.event('pieced', [{ __narvPiece: 0 }], [3])).toBe(false);
    expect(got).toHaveLength(2);
    // An object with more keys than the marker's is data, and other events are untouched.
    pageBridge.stage('pieced', { '4': 'x' });
    expect(pageBridge.event('pieced', { v: { __narvPiece: 0, also: 1 }, w: { __narvPiece: 0 } }, [4])).toBe(true);
    expect(got[2]).toEqual({ v: { __narvPiece: 0, also: 1 }, w: 'x' });
    expect(pageBridge.event('pieced', { __narvPiece: 0 })).toBe(true);
    expect(got[3]).toEqual({ __narvPiece: 0 });
  });

  it('a piece with pieces of its own is put together once, and held with them while payloads hold it', async () => {
    const got: any[] = [];
    core.on('plugin:event|listen', () => 1);
    await listenTo('items', (e) => got.push(e.payload));
    const items = { items: [{ __narvPiece: 0 }, { __narvPiece: 1 }], running: true };
    // As the core stages them: plain pieces, then the pieced ones with the keys of their own.
    pageBridge.deliver([
      'stage',
      'items',
      { '2': 'a long text', '3': ['a', 'b'] },
      { '1': [{ s: 'done', t: { __narvPiece: 0 }, c: { __narvPiece: 1 } }, [2, 3]], '4': [{ s: 'queued', t: { __narvPiece: 0 } }, [2]] }
    ]);
    expect(pageBridge.deliver(['event', 'items', items, [1, 4]])).toBe(true);
    expect(got[0]).toEqual({
      items: [{ s: 'done', t: 'a long text', c: ['a', 'b'] }, { s: 'queued', t: 'a long text' }],
      running: true
    });
    // One item moves on: the other is the very value the page held, and so are its texts.
    pageBridge.deliver(['stage', 'items', {}, { '5': [{ s: 'running', t: { __narvPiece: 0 } }, [2]] }]);
    expect(pageBridge.deliver(['event', 'items', { items: [{ __narvPiece: 0 }, { __narvPiece: 1 }], running: true }, [1, 5]])).toBe(true);
    expect(got[1].items[0]).toBe(got[0].items[0]);
    expect(got[1].items[1]).toEqual({ s: 'running', t: 'a long text' });
    // The pieces of a held piece stay held with it: a new piece may name them alone.
    pageBridge.deliver(['stage', 'items', {}, { '6': [{ c: { __narvPiece: 0 } }, [3]] }]);
    expect(pageBridge.deliver(['event', 'items', [{ __narvPiece: 0 }], [6]])).toBe(true);
    expect(got[2][0].c).toBe(got[0].items[0].c);
    // Once no payload holds them, they are gone: a piece naming one is refused whole.
    pageBridge.deliver(['stage', 'items', {}, { '7': [{ t: { __narvPiece: 0 } }, [2]] }]);
    expect(pageBridge.deliver(['event', 'items', [{ __narvPiece: 0 }], [7]])).toBe(false);
    expect(got).toHaveLength(3);
  });

  it('texts sent as their bytes read as the texts, the long ones kept as bytes', async () => {
    const got: any[] = [];
    core.on('plugin:event|listen', () => 1);
    await listenTo('texts', (e) => got.push(e.payload));
    // As the core sends them: every string of such a piece holds its UTF-8 bytes as characters.
    const bytes = (text: string) => String.fromCharCode(...new TextEncoder().encode(text));
    const long = 'it’s a long text 😀 '.repeat(80);
    const chunks = [long, 'café', 'plain'];
    const found = [{ tëxt: 'Zoë', category: 'name' }];
    pageBridge.deliver([
      'stage',
      'texts',
      { '4': 'plain ’ as it is' },
      {},
      { '1': bytes(long), '2': chunks.map(bytes), '3': [{ [bytes('tëxt')]: bytes('Zoë'), category: 'name' }] }
    ]);
    const skeleton = { markdown: { __narvPiece: 0 }, chunks: { __narvPiece: 1 }, found: { __narvPiece: 2 }, note: { __narvPiece: 3 } };
    expect(pageBridge.deliver(['event', 'texts', skeleton, [1, 2, 3, 4]])).toBe(true);
    const expected = { markdown: long, chunks, found, note: 'plain ’ as it is' };
    expect(got[0]).toEqual(expected);
    expect(JSON.stringify(got[0])).toBe(JSON.stringify(expected));
    expect(Object.keys(got[0])).toEqual(['markdown', 'chunks', 'found', 'note']);
    // The long ones are read through a getter, each read the same text.
    expect(Object.getOwnPropertyDescriptor(got[0], 'markdown')?.get).toBeTypeOf('function');
    expect(Object.getOwnPropertyDescriptor(got[0].chunks, 0)?.get).toBeTypeOf('function');
    expect(Object.getOwnPropertyDescriptor(got[0].chunks, 1)?.value).toBe('café');
    expect(got[0].markdown).toBe(got[0].markdown);
    // Held, they stay so in the next payload.
    expect(pageBridge.deliver(['event', 'texts', { again: { __narvPiece: 0 } }, [1]])).toBe(true);
    expect(got[1]).toEqual({ again: long });
  });

  it('the core’s scripts deliver through the window’s bridge, each with one JSON value', async () => {
    const got: unknown[] = [];
    core.on('plugin:event|listen', () => 1);
    await listenTo('delivered', (e) => got.push(e.payload));
    const bridge = window.__narvBridge!;
    const seen: string[] = [];
    window.__narvBridge = {
      ...bridge,
      stage: (...a) => (seen.push(`stage ${a[0]}`), bridge.stage(...a)),
      event: (name, payload, pieces) => (seen.push(`event ${name}`), bridge.event(name, payload, pieces))
    };
    try {
      const run = (script: string) => pageBridge.deliver(JSON.parse(script));
      expect(run('["stage","delivered",{"1":"it\\u2019s long"}]')).toBeUndefined();
      expect(run('["event","delivered",{"t":{"__narvPiece":0}},[1]]')).toBe(true);
      expect(run('["event","delivered",{"t":{"__narvPiece":0}},[2]]')).toBe(false);
    } finally {
      window.__narvBridge = bridge;
    }
    expect(got).toEqual([{ t: 'it’s long' }]);
    expect(seen).toEqual(['stage delivered', 'event delivered', 'event delivered']);
  });
});

describe('replies sent in pieces', () => {
  // As the window sends a large reply: scripts that assign each part to the page's bridge (runs
  // of a list's items, or parts of a text), then one that puts them together under a name, and
  // the call answered with that name.
  let nextKey = 1;
  const run = (script: string) => (0, eval)(script);
  const stage = (part: unknown[]) => {
    const key = nextKey++;
    run(`window.__narvBridge.parts[${key}]=${JSON.stringify(part)};window.__narvBridge.staged=${key}`);
    return key;
  };
  const close = (name: string, envelope: string, keys: number[]) =>
    run(`window.__narvBridge&&window.__narvBridge.reply(${JSON.stringify(name)},${envelope},${JSON.stringify(keys)})`);
  const listReply = (name: string, list: unknown[], channels: unknown, runs: number) => {
    const size = Math.ceil(list.length / runs);
    const keys = Array.from({ length: runs }, (_, i) => stage(list.slice(i * size, (i + 1) * size)));
    return close(name, JSON.stringify({ ok: [], ch: channels }), keys);
  };
  const textReply = (name: string, envelope: string, parts: number) => {
    const size = Math.ceil(envelope.length / parts);
    const keys = Array.from({ length: parts }, (_, i) => stage([envelope.slice(i * size, (i + 1) * size)]));
    return close(name, 'null', keys);
  };

  it('a list comes as runs of its items, read as they come and put together in order, its channels first', async () => {
    const list = Array.from({ length: 30000 }, (_, i) => ({ id: `p${i}`, reason: 'same "name", café 🐟', n: i }));
    const got: number[] = [];
    const channel = new Channel<number>((n) => got.push(n));
    core.raw = (message) => {
      const { args } = JSON.parse(message);
      expect(listReply('reply:7', list, [[args.onN.__narvChannel, 1]], 7)).toBe(true);
      setTimeout(() => pageBridge.channel(args.onN.__narvChannel, 0, 42), 0);
      return '{"pieced":"reply:7"}';
    };
    expect(await invoke('pond_proposals', { onN: channel })).toEqual(list);
    expect(got).toEqual([42]);
    expect(pageBridge.parts).toEqual({});
  });

  it('any other reply comes as its text in parts, read once it is whole', async () => {
    const value = { text: 'quoted "x", back\\slash, été ’ 🐟\n\u0001 '.repeat(1000), list: [1, 2] };
    core.raw = () => (textReply('reply:8', JSON.stringify({ ok: value, ch: [] }), 3), '{"pieced":"reply:8"}');
    expect(await invoke('pond_graph')).toEqual(value);
    core.raw = () => (textReply('reply:9', JSON.stringify({ err: 'No such pond', ch: [] }), 2), '{"pieced":"reply:9"}');
    await expect(invoke('pond_graph')).rejects.toBe('No such pond');
    expect(pageBridge.parts).toEqual({});
    // A list whose runs went before the window found it could not send the rest as values: those
    // runs go, and the text is the reply.
    const list = [{ n: 1 }, { ['__proto__']: { x: 1 } }];
    core.raw = () => {
      const stale = [stage([{ n: 1 }])];
      const keys = [stage([JSON.stringify({ ok: list, ch: [] })])];
      run(`window.__narvBridge&&window.__narvBridge.reply("reply:12",null,${JSON.stringify(keys)},${JSON.stringify(stale)})`);
      return '{"pieced":"reply:12"}';
    };
    expect(await invoke('pond_proposals')).toEqual(list);
    expect(pageBridge.parts).toEqual({});
  });

  it('a reply whose parts the page does not hold (it came after they went) fails as unanswered', async () => {
    core.raw = () => {
      const key = stage([1]);
      expect(close('reply:10', '{"ok":[],"ch":[]}', [key, key + 100])).toBe(false);
      return '{"pieced":"reply:10"}';
    };
    await expect(invoke('pond_proposals')).rejects.toBe('The core did not answer');
    expect(pageBridge.parts).toEqual({});
    // A reply is taken once: a second answer under the same name finds none.
    core.raw = () => (listReply('reply:11', [1], [], 1), '{"pieced":"reply:11"}');
    expect(await invoke('pond_proposals')).toEqual([1]);
    core.raw = () => '{"pieced":"reply:11"}';
    await expect(invoke('pond_proposals')).rejects.toBe('The core did not answer');
    // A reply whose value starts so, but is whole, is only a reply.
    core.raw = () => JSON.stringify({ ok: { pieced: 'reply:11' }, ch: [] });
    expect(await invoke('x')).toEqual({ pieced: 'reply:11' });
  });
});

describe('appStore', () => {
  it('holds its values before the snapshot', () => {
    const s = new AppStore();
    expect(s.session).toEqual({ state: 'checking' });
    expect(s.batch.selected).toEqual(['extract']);
    expect(s.batch.options.shareExpiry).toBe(86400);
    expect(s.model).toEqual({ ready: false, downloading: false, done: 0, total: 0, error: null });
    expect(s.settings).toBeNull();
  });

  it('subscribes to the eleven events before asking for the snapshot, which overwrites an earlier event', async () => {
    const s = new AppStore();
    core.on('app_state', (_a, c) => {
      // An event that falls between the subscriptions and the reply.
      c.event('batch', { ...defaultBatch(), items: [item('early.txt')] });
      c.event('activity', 'Chewing 1 file…');
      return snapshot();
    });
    await s.start();
    const cmds = core.sent.map((x) => x.cmd);
    expect(cmds.slice(0, 11).every((c) => c === 'plugin:event|listen')).toBe(true);
    expect(cmds[11]).toBe('app_state');
    expect(core.sent.slice(0, 11).map((x) => x.args.event).sort()).toEqual(
      ['account', 'activity', 'batch', 'history', 'jobs', 'model', 'pond-progress', 'ponds', 'quick-result', 'session', 'settings']
    );
    expect(s.batch.items).toEqual([item('a.pdf')]);
    expect(s.activity).toBeNull();
    expect(s.session).toEqual({ state: 'signedIn' });
  });

  it('events replace their field as a whole, and pond progress changes one pond in place', async () => {
    const s = new AppStore();
    core.on('app_state', () => snapshot());
    await s.start();
    const result = { items: [], written: ['/out/a.md'], links: [], failures: [], skipped: [] };
    core.event('quick-result', result);
    expect(s.lastQuickResult).toEqual(result);
    core.event('settings', settings({ clipboardShortcut: false }));
    expect(s.settings).toEqual(settings({ clipboardShortcut: false }));
    core.event('pond-progress', { id: 'p1', progress: ingestProgress({ done: 3, total: 7 }), running: false, documents: 3 });
    expect(s.ponds[0].running).toBe(true);
    core.event('pond-progress', { id: 'p1', progress: ingestProgress({ done: 7, total: 7 }), running: true, documents: 7 });
    expect(s.ponds[0].running).toBe(false);
    expect(s.ponds[0].progress).toEqual(ingestProgress({ done: 7, total: 7 }));
    expect(s.ponds[0].documents).toBe(7);
    core.event('pond-progress', { id: 'nope', progress: ingestProgress({ done: 1, total: 2 }), running: true, documents: 1 });
    expect(s.ponds).toHaveLength(1);
  });

  it('a failed snapshot rejects the start and keeps the values before it', async () => {
    const s = new AppStore();
    core.on('app_state', () => {
      throw 'offline';
    });
    await expect(s.start()).rejects.toBe('offline');
    expect(s.session).toEqual({ state: 'checking' });
  });

  it.each([
    ['an empty batch', [], ['extract'], false, false],
    ['text files with only redaction selected', [item('notes.txt')], ['pii-redact'], false, false],
    ['adding a PDF to them', [item('notes.txt'), item('Scan.PDF')], ['pii-redact'], false, true],
    ['a running batch', [item('Scan.PDF')], ['extract'], true, false],
    ['an archive to share', [item('archive.zip')], ['share'], false, true],
    ['a name without a dot to extract', [item('README')], ['extract'], false, false],
    ['a song to redact', [item('song.flac')], ['pii-redact'], false, true]
  ] as [string, ReturnType<typeof item>[], Operation[], boolean, boolean][])('canRun for %s', (_name, items, selected, running, want) => {
    const s = new AppStore();
    s.batch = { ...defaultBatch(), items, selected, running };
    expect(s.canRun).toBe(want);
  });

  it('appliesToAny and hasChatText follow the items', () => {
    const s = new AppStore();
    for (const op of ['extract', 'chunk', 'summarise', 'chat', 'pii-detect', 'pii-redact', 'share'] as const)
      expect(s.appliesToAny(op)).toBe(false);
    expect(s.hasChatText).toBe(false);
    s.batch = { ...defaultBatch(), items: [item('notes.txt', 'some text')] };
    expect(s.appliesToAny('summarise')).toBe(true);
    expect(s.appliesToAny('pii-redact')).toBe(false);
    expect(s.hasChatText).toBe(true);
  });

  it('updateSettings sends nothing before the snapshot, then the whole merged object', async () => {
    const s = new AppStore();
    await s.updateSettings({ clipboardShortcut: false });
    expect(core.sent).toEqual([]);
    expect(s.settings).toBeNull();
    s.apply(snapshot());
    core.on('settings_set', () => {
      throw 'Couldn’t save the settings: disk full';
    });
    await expect(s.updateSettings({ clipboardShortcut: false })).rejects.toBe('Couldn’t save the settings: disk full');
    expect(core.sent).toEqual([
      { cmd: 'settings_set', args: { settings: settings({ clipboardShortcut: false, dropOperations: [] }) } }
    ]);
    // The change stays shown until the core says otherwise.
    expect(s.settings?.clipboardShortcut).toBe(false);
  });
});
