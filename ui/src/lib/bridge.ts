// The page side of the bridge to the core: calls with a promise of their reply, events, answer
// channels and the address of a local file. The core answers every call with an envelope
// {"ok": value} or {"err": sentence}, plus the number of messages it sent on each channel of the
// call; the promise settles only once those messages have been handled, in order.

import type { CoreEvents } from './generated/page-records';

type Envelope = { ok?: unknown; err?: string; ch?: [number, number][] };
export type EventRecord<T = unknown> = { event: string; payload: T };
export type EventHandler<T = unknown> = (record: EventRecord<T>) => void;

// Channels of every command, each of its own message type: the map knows only their ids.
const channels = new Map<number, Channel<any>>();
let nextChannel = 1;

// An answer channel made by the page and passed as a command argument.
export class Channel<T = unknown> {
  readonly id: number;
  onmessage: (message: T) => void;
  #next = 0;
  #early = new Map<number, T>();
  #waiters: { count: number; resolve: () => void }[] = [];

  constructor(onmessage: (message: T) => void = () => {}) {
    this.id = nextChannel++;
    this.onmessage = onmessage;
    channels.set(this.id, this);
  }

  // Messages are numbered by the core; one that arrives early waits for those before it.
  deliver(number: number, message: T) {
    if (number < this.#next) return;
    this.#early.set(number, message);
    while (this.#early.has(this.#next)) {
      const m = this.#early.get(this.#next) as T;
      this.#early.delete(this.#next);
      this.#next++;
      try {
        this.onmessage(m);
      } catch (e) {
        console.error(e);
      }
    }
    this.#settleWaiters();
  }

  received(count: number): Promise<void> {
    if (this.#next >= count) return Promise.resolve();
    return new Promise((resolve) => this.#waiters.push({ count, resolve }));
  }

  release() {
    channels.delete(this.id);
  }

  #settleWaiters() {
    this.#waiters = this.#waiters.filter((w) => {
      if (this.#next < w.count) return true;
      w.resolve();
      return false;
    });
  }

  toJSON() {
    return { __narvChannel: this.id };
  }
}

// Handlers of every event by its name, each of its own payload type.
const listeners = new Map<string, Set<EventHandler<any>>>();

// Events whose big values the core sends apart, as pieces: a payload comes with the keys of its
// pieces, in the order of the markers {"__narvPiece": n} that stand for them, and only the pieces
// this page lacks travel, staged just before it. A piece may have pieces of its own, marked in it
// the same way: it is staged with their keys and put together once, so that while it holds, the
// payloads that hold it share one value of it and the core sends its key alone. A page keeps the
// pieces of the last payload of each such event (with the pieces of its pieces), and nothing older.

// A piece: its value, the keys of its own pieces when it has some, and `bytes` when the core sent
// it as its bytes (each string of it holds its UTF-8 bytes as its characters). A piece that is a
// long text so sent is kept as its bytes alone (`text`).
type Piece = { value: unknown; keys?: number[]; bytes?: boolean; text?: string };
const held = new Map<string, Map<number, Piece>>();
const staged = new Map<string, Map<number, Piece>>();

// The core sends an event's long texts past ASCII as their bytes, and the page keeps them so and
// reads them through a getter, each read the same text: the webview holds a text with one
// character past Latin-1 (a curly quote) as two bytes a character, and a 1,000-file batch's
// 40 MB of such text took 80 MB so held, 40 MB as bytes.
const decoder = new TextDecoder();
const kLongText = 1024;
const pastAscii = /[^\u0000-\u007f]/;

function fromBytes(bytes: string): string {
  const out = new Uint8Array(bytes.length);
  for (let i = 0; i < bytes.length; i++) out[i] = bytes.charCodeAt(i);
  return decoder.decode(out);
}

function readAs(container: object, key: string | number, bytes: string) {
  Object.defineProperty(container, key, { get: () => fromBytes(bytes), enumerable: true, configurable: true });
}

// A value whose strings hold their bytes, as the page keeps it: its long texts past ASCII as
// bytes read through a getter, the others as they read.
function keptFromBytes(v: unknown): unknown {
  if (typeof v === 'string') return pastAscii.test(v) ? fromBytes(v) : v;
  if (Array.isArray(v)) {
    v.forEach((item, i) => keep(v, i, item));
  } else if (v !== null && typeof v === 'object') {
    let o = v as Record<string, unknown>;
    if (Object.keys(o).some((k) => pastAscii.test(k)))
      o = Object.fromEntries(Object.entries(o).map(([k, item]) => [fromBytes(k), item]));
    for (const k in o) keep(o, k, o[k]);
    return o;
  }
  return v;
}

// The container is an object or an array of the payload being read, written at its key.
function keep(container: any, key: string | number, v: unknown) {
  if (typeof v === 'string' && v.length >= kLongText && pastAscii.test(v)) readAs(container, key, v);
  else container[key] = keptFromBytes(v);
}

function readable(piece: Piece): Piece {
  if (!piece.bytes) return piece;
  const v = piece.value;
  if (typeof v === 'string' && v.length >= kLongText && pastAscii.test(v)) return { value: undefined, text: v };
  return { value: keptFromBytes(v) };
}

// The payload with every marker replaced by its piece; none when a piece is missing.
function assemble(name: string, skeleton: unknown, keys: number[]): { value: unknown } | undefined {
  const fresh = staged.get(name);
  const before = held.get(name);
  staged.delete(name);
  const now = new Map<number, Piece>();
  // The piece a marker stands for; none for a value that is not a marker.
  const marked = (v: unknown, keys: number[]): Piece | undefined => {
    if (v === null || typeof v !== 'object' || Array.isArray(v)) return undefined;
    const n = (v as Record<string, unknown>).__narvPiece;
    if (typeof n !== 'number' || Object.keys(v).length !== 1) return undefined;
    return now.get(keys[n]) ?? { value: undefined };
  };
  // As in keep, the container is an object or an array of the payload.
  const put = (container: any, k: string | number, keys: number[]) => {
    const v = container[k];
    const piece = marked(v, keys);
    if (piece?.text !== undefined) readAs(container, k, piece.text);
    else container[k] = piece ? piece.value : place(v, keys);
  };
  const place = (v: unknown, keys: number[]): unknown => {
    const piece = marked(v, keys);
    if (piece) return piece.text !== undefined ? fromBytes(piece.text) : piece.value;
    if (Array.isArray(v)) {
      for (let i = 0; i < v.length; i++) put(v, i, keys);
    } else if (v !== null && typeof v === 'object') {
      for (const k in v) put(v, k, keys);
    }
    return v;
  };
  // Keeps the piece under `key` (and every piece it holds) in `now`; false when one is missing.
  const take = (key: number): boolean => {
    if (now.has(key)) return true;
    const staging = fresh?.get(key);
    const piece = staging ?? before?.get(key);
    if (!piece) return false;
    if (piece.keys === undefined) {
      now.set(key, staging ? readable(piece) : piece);
      return true;
    }
    if (!piece.keys.every(take)) return false;
    // A staged piece is put together once; a held one already was.
    now.set(key, staging ? { value: place(piece.value, piece.keys), keys: piece.keys } : piece);
    return true;
  };
  if (!keys.every(take)) return undefined;
  const value = place(skeleton, keys);
  held.set(name, now);
  return { value };
}

// Replies too large for one message come as parts, a script each, kept under a name until the
// call is answered with {"pieced": name}. The window stages each part as a plain assignment to
// `parts` (the engine reads a script that is JSON data assigned with its JSON reader): the runs
// of a list's items as values, read once, or a text's parts as strings.
const piecedReplies = new Map<string, Envelope | string>();

function envelopeOf(raw: string): Envelope {
  if (!raw.startsWith('{"pieced":')) return JSON.parse(raw);
  const name = (JSON.parse(raw) as { pieced: string }).pieced;
  const reply = piecedReplies.get(name);
  piecedReplies.delete(name);
  if (reply === undefined) throw 'The core did not answer';
  return typeof reply === 'string' ? JSON.parse(reply) : reply;
}

function coreHandler() {
  const handler = window.webkit?.messageHandlers?.core;
  if (!handler) throw 'The core cannot be reached from this page';
  return handler;
}

// Sends one command; resolves with its reply, rejects with its failure sentence. The message lists
// the channels this bridge made among the arguments: the core takes no other value for a channel,
// whatever its shape.
export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const made = Object.entries(args).filter((e): e is [string, Channel] => e[1] instanceof Channel);
  const passed = made.map(([, c]) => c);
  try {
    const listed = Object.fromEntries(made.map(([key, c]) => [key, c.id]));
    // Sent as text: a value the message channel cannot clone would leave the promise unsettled.
    const raw = await coreHandler().postMessage(JSON.stringify({ cmd, args, channels: listed }));
    // A reply the core dropped arrives as undefined.
    if (typeof raw !== 'string') throw 'The core did not answer';
    const envelope = envelopeOf(raw);
    for (const [id, count] of envelope.ch ?? []) await channels.get(id)?.received(count);
    if (typeof envelope.err === 'string') throw envelope.err;
    if (!('ok' in envelope)) throw 'The core did not answer';
    return envelope.ok as T;
  } finally {
    for (const c of passed) c.release();
  }
}

