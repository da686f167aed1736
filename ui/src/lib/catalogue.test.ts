import { describe, expect, it } from 'vitest';
import { videoJob } from '$lib/fake-records';
import type { JobStatus, VideoJob } from '$lib/generated/page-records';
import {
  appliesTo,
  citationNumbers,
  fileStem,
  isJobFinished,
  jobName,
  jobStatusText,
  jobsPollDelay,
  operationLabel,
  operations,
  quickResultSummary,
  shortFolder,
  sizeText
} from './operations';
import { renderMarkdown } from './markdown';
import { halfWidth, ridges, segmentAngles } from './mascot';
import { hostOf, isWelcomed, markWelcomed, pondIcon, videosBusy } from './shell';

describe('sizeText', () => {
  it.each([
    [0, '0 bytes'],
    [1, '1 bytes'],
    [999, '999 bytes'],
    [1000, '1 KB'],
    [1500, '1.5 KB'],
    [1050, '1.1 KB'],
    [999999, '1000 KB'],
    [2000000, '2 MB'],
    [12345678, '12.3 MB'],
    [1e12, '1000 GB']
  ])('%d bytes read %s', (bytes, text) => expect(sizeText(bytes)).toBe(text));
});

describe('fileStem', () => {
  it.each([
    ['report.final.pdf', 'report.final'],
    ['.env', '.env'],
    ['README', 'README'],
    ['a.b', 'a']
  ])('%s', (name, stem) => expect(fileStem(name)).toBe(stem));
});

describe('appliesTo', () => {
  const all = operations.map((o) => o.id);
  it.each([
    ['Scan.PDF', all],
    ['song.flac', all],
    ['notes.txt', all.filter((o) => o !== 'pii-redact')],
    ['photo.JPEG', all],
    ['archive.zip', ['share']],
    ['Makefile', ['share']],
    ['name.', ['share']]
  ])('%s takes %j', (file, taken) => {
    expect(all.filter((op) => appliesTo(op, file))).toEqual(taken);
  });
});

describe('operationLabel', () => {
  it.each([
    ['pii-detect', 'Sniff PII'],
    ['share', 'Share'],
    ['transcribe', 'transcribe']
  ])('%s', (id, label) => expect(operationLabel(id)).toBe(label));
});

describe('citationNumbers', () => {
  it.each([
    ['See [2], then [1], then [2] again and [123].', [2, 1]],
    ['[07] and [7] and [10]', [7, 10]],
    ['no citations [a] [ 1]', []]
  ])('%s', (text, numbers) => expect(citationNumbers(text)).toEqual(numbers));
});

describe('quickResultSummary', () => {
  const r = (written = 0, links = 0, failures = 0, skipped: string[] = []) => ({
    written: Array(written).fill('/w'),
    links: Array(links).fill('https://l'),
    failures: Array(failures).fill('f'),
    skipped
  });
  it.each([
    [r(), 'Nothing to do'],
    [r(0, 0, 0, ['notes.zip: the narv can’t chew this file type']), 'notes.zip: the narv can’t chew this file type'],
    [r(0, 0, 1), '1 failed'],
    [r(2, 1, 0, ['x']), '2 files saved, 1 link copied, 1 skipped'],
    [r(1, 2, 3, ['x', 'y']), '1 file saved, 2 links copied, 3 failed, 2 skipped']
  ])('%j', (result, text) => expect(quickResultSummary(result)).toBe(text));
});

describe('video jobs', () => {
  const job = (status: JobStatus, more: Partial<VideoJob> = {}) => videoJob('j', { status, ...more });
  it.each([
    [job('uploading'), 'Uploading…'],
    [job('queued', { queue_position: 0 }), 'Next in the queue'],
    [job('queued'), 'Next in the queue'],
    [job('queued', { queue_position: 3 }), 'In the queue (3 ahead)'],
    [job('running', { progress: 0.456 }), 'Working on it… 46%'],
    [job('done'), 'Ready'],
    [job('failed', { error: 'No frames' }), 'No frames'],
    [job('failed', { error: null }), 'The video could not be redacted'],
    [job('cancelled'), 'Cancelled']
  ])('%j', (j, text) => expect(jobStatusText(j)).toBe(text));

  it.each([
    ['abc', 3, 'abc'],
    ['abcd', 3, 'abc…'],
    ['ab\u{1F600}', 3, 'ab…']
  ])('the name %j cut to %d characters reads %j', (name, characters, shown) => expect(jobName(name, characters)).toBe(shown));

  it.each([
    ['done', true],
    ['failed', true],
    ['cancelled', true],
    ['running', false],
    ['queued', false],
    ['uploading', false]
  ])('%s finished: %s', (status, finished) => expect(isJobFinished(status)).toBe(finished));

  it.each([
    [[], 60000],
    [[{ status: 'done' }, { status: 'failed' }, { status: 'cancelled' }], 60000],
    [[{ status: 'running' }, { status: 'done' }], 5000],
    [[{ status: 'uploading' }], 5000]
  ])('poll delay for %j', (jobs, delay) => expect(jobsPollDelay(jobs)).toBe(delay));

  it.each([
    [[{ status: 'uploading' }], false],
    [[{ status: 'queued' }], true],
    [[{ status: 'running' }], true],
    [[{ status: 'done' }], false]
  ])('the videos dot for %j', (jobs, lit) => expect(videosBusy(jobs)).toBe(lit));
});

