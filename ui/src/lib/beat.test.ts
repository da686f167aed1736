import { afterEach, expect, it } from 'vitest';
import { onTheBeat } from './beat';

afterEach(() => {
  delete (document as { getAnimations?: unknown }).getAnimations;
});

// The test's document runs no animations: each element gets one begun at 1234 ms.
function animations(elements: Element[]) {
  const list = elements.map((target) => ({ effect: { target }, startTime: 1234 as number | null }));
  let reads = 0;
  Object.defineProperty(document, 'getAnimations', {
    configurable: true,
    value: () => (reads++, list)
  });
  return { list, reads: () => reads };
}

it('sets the elements given in one task on the beat with one reading of the animations, and no others', async () => {
  const elements = Array.from({ length: 30 }, () => document.createElement('span'));
  const other = document.createElement('span');
  const page = animations([...elements, other]);
  for (const element of elements) onTheBeat(element);
  expect(page.reads()).toBe(0);
  await Promise.resolve();
  expect(page.reads()).toBe(1);
  expect(page.list.map((a) => a.startTime)).toEqual([...elements.map(() => 0), 1234]);
  // A later task's elements are set in a reading of their own.
  onTheBeat(other);
  await Promise.resolve();
  expect(page.reads()).toBe(2);
  expect(page.list.at(-1)?.startTime).toBe(0);
});