// The window layer's own events, which it sends beside the core's: a file drag over the window,
// with the dragged paths once they are known.
type DragPayload = { paths?: string[]; position: { x: number; y: number } };
export type WindowEvents = { [K in `drag-${'enter' | 'over' | 'drop' | 'leave'}`]: DragPayload };
export type PageEvents = CoreEvents & WindowEvents;

// Follows an event of any window's source; resolves with the function that ends it.
export async function listen<E extends keyof PageEvents>(
  event: E,
  handler: EventHandler<PageEvents[E]>
): Promise<() => Promise<void>> {
  const id = await invoke<number>('plugin:event|listen', { event, target: { kind: 'Any' } });
  let set = listeners.get(event);
  if (!set) listeners.set(event, (set = new Set()));
  set.add(handler);
  return async () => {
    listeners.get(event)?.delete(handler);
    await invoke('plugin:event|unlisten', { event, eventId: id });
  };
}

// The address under which the page loads a local file through the asset scheme.
export function convertFileSrc(path: string): string {
  return 'asset://localhost/' + encodeURIComponent(path);
}

// What the core calls to deliver events and channel messages. `event` answers whether the page
// took the payload: false when it lacked one of its pieces (the core then sends them all).
// `deliver` is what the core's scripts of a pieced event and of channel messages call: one
// argument, an array of the kind and its arguments, so that the webview reads it as JSON and need
// not compile a program of a megabyte's text (and keep its source) first. A channel's messages
// come in runs: its id, the number of the first, and the messages.
export type Delivery =
  | ['event', string, unknown, number[]]
  | ['stage', string, Record<string, unknown>, Record<string, [unknown, number[]]>?, Record<string, unknown>?]
  | ['channel', number, number, unknown[]];

