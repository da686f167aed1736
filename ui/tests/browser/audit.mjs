// What the browser scenarios hold every screen to besides its own checks: axe-core finds no serious
// or critical fault, every text field has a name a screen reader reads (a placeholder is not one:
// it goes as soon as the user types), no words run together, and what must be seen is in sight
// without scrolling.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';

const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

// Faults left on purpose, each with the reason; every rule of axe runs, and only the faults these
// describe are let through.
export const leftOnPurpose = [
  {
    rule: 'color-contrast',
    why: 'failures and errors are written in bloom 500, the colour the theme gives them, whose contrast is 3.1:1 on white',
    matches: (fault) => fault.data?.fgColor === '#f7559a'
  }
];

const serious = new Set(['serious', 'critical']);

// The pages' policy admits only their own hashed scripts, so axe is not added as a script of the
// page: it is evaluated through the automation protocol, as a debugger would, which the policy
// does not govern. A policy refusal therefore still means the pages tried something themselves.
async function inject(page) {
  if (await page.evaluate(() => 'axe' in window)) return;
  const cdp = await page.context().newCDPSession(page);
  try {
    const { exceptionDetails } = await cdp.send('Runtime.evaluate', { expression: axeSource });
    if (exceptionDetails) throw new Error('axe-core did not load: ' + exceptionDetails.text);
  } finally {
    await cdp.detach();
  }
}

// The serious and critical faults axe finds in the page as it is now, one line each.
export async function axeFaults(page) {
  await inject(page);
  const found = await page.evaluate(() => window.axe.run(document, { resultTypes: ['violations'] }).then((r) => r.violations));
  return found
    .filter((v) => serious.has(v.impact))
    .flatMap((v) =>
      v.nodes.map((n) => ({
        rule: v.id,
        data: [...n.any, ...n.all, ...n.none].find((c) => c.data)?.data,
        text: `${v.id} (${v.impact}): ${n.target.join(' ')}: ${n.failureSummary?.split('\n')[1]?.trim() ?? ''}`
      }))
    )
    .filter((f) => !leftOnPurpose.some((l) => l.rule === f.rule && l.matches(f)))
    .map((f) => f.text);
}

// Fields whose only name is their placeholder (or nothing at all).
export function unnamedFields(page) {
  return page.evaluate(() => {
    const textOf = (ids) =>
      ids
        .split(/\s+/)
        .map((id) => document.getElementById(id)?.textContent ?? '')
        .join(' ');
    const named = (field) =>
      [
        field.getAttribute('aria-label'),
        field.getAttribute('aria-labelledby') && textOf(field.getAttribute('aria-labelledby')),
        ...[...(field.labels ?? [])].map((l) => l.textContent),
        field.getAttribute('title')
      ].some((name) => name && name.trim() !== '');
    const fields = document.querySelectorAll(
      'input:not([type=hidden]):not([type=submit]):not([type=button]):not([type=reset]), textarea, select'
    );
    return [...fields].filter((f) => !named(f)).map((f) => f.outerHTML.slice(0, 120));
  });
}

// Words that run together on screen: a flex row lays each run of text out as an item of its own
// and drops the spaces at its edges, so "keep <b>Ann</b> (2)" reads "keepAnn(2)" unless a gap
// stands in for them. One line per place, with the words as they read in the page's source.
export function wordsRunTogether(page) {
  return page.evaluate(() => {
    const phrasing = new Set(['a', 'abbr', 'b', 'bdi', 'bdo', 'code', 'em', 'i', 'kbd', 'mark', 'q', 's', 'small', 'span', 'strong', 'sub', 'sup', 'time', 'u']);
    const found = [];
    for (const box of document.querySelectorAll('body *')) {
      const style = getComputedStyle(box);
      if (!/flex/.test(style.display) || !style.flexDirection.startsWith('row')) continue;
      if (parseFloat(style.columnGap) > 0 || box.getClientRects().length === 0) continue;
      // The row's items and the spaces between them, in order: "w" words (a run of text or a
      // phrasing element), "b" another box, "s" a space. Spaces between boxes are only markup.
      let marks = '';
      for (const node of box.childNodes) {
        if (node.nodeType === Node.ELEMENT_NODE) {
          const placed = getComputedStyle(node);
          if (placed.display === 'none' || placed.position === 'absolute' || placed.position === 'fixed') continue;
          marks += phrasing.has(node.tagName.toLowerCase()) ? 'w' : 'b';
        } else if (node.nodeType === Node.TEXT_NODE && node.textContent !== '') {
          const text = node.textContent;
          const words = text.trim();
          marks += (/^\s/.test(text) ? 's' : '') + (words ? 'w' : '') + (words && /\s$/.test(text) ? 's' : '');
        }
      }
      if (/ws+w/.test(marks)) found.push(`${box.tagName.toLowerCase()} "${box.textContent.replace(/\s+/g, ' ').trim().slice(0, 80)}"`);
    }
    return found;
  });
}

// All three, as one check each of a scenario on the screen as it is now.
export async function checkAccessible(page, name, check) {
  const fields = (await unnamedFields(page)).map((f) => 'a field named only by its placeholder: ' + f);
  const faults = [...(await axeFaults(page)), ...fields];
  check(`${name}: no serious accessibility fault`, faults.length === 0, '\n      ' + faults.join('\n      '));
  const joined = await wordsRunTogether(page);
  check(`${name}: no words run together`, joined.length === 0, '\n      ' + joined.join('\n      '));
}

// Whether an element is wholly inside the window and on top where it is drawn: seen without scrolling.
export const inSight = (locator) =>
  locator.evaluate((e) => {
    const r = e.getBoundingClientRect();
    const top = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);
    return r.width > 0 && r.top >= 0 && r.left >= 0 && r.bottom <= innerHeight && r.right <= innerWidth && e.contains(top);
  });
