import { describe, expect, it } from 'vitest';
import cytoscape from 'cytoscape';
import { citationNumbers, shortFolder } from '$lib/operations';
import type { GraphNode } from '$lib/generated/page-records';
import { graphElements, graphStyle } from './graph-style';
import {
  addFolders,
  byteOrder,
  byYear,
  chipPrefix,
  closedNote,
  joinFailures,
  lastComponent,
  longDay,
  mappingCount,
  passphraseProblem,
  progressShare,
  raiseCitations,
  snippetPieces,
  validKindName
} from './pond-text';
import { ingestProgress as progress } from '$lib/fake-records';


describe('failures as reports bring them', () => {
  const list = (failed: Record<string, string>, from: number, changes: number) =>
    progress({ failed, failedFrom: from, failedChanges: changes });

  it.each([
    ['a report from 0 is the whole list', list({ a: '1' }, 1, 1), list({ b: '2' }, 0, 1), { b: '2' }],
    ['new names join the kept ones in order', list({ b: '1', d: '1' }, 0, 2), list({ a: '2', c: '2', e: '2' }, 2, 5), { a: '2', b: '1', c: '2', d: '1', e: '2' }],
    ['a name set again takes its new text', list({ b: '1', d: '1' }, 0, 2), list({ b: '2' }, 2, 3), { b: '2', d: '1' }],
    ['a report that overlaps the kept ones adds what is new', list({ b: '1' }, 0, 2), list({ b: '1', c: '2' }, 1, 3), { b: '1', c: '2' }],
    ['an older report changes nothing', list({ b: '3' }, 0, 4), list({ b: '1' }, 1, 2), { b: '3' }],
    ['a report past the kept ones is a gap', list({ b: '1' }, 0, 1), list({ d: '1' }, 2, 3), null]
  ])('%s', (_name, kept, report, expected) => {
    const joined = joinFailures(kept, report);
    expect(joined === null ? null : Object.entries(joined)).toEqual(expected === null ? null : Object.entries(expected));
  });

  it('keeps the list as it is when nothing failed since', () => {
    const kept = list({ a: '1' }, 0, 1);
    expect(joinFailures(kept, list({}, 1, 1))).toBe(kept.failed);
  });

  it('orders as UTF-8 bytes do, a character past U+FFFF after one below it', () => {
    const names = ['\u{1F600}', '\uFF21', 'b', 'B', 'a', '\u00E9', 'ab'];
    expect([...names].sort(byteOrder)).toEqual(['B', 'a', 'ab', 'b', '\u00E9', '\uFF21', '\u{1F600}']);
  });
});

describe('folder shortening', () => {
  it.each([
    ['/home/ann/Notes', '~/Notes'],
    ['/home/ann', '~'],
    ['/home/ann/', '~/'],
    ['/mnt/home/ann/Notes', '/mnt/home/ann/Notes'],
    ['/home/', '/home/'],
    ['/srv/data', '/srv/data']
  ])('%s shows as %s', (path, shown) => expect(shortFolder(path)).toBe(shown));
});

describe('snippets', () => {
  const shown = (snippet: string, marks: number[][]) =>
    snippetPieces(snippet, marks).map(({ text, marked }) => (marked ? `[${text}]` : text)).join('');
  it.each([
    // A passage's own guillemets are its text; only what the core marks is a match.
    ['« Bonjour », said Alice', [[18, 23]], '« Bonjour », said [Alice]'],
    ['« Bonjour », said Alice', [], '« Bonjour », said Alice'],
    ['«Alice» and »Bob«', [[1, 6], [13, 16]], '«[Alice]» and »[Bob]«'],
    ['a < b <b>Alice</b> & co', [[9, 14]], 'a < b <b>[Alice]</b> & co'],
    ['…one and two…', [[1, 4], [9, 12]], '…[one] and [two]…'],
    ['AliceBob', [[0, 5], [5, 8]], '[Alice][Bob]'],
    // What no snippet holds is left out: marks out of order, overlapping, empty, past the end.
    ['one two', [[4, 7], [0, 3]], 'one [two]'],
    ['one two', [[0, 5], [2, 7]], '[one t]wo'],
    ['one two', [[3, 3], [5, 99], [-1, 2]], 'one two'],
    ['', [], ''],
    // Counted as the page counts a string: an emoji is two.
    ['😀 Alice', [[3, 8]], '😀 [Alice]'],
    // The names rule holds inside a snippet too.
    ['\u202etxt.exe Alice', [[9, 14]], '[U+202E]txt.exe [Alice]']
  ])('%j marked at %j shows as %j', (snippet, marks, text) => expect(shown(snippet, marks)).toBe(text));
});

