import { describe, expect, it } from 'vitest';
import { rowsInView } from './VirtualList.svelte';

describe('the rows in view of a list', () => {
  const rows = (...heights: number[]) => heights;
  it.each([
    ['the top of a long list', rows(10, 10, 10, 10, 10, 10), 0, 15, 0, { start: 0, end: 2, before: 0, after: 40 }],
    ['its middle', rows(10, 10, 10, 10, 10, 10), 25, 35, 0, { start: 2, end: 4, before: 20, after: 20 }],
    ['its middle and a row either side', rows(10, 10, 10, 10, 10, 10), 25, 35, 10, { start: 1, end: 5, before: 10, after: 10 }],
    ['rows of their own heights', rows(5, 50, 5, 5), 40, 60, 0, { start: 1, end: 3, before: 5, after: 5 }],
    ['past its end', rows(10, 10), 100, 200, 0, { start: 2, end: 2, before: 20, after: 0 }],
    ['an empty list', rows(), 0, 100, 10, { start: 0, end: 0, before: 0, after: 0 }]
  ])('%s', (_, heights, top, bottom, overscan, range) => {
    expect(rowsInView(heights, top, bottom, overscan)).toEqual(range);
  });
});