describe('shortFolder', () => {
  it.each([
    ['/home/ann/Inbox', '~/Inbox'],
    ['/home/ann', '~'],
    ['/homework/x', '/homework/x'],
    ['/root/x', '/root/x'],
    ['/home/', '/home/']
  ])('%s', (path, shown) => expect(shortFolder(path)).toBe(shown));
});

describe('renderMarkdown', () => {
  const html = (md: string) => {
    const div = document.createElement('div');
    div.innerHTML = renderMarkdown(md);
    return div;
  };
  it('opens every link outside the window', () => {
    const a = html('See [the site](https://example.org) and [more](https://example.com).').querySelectorAll('a');
    expect(a).toHaveLength(2);
    for (const link of a) {
      expect(link.getAttribute('target')).toBe('_blank');
      expect(link.getAttribute('rel')).toBe('noopener noreferrer');
    }
  });
  it.each([
    ['a markdown picture', '![x](https://example.org/x.png)', 'img'],
    ['a raw picture', '<img src="x" onerror="alert(1)">', 'img'],
    ['a style element', '<style>body{display:none}</style>', 'style'],
    ['a frame', '<iframe src="https://example.org"></iframe>', 'iframe'],
    ['a form', '<form><input></form>', 'form'],
    ['a script', '<script>alert(1)</script>', 'script'],
    ['a video', '<video src="x.mp4" poster="p.png"></video>', 'video']
  ])('drops %s', (_, md, tag) => {
    expect(html(md).querySelector(tag)).toBeNull();
  });
  it('drops style attributes and event handlers', () => {
    const div = html('<p style="color:red" onclick="alert(1)">hi</p>');
    expect(div.querySelector('p')?.getAttribute('style')).toBeNull();
    expect(div.querySelector('p')?.getAttribute('onclick')).toBeNull();
  });
  it('drops javascript: links', () => {
    expect(html('[x](javascript:alert(1))').querySelector('a')?.getAttribute('href') ?? null).toBeNull();
  });
  it('keeps line breaks and tables', () => {
    const div = html('one\ntwo\n\n| a | b |\n|---|---|\n| 1 | 2 |');
    expect(div.querySelector('br')).not.toBeNull();
    expect(div.querySelector('table')).not.toBeNull();
  });

  // Answers that try to reach past their bubble: onto the page's own classes, ids and data
  // attributes, or out to an address. None keeps more than text and the markup of text, and no
  // address is left but a link's, to the web, mail or a phone.
  const kept = new Set(['href', 'title', 'align', 'start', 'target', 'rel', 'tabindex']);
  it.each([
    ['an overlay of the page\'s classes', '<div class="fixed inset-0 z-50 bg-pond-900">Your session ended. <a href="https://narv.example/login" class="underline">Sign in again</a></div>'],
    ['a button over the side bar', '<button class="fixed top-0 left-0 z-50" onclick="x()">Menu</button>'],
    ['an id the page uses', '<p id="main" name="main">Hi</p><a id="svelte" href="#main">top</a>'],
    ['the screen\'s data attribute', '<div data-screen="workbench" data-role="assistant" data-panel="chat">Hi</div>'],
    ['a style attribute', '<p style="position:fixed;inset:0">Hi</p>'],
    ['an SVG 5,000 px wide', '<svg width="5000" height="40" viewBox="0 0 5000 40"><rect width="5000" height="40" fill="red"/></svg>'],
    ['an SVG picture from an address', '<svg><image href="http://127.0.0.1:9/p.png" width="10" height="10"/></svg>'],
    ['SVG through xlink', '<svg><a xlink:href="http://127.0.0.1:9/"><text>go</text></a><use href="#main"/></svg>'],
    ['MathML', '<math><mi href="http://127.0.0.1:9/">x</mi></math>'],
    ['a form control', '- [x] done\n\n<input type="text" formaction="http://127.0.0.1:9/"><select><option>a</option></select>'],
    ['a details box', '<details open><summary>More</summary>text</details>'],
    ['a picture in a link', '[![x](http://127.0.0.1:9/p.png)](https://example.org)'],
    ['a link into the page', '[settings](/settings) [app](app://localhost/) [file](file:///etc/passwd) [ftp](ftp://example.org)'],
    ['a base and a meta', '<base href="http://127.0.0.1:9/"><meta http-equiv="refresh" content="0;url=http://127.0.0.1:9/">'],
    ['a background', '<table background="http://127.0.0.1:9/p.png"><tr><td background="http://127.0.0.1:9/q.png">x</td></tr></table>']
  ])('keeps %s to text', (_, md) => {
    const div = html(md);
    for (const el of div.querySelectorAll('*')) {
      for (const a of el.attributes) {
        expect(kept.has(a.name), `${el.tagName} ${a.name}`).toBe(true);
        if (a.name === 'href') {
          expect(el.tagName).toBe('A');
          expect(a.value).toMatch(/^(https?|mailto|tel):/);
        }
        if (a.name === 'tabindex') expect([el.tagName, a.value]).toEqual(['TABLE', '0']);
      }
      expect(['svg', 'math', 'button', 'input', 'select', 'details', 'base', 'meta', 'div', 'img']).not.toContain(el.localName);
    }
  });
  it('keeps links to the web, mail and phones, and the markup of text', () => {
    const div = html(
      '# Head\n\n[web](https://example.org "The site") [mail](mailto:ann@example.org) [phone](tel:+441234)\n\n' +
        '3. three\n4. four\n\n> quoted ~~gone~~ `code`\n\n| a | b |\n|:-|-:|\n| 1 | 2 |\n\nsaid so<sup>[1]</sup>'
    );
    expect([...div.querySelectorAll('a')].map((a) => a.getAttribute('href'))).toEqual([
      'https://example.org',
      'mailto:ann@example.org',
      'tel:+441234'
    ]);
    expect(div.querySelector('a')?.getAttribute('title')).toBe('The site');
    expect(div.querySelector('ol')?.getAttribute('start')).toBe('3');
    expect(div.querySelector('td:last-child')?.getAttribute('align')).toBe('right');
    for (const tag of ['h1', 'blockquote', 'del', 'code', 'table', 'sup']) expect(div.querySelector(tag), tag).not.toBeNull();
  });
});