export type PageBridge = {
  deliver(delivery: Delivery): boolean | void;
  event(name: string, payload: unknown, pieces?: number[]): boolean;
  stage(
    name: string,
    pieces: Record<string, unknown>,
    pieced?: Record<string, [unknown, number[]]>,
    bytes?: Record<string, unknown>
  ): void;
  // A large reply's parts, by key, each a list: of the reply's items, or of one part of its text.
  parts: Record<number, unknown[]>;
  // The key staged last: a staging script's own value, which the window gets back.
  staged: number;
  // Puts the parts of `keys` together as the reply `name`: their items are the list of
  // `envelope` (given with its list empty), or, when it is null, their texts are the envelope's.
  // The parts of `stale` (runs of a list the window found it could not send as values) go. False
  // when a part is missing.
  reply(name: string, envelope: Envelope | null, keys: number[], stale?: number[]): boolean;
  channel(id: number, number: number, message: unknown): void;
  invoke: typeof invoke;
  listen: typeof listen;
  Channel: typeof Channel;
};

export const pageBridge: PageBridge = {
  deliver(delivery) {
    // Through the window's bridge, so that whatever follows its calls sees these too.
    const bridge: PageBridge = (typeof window !== 'undefined' && window.__narvBridge) || pageBridge;
    switch (delivery[0]) {
      case 'event':
        return bridge.event(delivery[1], delivery[2], delivery[3]);
      case 'stage':
        return bridge.stage(delivery[1], delivery[2], delivery[3], delivery[4]);
      case 'channel':
        delivery[3].forEach((message, i) => bridge.channel(delivery[1], delivery[2] + i, message));
        return;
    }
  },
  event(name, payload, pieces) {
    if (pieces !== undefined) {
      const assembled = assemble(name, payload, pieces);
      if (!assembled) {
        held.delete(name);
        return false;
      }
      payload = assembled.value;
    }
    for (const handler of [...(listeners.get(name) ?? [])]) {
      try {
        handler({ event: name, payload });
      } catch (e) {
        console.error(e);
      }
    }
    return true;
  },
  stage(name, pieces, pieced, bytes) {
    let map = staged.get(name);
    if (!map) staged.set(name, (map = new Map()));
    for (const key in pieces) map.set(Number(key), { value: pieces[key] });
    for (const key in pieced ?? {}) {
      const [value, keys] = pieced![key];
      map.set(Number(key), { value, keys });
    }
    for (const key in bytes ?? {}) map.set(Number(key), { value: bytes![key], bytes: true });
  },
  parts: {},
  staged: 0,
  reply(name, envelope, keys, stale = []) {
    for (const key of stale) delete pageBridge.parts[key];
    const items: unknown[] = [];
    let whole = true;
    for (const key of keys) {
      const part = pageBridge.parts[key];
      delete pageBridge.parts[key];
      if (Array.isArray(part)) for (const item of part) items.push(item);
      else whole = false;
    }
    if (!whole) return false;
    piecedReplies.set(name, envelope === null ? items.join('') : { ...envelope, ok: items });
    return true;
  },
  channel(id, number, message) {
    channels.get(id)?.deliver(number, message);
  },
  invoke,
  listen,
  Channel
};

if (typeof window !== 'undefined') window.__narvBridge = pageBridge;
