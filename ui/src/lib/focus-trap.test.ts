import { afterEach, describe, expect, it, vi } from 'vitest';
import { trapFocus as trap_ } from './focus-trap';

// Every trap of a test goes with it, as a modal's does when it closes.
const traps: ReturnType<typeof trap_>[] = [];
const trapFocus = (...args: Parameters<typeof trap_>) => {
  const t = trap_(...args);
  traps.push(t);
  return t;
};

// A window with a control outside, and a modal of two buttons (and one disabled) beside it.
function window_() {
  document.body.innerHTML = `
    <div id="shell"><a href="/history" id="outside">History</a></div>
    <div id="layer"><div id="modal"><p>Hello</p><button id="one">One</button><button disabled>Off</button><button id="two">Two</button></div></div>`;
  const get = (id: string) => document.getElementById(id) as HTMLElement;
  return { get, modal: get('modal') };
}
const press = (key: string, shiftKey = false) => {
  const e = new KeyboardEvent('keydown', { key, shiftKey, bubbles: true, cancelable: true });
  document.activeElement!.dispatchEvent(e);
  return e.defaultPrevented;
};

afterEach(() => {
  for (const t of traps.splice(0)) t.destroy();
  document.body.innerHTML = '';
});

describe('the focus trap of a modal', () => {
  it('takes the focus and quiets the rest of the window', () => {
    const { get, modal } = window_();
    get('outside').focus();
    trapFocus(modal);
    expect(document.activeElement).toBe(modal);
    expect(get('shell').hasAttribute('inert')).toBe(true);
    expect(get('layer').hasAttribute('inert')).toBe(false);
  });

  it.each([
    ['Tab from the last control', 'two', false, 'one'],
    ['Shift+Tab from the first control', 'one', true, 'two'],
    ['Shift+Tab from the modal itself', 'modal', true, 'two'],
    ['Tab from outside', 'outside', false, 'one']
  ])('%s goes round', (_, from, shift, to) => {
    const { get, modal } = window_();
    trapFocus(modal);
    get(from).focus();
    expect(press('Tab', shift)).toBe(true);
    expect(document.activeElement).toBe(get(to));
  });

  it('leaves Tab between its own controls to the browser', () => {
    const { get, modal } = window_();
    trapFocus(modal);
    get('one').focus();
    expect(press('Tab')).toBe(false);
  });

  it('closes on Escape only when the modal says how', () => {
    const { modal } = window_();
    const trap = trapFocus(modal);
    expect(press('Escape')).toBe(false);
    const onescape = vi.fn();
    trap.update({ onescape });
    expect(press('Escape')).toBe(true);
    expect(onescape).toHaveBeenCalledOnce();
  });

  it('gives the focus back and wakes the window when it goes', () => {
    const { get, modal } = window_();
    get('outside').focus();
    trap_(modal).destroy();
    expect(document.activeElement).toBe(get('outside'));
    expect(get('shell').hasAttribute('inert')).toBe(false);
    press('Tab');
    expect(document.activeElement).toBe(get('outside'));
  });
});
