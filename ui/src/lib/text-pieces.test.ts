import { describe, expect, it } from 'vitest';
import { textPieces } from './text-pieces';

describe('a long text in pieces', () => {
  const lengths = (pieces: string[]) => pieces.map((p) => p.length);
  it.each([
    ['a short text', 'abc', 4, [3]],
    ['an empty text', '', 4, []],
    ['at the end of the line that reaches the size', 'abcdef\ngh\nij', 4, [7, 5]],
    ['after the last space before twice the size, in a long line', 'ab cd efgh ijkl', 4, [6, 5, 4]],
    ['at twice the size in a line with no space', 'abcdefghijklmnopq', 4, [8, 8, 1]],
    ['never between the halves of a pair', 'abcdefg\u{1F600}xyz', 4, [7, 5]]
  ])('cuts %s', (_, text, size, cut) => {
    const pieces = textPieces(text, size);
    expect(lengths(pieces)).toEqual(cut);
    expect(pieces.join('')).toBe(text);
  });
});