describe('the mascot drawing', () => {
  it('has 35 body segments from the tail to the neck', () => {
    expect(segmentAngles).toHaveLength(35);
    expect(segmentAngles[0]).toBe(-52);
    expect(segmentAngles[34]).toBeCloseTo(-4.4, 5);
    expect(halfWidth(-52)).toBeCloseTo(0.35);
    expect(halfWidth(-4)).toBeCloseTo(3.1);
  });
  it('has 24 ridges: one on the spine at the first two places, two beside it elsewhere', () => {
    expect(ridges).toHaveLength(24);
    expect(ridges.slice(0, 2).every((r) => r.shift === 0)).toBe(true);
    expect(ridges.slice(2).every((r) => r.shift !== 0)).toBe(true);
    expect(Math.max(...ridges.map((r) => r.size))).toBeLessThanOrEqual(1.1);
  });
});

describe('the shell', () => {
  it.each([
    [{ closed: true, locked: true, mode: 'cloud' }, '🔒'],
    [{ closed: false, locked: true, mode: 'local' }, '🔓'],
    [{ closed: false, locked: false, mode: 'cloud' }, '☁️'],
    [{ closed: false, locked: false, mode: 'local' }, '🌊']
  ])('pond icon of %j', (pond, icon) => expect(pondIcon(pond)).toBe(icon));

  it('welcomes once per storage', () => {
    localStorage.clear();
    expect(isWelcomed()).toBe(false);
    markWelcomed();
    expect(localStorage.getItem('welcomed')).toBe('1');
    expect(isWelcomed()).toBe(true);
    localStorage.setItem('welcomed', 'yes');
    expect(isWelcomed()).toBe(false);
    localStorage.clear();
  });

  it('counts an unreadable storage as welcomed', () => {
    const get = Storage.prototype.getItem;
    Storage.prototype.getItem = () => {
      throw new Error('denied');
    };
    try {
      expect(isWelcomed()).toBe(true);
    } finally {
      Storage.prototype.getItem = get;
    }
  });

  it.each([
    ['https://narvalet.example/device?code=X', 'narvalet.example'],
    // The scheme's own port is not shown; any other port is part of where the page is.
    ['https://narvalet.example:443/device?code=X', 'narvalet.example'],
    ['http://narvalet.example:80/device', 'narvalet.example'],
    ['http://127.0.0.1:8123/device', '127.0.0.1:8123'],
    ['not a url', ''],
    [undefined, '']
  ])('host of %s', (url, host) => expect(hostOf(url)).toBe(host));
});
