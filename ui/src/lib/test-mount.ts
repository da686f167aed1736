// Mounting components in page tests: a fresh target, and waits that let promises and effects run.
import { flushSync, mount, unmount, type Component } from 'svelte';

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
