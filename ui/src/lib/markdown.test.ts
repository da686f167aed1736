import { afterEach, describe, expect, it, vi } from 'vitest';
import { Lexer, marked } from 'marked';
import { markdown } from './markdown';

// Texts where an underlined heading or a bare address may or may not begin.
const texts: [string, string][] = [
  ['an underlined heading', 'Title\n====='],
  ['a heading underlined with dashes, spaces after', 'Title\n  ---  \nafter'],
  ['a heading of several lines', 'one\ntwo\nthree\n---\n\nmore'],
  ['an underline after a blank line', 'text\n\n===\n\nmore'],
  ['an underline after a line of blanks', 'text\n \t \n---'],
  ['an underline indented too far', 'text\n    ---'],
  ['an underline with text after it', 'text\n--- no\n'],
  ['an underline after a list', '- item\n---'],
  ['an underline after a quote', '> quoted\n==='],
  ['an underline after a definition', '[a]: https://example.org/a\nTitle\n===\n\n[a]'],
  ['an underline in a long paragraph', `${'a line of words\n'.repeat(40)}===`],
  ['an underline past the paragraph', `${'a line of words\n'.repeat(40)}\n===`],
  ['a rule under a blank line', 'text\n\n---'],
  ['web addresses', 'See https://example.org/a?b=c. Or HTTP://EXAMPLE.ORG, ftp://files.example.org and www.example.org/x'],
  ['what only looks like one', 'Www.example.org, http:/example.org, httpx://a.b, ftps://a.b, wwwexample.org'],
  ['mail addresses', 'ann@example.org, a.b_c+d-e@mail.example.org, mailto:ann@example.org, xmpp:ann@example.org/desk'],
  ['half a mail address', 'ann@, @example.org, ann@example, ann@@example.org, mailto:, xmpp:'],
  ['addresses inside markup', '<https://example.org> [the site](https://example.org) **www.example.org** `https://x.org`'],
  ['addresses after marks', '(https://example.org) "www.example.org" _ann@example.org_ ~~http://a.b~~']
];

describe('markdown', () => {
  it.each(texts)('writes what marked writes: %s', (_, text) => {
    expect(markdown.parse(text)).toBe(marked.parse(text, { async: false, gfm: true, breaks: true }));
  });

  afterEach(() => vi.restoreAllMocks());

  it('reads a long paragraph without running its dearest expressions over the rest at every step', () => {
    const line = (i: number) => `Line ${i} of the lease, with **rent** due [${i % 3}] and words (¶${i}) `.repeat(6);
    const paragraph = Array.from({ length: 200 }, (_, i) => line(i)).join('\n');
    // The expressions this page's engine runs to the end of their text even where its first
    // characters rule them out.
    const { block, inline } = Lexer.rules;
    const dear = new Set<RegExp>([block.gfm.lheading, block.gfm.lheadingAfterDef, inline.breaks.url]);
    const exec = RegExp.prototype.exec;
    let read = 0;
    vi.spyOn(RegExp.prototype, 'exec').mockImplementation(function (this: RegExp, text: string) {
      if (dear.has(this)) read += text.length;
      return exec.call(this, text);
    });
    expect(markdown.parse(paragraph)).toContain('<strong>rent</strong>');
    // Each at most once over the paragraph; at every step over the rest it is hundreds of times.
    expect(read).toBeLessThanOrEqual(2 * paragraph.length);
  });
});