describe('the passphrase rule', () => {
  it.each([
    ['abc', 'abc', 'At least 4 characters'],
    ['🐊🐊🐊', '🐊🐊🐊', 'At least 4 characters'],
    ['🐊🐊🐊🐊', '🐊🐊🐊🐊', null],
    ['éàüö', 'éàüö', null],
    ['long enough', 'long enougH', "The two don't match"],
    [' ab ', ' ab ', null],
    ['    ', '   ', "The two don't match"]
  ])('%j and %j', (a, b, problem) => expect(passphraseProblem(a, b)).toBe(problem));

  it('counts code points, not bytes', () => {
    expect(new TextEncoder().encode('🐊🐊🐊').length).toBe(12);
  });
});

describe('progress', () => {
  it('counts the document being mapped from one', () => {
    expect(mappingCount(progress({ graphDone: 0, graphTotal: 3, graphCurrent: 'Lease.pdf' }))).toBe('(1 of 3)…');
  });
  it.each([
    [0, 0, 0],
    [3, 12, 0.25],
    [12, 12, 1]
  ])('%i of %i fills %f', (done, total, share) => expect(progressShare(progress({ done, total }))).toBe(share));
});

describe('adding folders', () => {
  it.each([
    [['/a'], ['/b', '/a', '/c'], ['/a', '/b', '/c']],
    [['/a'], '/a', ['/a']],
    [[], '/x', ['/x']],
    [['/a'], null, ['/a']],
    [[], ['/c', '/b', '/c'], ['/c', '/b']]
  ])('%j with %j', (list, picked, out) => expect(addFolders(list, picked as any)).toEqual(out));
  it.each([
    ['/home/ann/Contracts', 'Contracts'],
    ['/home/ann/Contracts/', ''],
    ['/', '']
  ])('the name from %s is %j', (path, name) => expect(lastComponent(path)).toBe(name));
});

describe('the closed ponds note', () => {
  it.each([
    [1, '1 locked pond is left out until opened.'],
    [3, '3 locked ponds are left out until opened.']
  ])('%i', (n, text) => expect(closedNote(n)).toBe(text));
});

describe('chips', () => {
  it.each([
    [1, { source: 1, target: 2, type: 'works_for', weight: 3 }, 'works for →'],
    [2, { source: 1, target: 2, type: 'works_for', weight: 3 }, '← works for'],
    [1, { source: 1, target: 2, type: null, weight: 4 }, 'together ×4'],
    [2, { source: 1, target: 2, type: 'located_in_city', weight: 1 }, '← located in city']
  ])('seen from %i', (open, edge, prefix) => expect(chipPrefix(open, edge)).toBe(prefix));
});

describe('the timeline', () => {
  it('groups by year, the years ascending, each in reply order', () => {
    const ev = (day: string, title: string) => ({ day, title });
    const groups = byYear([ev('2021-03-01', 'b'), ev('2019-07-04', 'a'), ev('2021-01-02', 'c'), ev('2019-01-01', 'd')]);
    expect(groups.map(([y, list]) => [y, list.map((e) => e.title)])).toEqual([
      ['2019', ['a', 'd']],
      ['2021', ['b', 'c']]
    ]);
  });
  it.each([
    ['2019-07-04', 'en-GB', '4 July 2019'],
    ['2020-01-01', 'en-US', 'January 1, 2020'],
    // The year its heading shows: year 0 is not the first year of the era.
    ['0000-01-01', 'en-US', 'January 1, 0'],
    ['0000-03-01', 'en-GB', '1 March 0'],
    ['0001-12-31', 'en-US', 'December 31, 1'],
    // A calendar of the language's own counts its own years.
    ['2019-01-01', 'th-TH', '1 มกราคม 2562']
  ])('reads %s at noon UTC, in %s as %j', (day, locale, shown) => expect(longDay(day, locale)).toBe(shown));
});

