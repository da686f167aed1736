import { describe, expect, it, vi } from 'vitest';
import { Lexer } from 'marked';
import { AnswerDrawing } from './answer-drawing';
import { renderMarkdown } from './markdown';

// One paragraph whose lines are its hard breaks, with markup that runs across them.
function paragraphOfLines(groups: number): string {
  return Array.from(
    { length: groups },
    (_, i) => `Line ${i} of the lease, **due\non the first** day [${i % 3}], \`a code\nspan\`, https://example.org/${i}  \nthen a break\\`
  ).join('\n');
}

// Answers whose blocks change as they grow: a list that turns loose, a heading underlined late,
// a table gaining rows, code with blank lines, a link defined by name at the end.
const answers: [string, string][] = [
  ['paragraphs', 'The rent of **£1,250** is due on the *first day* [1].\nPaid by `card`.\n\nThe deposit is held <sup>[2]</sup>.\n\nSee [the scheme](https://deposits.example/guide "Guide").'],
  ['a tight list that turns loose', 'Due:\n- rent\n- water\n\n- gas\n  more on gas\n- power\n\nThat is all.'],
  ['numbered lists', '3. three\n4. four\n   - nested a\n   - nested b\n5. five\n\n1) other\n2) kind'],
  ['a task list and a rule', '- [x] paid\n- [ ] signed\n\n---\n\nend'],
  ['a heading underlined late', 'A title\n=======\n\nbody\n\nSub\n---\n\n### Third\ntext'],
  ['a table gaining rows', 'Costs:\n\n| what | £ |\n|:--|--:|\n| rent | 1250 |\n| water | 30 |\n\nAs shown.'],
  ['code with blank lines', '```js\nconst a = 1;\n\n\nconst b = 2;\n```\n\n    indented\n\n    still code\n\nafter'],
  ['quotes', '> first\n> still\n\n> second **bold**\n\nout'],
  ['carriage returns', 'one\r\ntwo\r\n\r\n- a\r\n- b\r\n'],
  ['a link defined by name at the end', 'See [the guide][g] and [this].\n\nMore.\n\n[g]: https://example.org/g\n[this]: https://example.org/t'],
  ['items of several paragraphs', '- a\n\n  more of a\n- b\n\n  > quoted in b\n\nafter\n\n2024. a year\n\n+1 for that\n\n* * *\n\n***\n\nend'],
  ['raw runs and lazy lines', 'para\n\n<pre>\nx\n\ny\n</pre>\n\n<!-- a\n\nb -->\n\n~~~\nt\n\nu\n~~~\n\n> a\nlazy\n\nb'],
  ['markup written in', 'a <b>bold</b> <span class="fixed inset-0">c</span>\n\n<div class="x">\nblock\n</div>\n\nend'],
  ['one paragraph of many lines', paragraphOfLines(4)]
];

// Markup as it shows: line ends between the blocks show nothing, so they do not count.
function shown(html: string): string {
  const div = document.createElement('div');
  div.innerHTML = html;
  for (const node of [...div.childNodes]) if (node.nodeType === Node.TEXT_NODE && node.textContent?.trim() === '') node.remove();
  return div.innerHTML;
}

// A clock that moves on by `step` milliseconds each time it is read.
function clock(step: number) {
  let now = 0;
  return () => (now += step);
}

function stream(answer: string, piece: number, perFrame: number, step = 1) {
  const root = document.createElement('div');
  const drawing = new AnswerDrawing(root, clock(step));
  const frame = (text: string) => {
    while (!drawing.draw(text));
    expect(shown(root.innerHTML), JSON.stringify(text)).toBe(shown(renderMarkdown(text)));
  };
  let text = '';
  for (let at = 0, n = 0; at < answer.length; at += piece) {
    text += answer.slice(at, at + piece);
    if (++n % perFrame === 0) frame(text);
  }
  frame(text);
}

