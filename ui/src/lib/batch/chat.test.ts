import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { flushSync } from 'svelte';
import { FakeCore, type Sent } from '$lib/fake-core';
import { renderMarkdown } from '$lib/markdown';
import { buttons, click, frame, longAnswer, sanitising, settle, show } from '$lib/test-mount';
import type { ChatReply } from '$lib/generated/page-records';
import ChatPanel from './ChatPanel.svelte';

let core: FakeCore;
let close: (() => void) | undefined;
let closed = 0;

// A chat_ask held open: the test sends pieces on its channel and ends it with a reply.
type Pending = { args: Sent['args']; sent: number; piece(text: string): void; end(reply: ChatReply): void; fail(e: string): void };
let pending: Pending[];

beforeEach(() => {
  core = new FakeCore();
  pending = [];
  closed = 0;
  core.on('chat_close', () => null);
  core.on('chat_stop', () => null);
  core.on(
    'chat_ask',
    (args) =>
      new Promise((resolve, reject) => {
        const channel = args.onDelta.__narvChannel;
        const p: Pending = {
          args,
          sent: 0,
          piece(text) {
            core.stream('chat_ask', channel, p.sent++, text);
            flushSync();
          },
          end(reply) {
            resolve(core.ended('chat_ask', reply, [[channel, p.sent]]));
          },
          fail(e) {
            reject(e);
          }
        };
        pending.push(p);
      })
  );
});
afterEach(() => {
  close?.();
  close = undefined;
});

const calls = (cmd: string) => core.sent.filter((s) => s.cmd === cmd).map((s) => s.args);
function open() {
  const v = show(ChatPanel, { id: 'c1', documents: ['a.pdf', 'b.docx'], onclose: () => closed++ });
  close = v.close;
  return v.target;
}
const field = (t: HTMLElement) => t.querySelector('textarea') as HTMLTextAreaElement;
function type(t: HTMLElement, text: string) {
  field(t).value = text;
  field(t).dispatchEvent(new Event('input', { bubbles: true }));
  flushSync();
}
function press(t: HTMLElement, shiftKey = false) {
  const e = new KeyboardEvent('keydown', { key: 'Enter', shiftKey, bubbles: true, cancelable: true });
  field(t).dispatchEvent(e);
  flushSync();
  return e.defaultPrevented;
}
const bubbles = (t: HTMLElement) =>
  [...t.querySelectorAll('[data-role]')].map((b) => [b.getAttribute('data-role'), b.textContent?.trim()]);