describe('kind names', () => {
  it.each([
    ['Person', true],
    ['  Person  ', true],
    ['works_for', true],
    ['Legal entity 2', true],
    ['2nd party', false],
    ['Müller', false],
    ['', false],
    ['   ', false],
    ['a-b', false]
  ])('%j', (name, ok) => expect(validKindName(name)).toBe(ok));
});

describe('citations', () => {
  it('lists [3] then [1]; raises only the numbers of a passage given, and leaves [123] alone', () => {
    const answer = 'First [3], then [1] and [3] again; [7] is not there, [123] is no citation.';
    expect(citationNumbers(answer)).toEqual([3, 1, 7]);
    const raised = raiseCitations(answer, { '1': {}, '2': {}, '3': {} });
    expect(raised).toContain('<sup>[3]</sup>');
    expect(raised).toContain('<sup>[1]</sup>');
    expect(raised).toContain('; [7] is');
    expect(raised).toContain(' [123] ');
  });

  it.each([
    ['numbers past the passages and zero', 'See [7], [99] and [0]; also [1].', { '1': {} }, ['[1]'], ['[7]', '[99]', '[0]']],
    ['no passage at all', 'See [1] and [2].', {}, [], ['[1]', '[2]']],
    ['a number written 01', 'See [01].', { '1': {} }, ['[01]'], []]
  ])('%s', (_, answer, sources, raisedOnes, asTyped) => {
    const raised = raiseCitations(answer, sources);
    expect(raised.match(/<sup>/g)?.length ?? 0).toBe(raisedOnes.length);
    for (const one of raisedOnes) expect(raised).toContain(`<sup>${one}</sup>`);
    for (const typed of asTyped) expect(raised).toContain(` ${typed}`);
  });
});

describe('the graph style', () => {
  const draw = (nodes: GraphNode[]) => {
    const cy = cytoscape({ headless: true, styleEnabled: true, style: graphStyle });
    cy.add(graphElements({ nodes, edges: [], emptyText: null }));
    return cy;
  };
  const node = (id: string, weight: number, kind: GraphNode['kind'] = 'entity'): GraphNode => ({
    id,
    label: id,
    kind,
    ref: 1,
    type: kind === 'entity' ? 'Person' : 'Document',
    weight,
    color: '#ffadd0'
  });

  it.each([
    [1, 26],
    [20, 64],
    [40, 64],
    [0, 26]
  ])('an entity of weight %i is %i px across', (weight, px) => {
    const n = draw([node('e1', weight)]).$id('e1');
    expect(n.numericStyle('width')).toBeCloseTo(px);
    expect(n.numericStyle('height')).toBeCloseTo(px);
  });

  it('draws a document 34 by 42 whatever its weight', () => {
    const n = draw([node('d1', 15, 'document')]).$id('d1');
    expect([n.numericStyle('width'), n.numericStyle('height')]).toEqual([34, 42]);
  });

  it('keeps a found node green when it is hovered', () => {
    const n = draw([node('e1', 1)]).$id('e1');
    n.addClass('focus match');
    expect(n.style('border-color')).toBe('rgb(95,184,39)');
  });

  it('numbers the edges by their place', () => {
    const els = graphElements({
      nodes: [node('e1', 1), node('e2', 1)],
      edges: [
        { source: 'e1', target: 'e2', weight: 1, label: null, stated: 0, kind: 'entity' },
        { source: 'e2', target: 'e1', weight: 2, label: 'works for', stated: 1, kind: 'entity' }
      ],
      emptyText: null
    });
    expect(els.filter((e) => e.group === 'edges').map((e) => e.data.id)).toEqual(['link0', 'link1']);
  });
});
