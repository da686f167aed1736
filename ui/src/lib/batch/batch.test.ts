import { describe, expect, it } from 'vitest';
import { batchItem, opState } from '$lib/fake-records';
import type { BatchItem, OpStatus, PiiRedactResult } from '$lib/generated/page-records';
import {
  chunkFileText,
  chunkWindowValue,
  downloadsValue,
  elapsedText,
  entityGroups,
  fileRows,
  hasPreview,
  redactionSummary,
  timeLeft
} from './batch';

const t0 = Date.parse('2026-12-16T10:00:00Z');

describe('the run clock', () => {
  it.each([
    [null, t0, '0:00'],
    ['2026-12-16T10:00:00Z', t0 + 7_000, '0:07'],
    ['2026-12-16T10:00:00Z', t0 + 7_499, '0:07'],
    ['2026-12-16T10:00:00Z', t0 + 7_500, '0:08'],
    ['2026-12-16T10:00:00Z', t0 + 750_000, '12:30'],
    ['2026-12-16T10:00:00Z', t0 + 3_725_000, '62:05'],
    // A start a little in the future (clocks differ) never reads below zero.
    ['2026-12-16T10:00:05Z', t0, '0:00']
  ])('started %s reads %s at +%s', (startedAt, now, text) => {
    expect(elapsedText(startedAt, now)).toBe(text);
  });
});

describe('option values', () => {
  it.each([
    ['9', 5],
    ['', 1],
    ['0', 1],
    ['3', 3],
    ['-2', 1],
    ['2.6', 3],
    ['abc', 1]
  ])('the chunk window %j stores %d', (entered, stored) => {
    expect(chunkWindowValue(entered)).toBe(stored);
  });

  it.each([
    ['', null],
    ['1', 1],
    ['100', 100]
  ])('the downloads choice %j sends %j', (choice, sent) => {
    expect(downloadsValue(choice)).toBe(sent);
  });
});

describe('the chunk file', () => {
  it('lists every chunk with its context only where one exists', () => {
    expect(chunkFileText(['one', 'two', 'three'], ['ctx', '', 'last'])).toBe(
      '[\n  {\n    "index": 0,\n    "text": "one",\n    "context": "ctx"\n  },\n' +
        '  {\n    "index": 1,\n    "text": "two"\n  },\n' +
        '  {\n    "index": 2,\n    "text": "three",\n    "context": "last"\n  }\n]'
    );
  });

  it('has no context keys when the chunks carry none', () => {
    expect(JSON.parse(chunkFileText(['a', 'b']))).toEqual([
      { index: 0, text: 'a' },
      { index: 1, text: 'b' }
    ]);
  });
});

describe('the time left of a link', () => {
  const at = (ms: number) => new Date(t0 + ms).toISOString();
  it.each([
    [30_000, 'in 1 min'],
    [-600_000, 'in 1 min'],
    [45 * 60_000, 'in 45 min'],
    [60 * 60_000, 'in 1 hour'],
    [90 * 60_000, 'in 2 hours'],
    [47 * 3600_000, 'in 47 hours'],
    [3 * 86400_000, 'in 3 days']
  ])('%d ms ahead reads %s', (ahead, text) => {
    expect(timeLeft(at(ahead), t0)).toBe(text);
  });
});

describe('entity groups', () => {
  it('counts different texts, orders groups by size and texts by character code', () => {
    const e = (category: string, text: string) => ({ category, text });
    expect(
      entityGroups([e('EMAIL', 'b@x'), e('NAME', 'Zoe'), e('NAME', 'anna'), e('NAME', 'Zoe'), e('PHONE', '1'), e('NAME', 'Bob'), e('EMAIL', 'a@x')])
    ).toEqual([
      { category: 'NAME', count: 3, texts: ['Bob', 'Zoe', 'anna'] },
      { category: 'EMAIL', count: 2, texts: ['a@x', 'b@x'] },
      { category: 'PHONE', count: 1, texts: ['1'] }
    ]);
  });

  it('keeps of a large group its first texts in sorted order, and counts them all', () => {
    const texts = Array.from({ length: 1000 }, (_, i) => `n${String((i * 7919) % 1000).padStart(4, '0')}`);
    const [group] = entityGroups(texts.map((text) => ({ category: 'NAME', text })), 5);
    expect(group).toEqual({ category: 'NAME', count: 1000, texts: ['n0000', 'n0001', 'n0002', 'n0003', 'n0004'] });
  });

  it('keeps first appearance between groups of equal size', () => {
    const list = entityGroups([
      { category: 'B', text: '1' },
      { category: 'A', text: '2' }
    ]);
    expect(list.map((g) => g.category)).toEqual(['B', 'A']);
  });
});

describe('redacted copies', () => {
  it.each([
    ['scan.JPG', true],
    ['scan.jpeg', true],
    ['a.png', true],
    ['a.WebP', true],
    ['a.bmp', true],
    ['scan.tif', false],
    ['scan.tiff', false],
    ['talk.mp4', false],
    ['report.pdf', false]
  ])('%s has a preview: %s', (name, shown) => {
    expect(hasPreview(name)).toBe(shown);
  });

  it.each([
    [{ count: null, audio: null, facesCovered: false }, ''],
    [{ count: 0, audio: null, facesCovered: false }, 'Nothing needed blacking out'],
    [{ count: 1, audio: null, facesCovered: false }, '1 redaction'],
    [{ count: 4, audio: 'bleep', facesCovered: false }, '4 redactions · speech bleeped'],
    [{ count: null, audio: 'mute', facesCovered: true }, 'speech muted · faces covered']
  ] as [Pick<PiiRedactResult, 'count' | 'audio' | 'facesCovered'>, string][])('%j sums up as %j', (result, line) => {
    expect(redactionSummary(result)).toBe(line);
  });
});

describe('file rows', () => {
  const item = (id: string, ops: BatchItem['ops']) => batchItem(id, `${id}.pdf`, { ops });
  const st = (status: OpStatus, message: string | null = null) => opState(status, { message });

  it('keeps an unchanged row, redraws a changed one and forgets a removed one', () => {
    const cache = new Map();
    const first = fileRows([item('a', { extract: st('queued') }), item('b', { extract: st('queued') })], cache);
    const second = fileRows([item('a', { extract: st('queued') }), item('b', { extract: st('running', 'Reading') })], cache);
    expect(second[0]).toBe(first[0]);
    expect(second[1]).not.toBe(first[1]);
    expect(second[1]).toEqual({ id: 'b', filename: 'b.pdf', size: 10, chips: [{ op: 'extract', status: 'running', message: 'Reading' }], message: 'Reading' });
    fileRows([item('b', { extract: st('running', 'Reading') })], cache);
    expect([...cache.keys()]).toEqual(['b']);
  });

  it('lists chips in catalogue order and takes the first running message', () => {
    const [row] = fileRows([item('a', { share: st('running', 'Linking'), summarise: st('running', 'Gulping'), extract: st('done') })], new Map());
    expect(row.chips.map((c) => c.op)).toEqual(['extract', 'summarise', 'share']);
    expect(row.message).toBe('Gulping');
  });
});
