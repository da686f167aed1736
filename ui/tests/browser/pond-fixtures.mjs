// The state a scripted core starts from in the pond scenarios, and how a page is opened on it.
import { readFileSync } from 'node:fs';
import { origin, serve } from './serve.mjs';

const pond = (id, over) => ({
  id: `5c0ffee0-0000-4000-8000-00000000000${id}`,
  name: 'Contracts 2026',
  folders: ['/home/ann/Contracts', '/home/ann/Notes/Leases'],
  mode: 'local',
  template: 'legal',
  locked: false,
  closed: false,
  masking: null,
  answers: false,
  entities: 0,
  running: false,
  documents: 0,
  progress: null,
  ...over
});

export const ponds = [
  pond(1, {}),
  pond(2, { name: 'Research notes', folders: ['/home/ann/Research'], mode: 'cloud', template: 'research', answers: true, entities: 130, documents: 24, masking: 'detailsAndNames' }),
  pond(3, { name: 'Payroll', folders: ['/srv/hr/payroll'], locked: true, closed: true, template: 'hr', documents: 9, entities: 40 })
];

const doc = (id, title, over = {}) => ({
  id,
  path: `/home/ann/Contracts/${title}.pdf`,
  folder: '/home/ann/Contracts',
  title,
  contentHash: 'h',
  size: 48213 * id,
  modifiedAt: '2026-11-02T10:00:00Z',
  pages: 2 + id,
  ingestedAt: '2026-12-15T09:00:00Z',
  summary: `The ${title.toLowerCase()} between Acme Holdings and Northwind, with its dates and amounts.`,
  status: 'ready',
  error: null,
  graphAt: null,
  ...over
});

export const documents = [
  doc(1, 'Framework agreement'),
  doc(2, 'Lease — Lisbon office'),
  doc(3, 'Non-disclosure agreement'),
  doc(4, 'Payment schedule'),
  doc(5, 'Scan of the old lease', { status: 'failed', error: 'This scan needs tesseract to be read', summary: null, pages: null })
];

// A snippet written with its matches in ⟦ and ⟧, as the core sends it: the text without them,
// and where they were.
function marked(written) {
  const marks = [];
  let snippet = '';
  for (const [i, part] of written.split(/[⟦⟧]/).entries()) {
    if (i % 2) marks.push([snippet.length, snippet.length + part.length]);
    snippet += part;
  }
  return { snippet, marks };
}

const hit = (chunkId, documentId, page, snippet, text) => ({
  chunkId,
  documentId,
  title: documents[documentId - 1].title,
  path: documents[documentId - 1].path,
  page,
  text,
  ...marked(snippet),
  score: 1 / chunkId
});

export const hits = [
  hit(11, 1, 3, '…the supplier ⟦Alice⟧ Martin shall report when the amount is < 5,000 EUR and ⟦Alice⟧ signs…', ''),
  hit(12, 2, 0, '', 'Alice Martin, on behalf of Acme Holdings, takes the Lisbon office from 1 March 2026.'),
  hit(13, 4, 2, '⟦Alice⟧ approves each instalment of the <b>payment</b> schedule: « Bonjour »…', '')
];

export const entities = [
  { id: 1, type: 'Person', name: 'Alice Martin', aliases: ['A. Martin', 'Alice'], mentionCount: 24 },
  { id: 2, type: 'Person', name: 'Salim Haddad', aliases: [], mentionCount: 17 },
  { id: 3, type: 'Organization', name: 'Acme Holdings', aliases: ['Acme'], mentionCount: 15 },
  { id: 5, type: 'Person', name: 'Berta Kowalski', aliases: [], mentionCount: 1 }
];

