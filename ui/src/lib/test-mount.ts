// Mounting components in page tests: a fresh target, and waits that let promises and effects run.
import DOMPurify from 'dompurify';
import { flushSync, mount, unmount, type Component } from 'svelte';
import { vi } from 'vitest';

// jsdom lays nothing out and cannot bring an element into view: there it does nothing, and a test
// that cares watches the call.
Element.prototype.scrollIntoView ??= function () {};

export function show<P extends Record<string, any>>(component: Component<P>, props: P) {
  const target = document.createElement('div');
  document.body.appendChild(target);
  const instance = mount(component, { target, props });
  flushSync();
  return {
    target,
    close() {
      unmount(instance);
      target.remove();
    }
  };
}

// Lets pending promise callbacks and the effects they cause run.
export async function settle(rounds = 5) {
  for (let i = 0; i < rounds; i++) {
    await Promise.resolve();
    await new Promise((r) => setTimeout(r, 0));
  }
  flushSync();
}

// Lets the next animation frame run (an answer streaming in is drawn once a frame), and the
// effects it causes.
export async function frame() {
  await new Promise((r) => requestAnimationFrame(r));
  flushSync();
}

export const buttons = (root: HTMLElement, name: string) =>
  [...root.querySelectorAll('button')].filter((b) => (b.getAttribute('aria-label') ?? b.textContent?.trim()) === name);

export function click(el: Element | undefined) {
  if (!el) throw new Error('nothing to click');
  (el as HTMLElement).click();
  flushSync();
}

// Components a test mounts one after another, all unmounted by `closeAll` (in afterEach).
export function mountedInTest() {
  const closing: (() => void)[] = [];
  return {
    open<P extends Record<string, any>>(component: Component<P>, props = {} as P) {
      const v = show(component, props);
      closing.push(v.close);
      return v.target;
    },
    closeAll() {
      while (closing.length) closing.pop()!();
    }
  };
}

// Types `value` into a field as a person does (an input event), then submits its form.
export function typeAndSubmit(field: Element | null, value: string) {
  const input = field as HTMLInputElement;
  input.value = value;
  input.dispatchEvent(new Event('input', { bubbles: true }));
  flushSync();
  input.form!.dispatchEvent(new Event('submit', { bubbles: true, cancelable: true }));
  flushSync();
}

// A long answer as a model writes one: paragraphs with bold words and citations, and lists.
export function longAnswer(chars: number): string {
  let text = '';
  for (let n = 1; text.length < chars; n++) {
    text +=
      n % 4 === 0
        ? Array.from({ length: 4 }, (_, i) => `- item ${n}.${i} ${'of the lease '.repeat(5)}`).join('\n')
        : `Block ${n}: ${'the rent is due on the first day '.repeat(10)}**noted** [${(n % 3) + 1}]`;
    text += '\n\n';
  }
  return text;
}

// Counts the characters of markup the sanitiser is given until `stop`, which answers them: the
// work of drawing answers.
export function sanitising() {
  const spy = vi.spyOn(DOMPurify, 'sanitize');
  return {
    stop() {
      const chars = spy.mock.calls.reduce((n, [dirty]) => n + String(dirty).length, 0);
      spy.mockRestore();
      return chars;
    }
  };
}

// Scrolls a list drawn as it scrolls (`VirtualList`) until `by` pixels of it are above the
// window's top, as far as the list can tell (a page test lays nothing out), and lets it redraw.
export async function scrollList(list: Element, by: number) {
  (list as HTMLElement).getBoundingClientRect = () =>
    ({ x: 0, y: -by, top: -by, left: 0, right: 800, bottom: 0, width: 800, height: 0 }) as DOMRect;
  window.dispatchEvent(new Event('scroll'));
  await frame();
}
