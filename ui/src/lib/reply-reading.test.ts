import { describe, expect, it } from 'vitest';
import { readReply } from './reply-reading';

// Items whose text holds what a cut between two items must not fall into: "},{" inside strings
// (after escaped quotes too) and between objects in an item's own list.
const item = (i: number) => ({
  id: i,
  a: { name: `Ann "the ${i}" \\`, mentionCount: i * 3 },
  b: { name: `[x, {y}] \\"z\\" ${'é'.repeat(i % 5)}`, mentionCount: -i / 7 },
  reason: `a, b] },{"c\\"},{ ${'long text '.repeat(8)}`,
  tags: [[], {}, null, true, false, 1e-7, `t${i}`, { k: 1 }, { k: [{}, {}] }]
});
const list = Array.from({ length: 12000 }, (_, i) => item(i));

// A text in parts as the window sends it: cut anywhere (inside strings, between two items, in the
// channel counts at its end), in parts of many sizes, down to a few characters.
function cuts(text: string): string[][] {
  const at = (sizes: number[]) => {
    const parts: string[] = [];
    for (let from = 0, i = 0; from < text.length; from += sizes[i++ % sizes.length])
      parts.push(text.slice(from, from + sizes[i % sizes.length]));
    return parts;
  };
  const last = text.lastIndexOf(',"ch":');
  return [
    at([300007, 5, 1 << 18, 2, 123457]),
    // The last cut falls in the channel counts, the one before into the list's closing bracket.
    last > 0 ? [text.slice(0, last - 1), text.slice(last - 1, last + 3), text.slice(last + 3)] : [text]
  ];
}

describe('reading a reply', () => {
  it.each([
    ['a large list, compact', JSON.stringify({ ok: list, ch: [[3, 2]] })],
    ['a large list, with blanks', JSON.stringify({ ok: list, ch: [] }, null, 2)],
    ['a large list, its channels first', JSON.stringify({ ch: [], ok: list })],
    ['a large list whose last item names channels', JSON.stringify({ ok: [...list, { ch: [1] }] })],
    ['a large list of plain values', JSON.stringify({ ok: list.map((x) => x.reason), ch: [] })],
    ['a large value not a list', JSON.stringify({ ok: { items: list }, ch: [] })],
    ['a large failure', JSON.stringify({ err: 'x'.repeat(2 << 20) })],
    ['a small reply', JSON.stringify({ ok: [1, 2, 3], ch: [] })],
    ['an empty list', JSON.stringify({ ok: [], ch: [] }) + ' '.repeat(2 << 20)]
  ])('%s reads as JSON.parse reads it, whole or in parts', async (_, text) => {
    const want = JSON.parse(text);
    expect(await readReply(text)).toEqual(want);
    for (const parts of cuts(text)) expect(await readReply(parts)).toEqual(want);
  });

  it.each([
    ['a list cut short', JSON.stringify({ ok: list }).slice(0, -10)],
    ['a list with a hole', JSON.stringify({ ok: list, ch: [] }).replace(',{"id":5000,', ',,{"id":5000,')],
    ['a list closed twice', JSON.stringify({ ok: list, ch: [] }).replace('],"ch"', ']],"ch"')],
    ['a list with text after its envelope', JSON.stringify({ ok: list, ch: [] }) + '{}'],
    ['a text that is no JSON', `{"ok": [${'1,'.repeat(1 << 20)}}`]
  ])('%s fails as JSON.parse fails', async (_, text) => {
    expect(() => JSON.parse(text)).toThrow(SyntaxError);
    await expect(Promise.resolve().then(() => readReply(text))).rejects.toThrow(SyntaxError);
    for (const parts of cuts(text)) await expect(Promise.resolve().then(() => readReply(parts))).rejects.toThrow(SyntaxError);
  });
});