export function state(over = {}) {
  return {
    snapshot: {
      session: { state: 'signedIn' },
      account: { email: 'ann.berger@example.org' },
      batch: { items: [], selected: ['extract'], options: {}, combinedSummary: null, running: false, startedAt: null },
      history: [],
      jobs: [],
      baseUrl: 'https://narvalet.example',
      settings: { options: {}, destination: null, clipboardShortcut: true, dropShortcut: true, dropOperations: [], sharePondsWithAi: false },
      activity: null,
      lastQuickResult: null,
      ponds,
      model: { ready: false, downloading: true, done: 23_400_000, total: 67_179_163, error: null }
    },
    documents,
    hits,
    allHits: hits.map((h, i) => ({ pond: ponds[i % 2].id, pondName: ponds[i % 2].name, ...h })),
    ontology: {
      entityTypes: ['Person', 'Organization', 'Place', 'Date', 'Amount', 'Topic'].map((name) => ({ name, description: `${name}s` })),
      relationTypes: [
        { name: 'works_for', description: 'Employment' },
        { name: 'located_in', description: 'Where it is' }
      ]
    },
    graphSize: [120, 300],
    entities,
    mentions: [
      { chunkId: 11, documentId: 1, title: 'Framework agreement', path: documents[0].path, page: 3, text: 'The supplier Alice Martin shall report monthly to Northwind.' },
      { chunkId: 12, documentId: 2, title: 'Lease — Lisbon office', path: documents[1].path, page: null, text: 'Alice Martin, on behalf of Acme Holdings, takes the Lisbon office.' }
    ],
    neighbours: [
      { entity: entities[2], edge: { source: 1, target: 3, type: 'works_for', weight: 4 } },
      { entity: entities[1], edge: { source: 2, target: 1, type: 'reports_to', weight: 2 } },
      { entity: entities[3], edge: { source: 1, target: 5, type: null, weight: 3 } }
    ],
    timeline: [
      { day: '2026-03-01', label: '1 March 2026', chunkId: 12, title: 'Lease — Lisbon office', path: documents[1].path, with: ['Alice Martin', 'Acme Holdings'] },
      { day: '2025-11-30', label: 'November 30, 2025', chunkId: 14, title: 'Payment schedule', path: documents[3].path, with: [] },
      { day: '2026-06-30', label: '30/06/2026', chunkId: 15, title: 'Payment schedule', path: documents[3].path, with: ['Northwind'] }
    ],
    proposals: [
      { id: 1, a: entities[0], b: { id: 9, type: 'Person', name: 'Alice Marten', aliases: [], mentionCount: 2 }, reason: 'Similar person names' },
      { id: 2, a: entities[2], b: { id: 10, type: 'Organization', name: 'ACME Holding', aliases: [], mentionCount: 1 }, reason: 'Similar organization names' }
    ],
    sources: Object.fromEntries(hits.map((h, i) => [String(i + 1), h])),
    facts: ['Alice Martin works for Acme Holdings', 'Acme Holdings is located in Lisbon'],
    answerPieces: ['Alice Martin ', 'reports to Northwind ', 'every month [1] ', 'and approves **each instalment** ', 'of the payment schedule [3].'],
    passphrase: 'lily pads',
    ...over
  };
}

const core = readFileSync(new URL('./big-graph.js', import.meta.url), 'utf8') + readFileSync(new URL('./pond-core.js', import.meta.url), 'utf8');

// Opens a page on a scripted core; errors collects console errors and refused requests.
export async function openPage(browser, site, path, scenario, options = {}) {
  const context = await browser.newContext({ viewport: { width: 1100, height: 760 }, reducedMotion: 'no-preference', ...options });
  const errors = [];
  await serve(context, site, errors);
  // The welcome dialog has been seen: these scenarios are about the pond screens.
  await context.addInitScript(`localStorage.setItem('welcomed', '1');\nwindow.__ponds = ${JSON.stringify(scenario)};\n${core}`);
  const page = await context.newPage();
  page.on('console', (m) => m.type() === 'error' && errors.push('console: ' + m.text()));
  page.on('pageerror', (e) => errors.push('page error: ' + e.message + (process.env.NARV_STACKS ? e.stack : '')));
  await page.goto(origin + path);
  await page.waitForSelector('[data-screen]:not([data-screen="loading"])');
  return { context, page, errors };
}

// The graph library's instance behind the drawing: the library keeps it on its container.
export const graphOf = `document.querySelector('[data-graph-drawing]')._cyreg.cy`;