describe('an answer drawn as it streams in', () => {
  for (const [name, answer] of answers)
    it.each([
      [2, 1],
      [3, 1],
      [16, 1],
      [7, 5],
      [50, 2]
    ])(`shows what renderMarkdown makes of it at every frame: ${name}, pieces of %i, %i a frame`, (piece, perFrame) =>
      stream(answer, piece, perFrame)
    );

  it('shows what renderMarkdown makes of a long answer at every frame, however many pieces a frame brings', () => {
    const answer = Array.from({ length: 120 }, (_, i) =>
      i % 5 === 4 ? `- item ${i}\n- another\n  - under it` : `Paragraph ${i} with **bold** ${'and words '.repeat(30)}[${i % 3}]`
    ).join('\n\n');
    stream(answer, 16, 64);
    // One paragraph long enough to be drawn again only now and then while it is written.
    stream(paragraphOfLines(42), 256, 2);
    // Steps that end after a block or an item: the rest waits, shown as plain text meanwhile.
    stream(answer, 4096, 6, 30);
    stream(answer, 4096, 6, 6);
  });

  it('draws a long run of ended blocks over a few frames, showing the rest as plain text meanwhile', () => {
    const answer = Array.from({ length: 200 }, (_, i) => `Paragraph **${i}** ${'word '.repeat(40)}`).join('\n\n');
    const root = document.createElement('div');
    // Each block takes 10 ms to draw here: a step draws two or three.
    const drawing = new AnswerDrawing(root, clock(10));
    const drawn: number[] = [];
    while (!drawing.draw(answer)) {
      drawn.push(root.querySelectorAll('strong').length);
      // Every word is on screen at every frame, the blocks not drawn yet as they are written.
      expect(root.textContent?.replaceAll('**', '').replace(/\s+/g, ' ').trim()).toBe(answer.replaceAll('**', '').replace(/\s+/g, ' ').trim());
    }
    expect(drawn.length).toBeGreaterThan(50);
    expect(drawn.every((n, i) => n > 0 && (i === 0 || n > drawn[i - 1]))).toBe(true);
    expect(shown(root.innerHTML)).toBe(shown(renderMarkdown(answer)));
  });

  it('shows every item of a long list once at every frame while it is drawn bit by bit', () => {
    const list = Array.from({ length: 300 }, (_, i) => `- item ${i} ${'of the lease '.repeat(3)}`).join('\n');
    const root = document.createElement('div');
    // Each read of the clock a millisecond on: a step draws a few items, and a list this long
    // is drawn again only now and then.
    const drawing = new AnswerDrawing(root, clock(1));
    let text = '';
    let frames = 0;
    for (let at = 0; at < list.length; at += 700) {
      text += list.slice(at, at + 700);
      let whole = false;
      while (!whole) {
        whole = drawing.draw(text);
        frames++;
        const items = [...(root.textContent ?? '').matchAll(/item (\d+)\b/g)].map((m) => Number(m[1]));
        expect(items, `frame ${frames}`).toEqual(items.map((_, i) => i));
        expect(items.length).toBe([...text.matchAll(/item \d+\b/g)].length);
      }
    }
    expect(shown(root.innerHTML)).toBe(shown(renderMarkdown(list)));
  });

  it('shows a long paragraph not drawn yet as plain text in pieces of a few lines, read as one', () => {
    const answer = `Intro.\n\n${paragraphOfLines(60)}`;
    const root = document.createElement('div');
    const drawing = new AnswerDrawing(root, clock(1));
    expect(drawing.draw(answer)).toBe(false);
    const pieces = [...root.querySelectorAll<HTMLElement>('p[style]')];
    expect(pieces.length).toBeGreaterThan(2);
    expect(pieces.every((p) => (p.textContent ?? '').length < 2200)).toBe(true);
    expect(pieces.map((p) => p.textContent).join('\n')).toBe(answer.slice('Intro.\n\n'.length));
    // No space between them: the first keeps the paragraph's margin above, the last below.
    expect(pieces.map((p) => [p.style.marginTop, p.style.marginBottom])).toEqual(
      pieces.map((_, i) => [i === 0 ? '' : '0px', i === pieces.length - 1 ? '' : '0px'])
    );
    while (!drawing.draw(answer));
    expect(shown(root.innerHTML)).toBe(shown(renderMarkdown(answer)));
  });

  it('reads a long block still being written once to draw it', () => {
    const answer = `Intro.\n\n${paragraphOfLines(40)}`;
    const root = document.createElement('div');
    const drawing = new AnswerDrawing(root);
    const lex = Lexer.lex;
    let read = 0;
    const spy = vi.spyOn(Lexer, 'lex').mockImplementation((text, options) => {
      read += text.length;
      return lex(text, options);
    });
    try {
      while (!drawing.draw(answer));
    } finally {
      spy.mockRestore();
    }
    expect(shown(root.innerHTML)).toBe(shown(renderMarkdown(answer)));
    // Each block once, and a few words of its lines where they might name a link.
    expect(read).toBeLessThan(answer.length * 1.2);
  });

  it('starts afresh when the text is not a continuation of the one drawn', () => {
    const root = document.createElement('div');
    const drawing = new AnswerDrawing(root);
    drawing.draw('first answer\n\nwith two blocks');
    drawing.draw('another\n\none');
    expect(shown(root.innerHTML)).toBe(shown(renderMarkdown('another\n\none')));
  });
});
