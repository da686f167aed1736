import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushSync } from 'svelte';
import CopyButton from './components/CopyButton.svelte';
import OperationPicker from './components/OperationPicker.svelte';
import WordListEditor from './components/WordListEditor.svelte';
import { buttons, click, show } from './test-mount';

let close: (() => void) | undefined;
afterEach(() => {
  close?.();
  close = undefined;
  vi.useRealTimers();
});

function type(input: HTMLInputElement, text: string) {
  input.value = text;
  input.dispatchEvent(new Event('input', { bubbles: true }));
  flushSync();
}

describe('WordListEditor', () => {
  function editor(words: string[]) {
    const changes: string[][] = [];
    const v = show(WordListEditor, { title: 'Always catch these words', words, onchange: (l: string[]) => changes.push(l) });
    close = v.close;
    const input = v.target.querySelector('input') as HTMLInputElement;
    const form = v.target.querySelector('form') as HTMLFormElement;
    const submit = (text: string) => {
      type(input, text);
      form.requestSubmit();
      flushSync();
    };
    return { target: v.target, input, submit, changes };
  }

  it.each([
    ['a word typed with blanks around it is stored without them', [], '  Heron  ', [['Heron']], ''],
    ['the same word twice keeps one', ['Heron'], 'Heron', [], 'Heron'],
    ['another case is another word', ['Heron'], 'heron', [['Heron', 'heron']], ''],
    ['blanks alone add nothing', [], '   ', [], '   '],
    ['a long entry is cut at 100', [], 'x'.repeat(150), [['x'.repeat(100)]], ''],
    ['the 51st word is not added', Array.from({ length: 50 }, (_, i) => `w${i}`), 'one more', [], 'one more']
  ])('%s', (_, words, typed, changes, left) => {
    const e = editor(words as string[]);
    e.submit(typed as string);
    expect(e.changes).toEqual(changes);
    expect(e.input.value).toBe(left);
  });

  it('disables Add while the field is blank or the list is full', () => {
    const e = editor([]);
    const add = buttons(e.target, 'Add')[0] as HTMLButtonElement;
    expect(add.disabled).toBe(true);
    type(e.input, 'x');
    expect(add.disabled).toBe(false);
    close?.();
    const full = editor(Array.from({ length: 50 }, (_, i) => `w${i}`));
    type(full.input, 'x');
    expect((buttons(full.target, 'Add')[0] as HTMLButtonElement).disabled).toBe(true);
  });

  it('shows the words as chips that remove themselves', () => {
    const e = editor(['Heron', 'ACME-7']);
    expect(e.target.querySelectorAll('li')).toHaveLength(2);
    click(buttons(e.target, 'Remove Heron')[0]);
    expect(e.changes).toEqual([['ACME-7']]);
  });

  it('shows no chip list while empty', () => {
    expect(editor([]).target.querySelector('ul')).toBeNull();
  });
});

describe('OperationPicker', () => {
  it('offers every operation but chat and chunk, and toggles by appending or removing', () => {
    const changes: string[][] = [];
    const v = show(OperationPicker, { selected: ['pii-redact'], onchange: (l: string[]) => changes.push(l) });
    close = v.close;
    const group = v.target.querySelector('[role=group]')!;
    expect(group.getAttribute('aria-label')).toBe('What to do');
    const pills = [...group.querySelectorAll('button')];
    expect(pills.map((p) => p.textContent)).toEqual(['Extract', 'Summarise', 'Sniff PII', 'Redact', 'Share']);
    expect(pills.map((p) => p.getAttribute('aria-pressed'))).toEqual(['false', 'false', 'false', 'true', 'false']);
    click(pills[0]);
    click(pills[3]);
    expect(changes).toEqual([['pii-redact', 'extract'], []]);
  });
});

describe('CopyButton', () => {
  beforeEach(() => {
    Object.defineProperty(navigator, 'clipboard', { value: { writeText: vi.fn(async () => {}) }, configurable: true });
  });

  it('reads "Copied ✓" for 1500 ms, and a second click does not prolong it', async () => {
    vi.useFakeTimers();
    const v = show(CopyButton, { text: 'https://l', label: 'Copy link' });
    close = v.close;
    const b = v.target.querySelector('button')!;
    expect(b.textContent).toBe('Copy link');
    b.click();
    await vi.advanceTimersByTimeAsync(0);
    flushSync();
    expect(navigator.clipboard.writeText).toHaveBeenCalledWith('https://l');
    expect(b.textContent).toBe('Copied ✓');
    await vi.advanceTimersByTimeAsync(1000);
    b.click();
    await vi.advanceTimersByTimeAsync(600);
    flushSync();
    expect(b.textContent).toBe('Copy link');
  });
});