describe('the chat panel', () => {
  it('shows what it is about and closes through its button', () => {
    const t = open();
    const about = t.querySelector('header p') as HTMLElement;
    expect(about.textContent).toBe('About a.pdf, b.docx');
    expect(about.title).toBe('a.pdf, b.docx');
    expect(t.textContent).toContain('Answered by our own open model on our own GPUs. Never stored, never used for training.');
    click(buttons(t, 'Close the chat')[0]);
    expect(closed).toBe(1);
  });

  it('sends nothing for a question of blanks and leaves the field as it was', () => {
    const t = open();
    type(t, '   \n ');
    expect((buttons(t, 'Send')[0] as HTMLButtonElement).disabled).toBe(true);
    press(t);
    expect(calls('chat_ask')).toHaveLength(0);
    expect(field(t).value).toBe('   \n ');
  });

  it('lets Shift+Enter make a line and Enter send; Enter while waiting does nothing', async () => {
    const t = open();
    type(t, 'What is due?');
    expect(press(t, true)).toBe(false);
    expect(calls('chat_ask')).toHaveLength(0);
    expect(press(t)).toBe(true);
    await settle();
    expect(calls('chat_ask').map((a) => [a.id, a.question])).toEqual([['c1', 'What is due?']]);
    expect(field(t).value).toBe('');
    expect(bubbles(t)).toEqual([
      ['user', 'What is due?'],
      ['assistant', '…']
    ]);
    type(t, 'And then?');
    press(t);
    await settle();
    expect(calls('chat_ask')).toHaveLength(1);
    expect(buttons(t, 'Stop')).toHaveLength(1);
    expect(buttons(t, 'Send')).toHaveLength(0);
  });

  it('grows the answer piece by piece and keeps the view at the bottom', async () => {
    const t = open();
    const area = t.querySelector('[data-messages]') as HTMLElement;
    let height = 100;
    Object.defineProperty(area, 'scrollHeight', { get: () => height });
    type(t, 'Sum it up');
    press(t);
    await settle();
    pending[0].piece('The **rent** ');
    pending[0].piece('is due.');
    height = 900;
    pending[0].piece('\n\nPay it.');
    await frame();
    expect(t.querySelector('[data-role=assistant] strong')?.textContent).toBe('rent');
    expect(area.scrollTop).toBe(900);
    pending[0].end({ error: null });
    await settle();
    expect(t.querySelectorAll('[data-role=assistant] p')).toHaveLength(2);
    expect(bubbles(t).at(-1)?.[1]).toMatch(/^The rent is due\.\s+Pay it\.$/);
    expect(buttons(t, 'Send')).toHaveLength(1);
  });

  it('leaves no assistant bubble when stopped before any text', async () => {
    const t = open();
    type(t, 'Long question');
    press(t);
    await settle();
    click(buttons(t, 'Stop')[0]);
    await settle();
    expect(calls('chat_stop')).toEqual([{ id: 'c1' }]);
    pending[0].end({ error: null });
    await settle();
    expect(bubbles(t)).toEqual([['user', 'Long question']]);
    expect(t.querySelector('[data-error]')).toBeNull();
  });

  it('keeps a partial answer and shows the reply error under it', async () => {
    const t = open();
    type(t, 'Tell me all');
    press(t);
    await settle();
    pending[0].piece('Once upon');
    pending[0].end({ error: 'The narv ran out of breath: this answer was cut short.' });
    await settle();
    await frame();
    expect(bubbles(t)).toEqual([
      ['user', 'Tell me all'],
      ['assistant', 'Once upon']
    ]);
    expect(t.querySelector('[data-error]')?.textContent).toBe('The narv ran out of breath: this answer was cut short.');
    // The next question clears the error.
    type(t, 'Go on');
    press(t);
    await settle();
    expect(t.querySelector('[data-error]')).toBeNull();
  });

  it('shows a failed call and drops the empty bubble', async () => {
    const t = open();
    type(t, 'Hello?');
    press(t);
    await settle();
    pending[0].fail('That chat has closed');
    await settle();
    expect(bubbles(t)).toEqual([['user', 'Hello?']]);
    expect(t.querySelector('[data-error]')?.textContent).toBe('That chat has closed');
  });

  it('renders links to open outside and drops pictures and scripts', async () => {
    const t = open();
    type(t, 'Sources?');
    press(t);
    await settle();
    pending[0].piece('See [the site](https://example.org) ![x](https://example.org/x.png) <img src=x onerror=alert(1)><script>alert(2)</script>');
    await frame();
    const a = t.querySelector('[data-role=assistant] a') as HTMLAnchorElement;
    expect(a.getAttribute('target')).toBe('_blank');
    expect(a.getAttribute('rel')).toBe('noopener noreferrer');
    expect(t.querySelector('[data-role=assistant] img')).toBeNull();
    expect(t.querySelector('[data-role=assistant] script')).toBeNull();
    const user = t.querySelector('[data-role=user]') as HTMLElement;
    expect(user.children).toHaveLength(0);
  });

  it('shows a question as plain text', async () => {
    const t = open();
    type(t, '<b>bold</b> **not**');
    press(t);
    await settle();
    const user = t.querySelector('[data-role=user]') as HTMLElement;
    expect(user.textContent?.trim()).toBe('<b>bold</b> **not**');
    expect(user.querySelector('b')).toBeNull();
  });

  it('renders a stream of 2,000 pieces without losing one', async () => {
    const t = open();
    type(t, 'Count');
    press(t);
    await settle();
    const channel = pending[0].args.onDelta.__narvChannel;
    // Delivered in a shuffled order of arrival: the channel puts them back in sequence.
    const order = Array.from({ length: 2000 }, (_, i) => i).sort((a, b) => ((a * 7919) % 2000) - ((b * 7919) % 2000));
    for (const i of order) {
      core.stream('chat_ask', channel, i, `w${i} `);
      if (i % 100 === 0) flushSync();
    }
    pending[0].sent = 2000;
    pending[0].end({ error: null });
    await settle();
    await frame();
    const text = t.querySelector('[data-role=assistant]')?.textContent?.trim() ?? '';
    const words = text.split(/\s+/);
    expect(words).toHaveLength(2000);
    expect(words.every((w, i) => w === `w${i}`)).toBe(true);
  }, 30_000);

  it('draws a long answer once a frame, only what changed', async () => {
    const t = open();
    type(t, 'Everything');
    press(t);
    await settle();
    // 16 KB in pieces of 16 characters, each a task of the page, 16 pieces to a frame.
    const answer = longAnswer(16_000);
    const work = sanitising();
    let frames = 0;
    for (let at = 0; at < answer.length; at += 16) {
      pending[0].piece(answer.slice(at, at + 16));
      if ((at / 16) % 16 === 15) {
        await frame();
        frames++;
      }
    }
    pending[0].end({ error: null });
    await settle();
    await frame();
    const drawn = work.stop();
    // The ended blocks once, and at each frame the block still being written (at most 600
    // characters of markup here); drawing the whole answer anew for every piece is 500 times that.
    expect(drawn).toBeLessThan(renderMarkdown(answer).length + frames * 600);
    const shown = t.querySelector('[data-role=assistant] .prose') as HTMLElement;
    expect(shown.innerHTML).toBe(renderMarkdown(answer));
  });

  it('closes its chat when it goes', () => {
    open();
    close?.();
    close = undefined;
    expect(calls('chat_close')).toEqual([{ id: 'c1' }]);
  });
});
