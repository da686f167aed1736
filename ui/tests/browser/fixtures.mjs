// The records a scripted core answers with in the browser scenarios.
const day = 24 * 3600 * 1000;
const at = (ms) => new Date(Date.UTC(2026, 11, 14, 9, 30) + ms).toISOString();
const future = new Date(Date.now() + day).toISOString();
const past = new Date(Date.now() - day).toISOString();

export const runOptions = {
  piiGroup: 'common_pii',
  faces: true,
  imageStyle: 'solid',
  audioMode: 'bleep',
  includeWords: ['Project Heron', 'ACME-7'],
  keepWords: [],
  summaryLength: 'medium',
  shareExpiry: 86400,
  shareMaxDownloads: null
};

export const settings = {
  options: runOptions,
  destination: null,
  clipboardShortcut: true,
  dropShortcut: true,
  dropOperations: ['pii-redact'],
  sharePondsWithAi: false
};

export const ponds = [
  { id: '7a1f0c2e-0000-4000-8000-000000000001', name: 'Contracts 2026', folders: ['/home/ann/Contracts'], mode: 'local', template: 'legal', locked: false, closed: false, masking: null, answers: false, entities: 412, running: true, documents: 38, progress: null },
  { id: '7a1f0c2e-0000-4000-8000-000000000002', name: 'Research notes and papers from the spring term', folders: ['/home/ann/Research'], mode: 'cloud', template: 'research', locked: false, closed: false, masking: null, answers: true, entities: 96, running: false, documents: 12, progress: null },
  { id: '7a1f0c2e-0000-4000-8000-000000000003', name: 'Payroll', folders: ['/home/ann/Payroll'], mode: 'local', template: 'hr', locked: true, closed: true, masking: 'details', answers: false, entities: 0, running: false, documents: 0, progress: null }
];

export const history = [
  { id: '11111111-1111-4111-8111-111111111111', date: at(0), filename: 'Tenancy agreement — Flat 4B.pdf', source: '/home/ann/Documents/Tenancy agreement — Flat 4B.pdf', operations: ['pii-redact', 'share'], failed: [], outputs: ['/home/ann/Downloads/File Narvalet/Tenancy agreement — Flat 4B (redacted).pdf', '/tmp/b', '/tmp/c'], piiFound: 14, summary: null, link: { url: 'https://narvalet.example/s/Xk29', documentId: 'd1', shareId: 's1', expiresAt: future, revoked: false } },
  { id: '22222222-2222-4222-8222-222222222222', date: at(-day), filename: 'board-minutes.docx', source: '/home/ann/board-minutes.docx', operations: ['extract', 'summarise', 'pii-detect'], failed: ['summarise', 'pii-detect'], outputs: [], piiFound: 0, summary: null, link: null },
  { id: '33333333-3333-4333-8333-333333333333', date: at(-2 * day), filename: 'interview.mp4', source: '/home/ann/interview.mp4', operations: ['pii-redact', 'share', 'transcribe'], failed: [], outputs: ['/home/ann/Downloads/File Narvalet/interview (redacted).mp4'], piiFound: 3, summary: null, link: { url: 'https://narvalet.example/s/Q1', documentId: 'd3', shareId: 's3', expiresAt: future, revoked: true } },
  { id: '44444444-4444-4444-8444-444444444444', date: at(-3 * day), filename: 'scan.png', source: '/home/ann/scan.png', operations: ['share'], failed: [], outputs: [], piiFound: 0, summary: null, link: { url: 'https://narvalet.example/s/Old', documentId: 'd4', shareId: 's4', expiresAt: past, revoked: false } }
];

export const jobs = [
  { id: 'job-1', filename: 'town-hall-recording.mp4', status: 'running', queue_position: null, progress: 0.456, error: null },
  { id: 'job-2', filename: 'site-visit.mov', status: 'queued', queue_position: 2, progress: 0, error: null },
  { id: 'job-3', filename: 'deposition-day-1.mp4', status: 'done', queue_position: null, progress: 1, error: null },
  { id: 'job-4', filename: 'broken.webm', status: 'failed', queue_position: null, progress: 0, error: 'The video has no readable frames' }
];

export const integrationStatus = {
  integrations: [
    { target: 'dolphin', name: 'Dolphin (KDE)', available: false, installed: false },
    { target: 'nautilus', name: 'Files (GNOME)', available: true, installed: true },
    { target: 'nemo', name: 'Nemo (Cinnamon)', available: false, installed: true },
    { target: 'menu', name: 'App menu and Open With', available: true, installed: false }
  ],
  command: '/home/ann/Apps/File Narvalet.AppImage',
  thunar: '<action><icon>file-narv</icon><name>Redact with File Narvalet</name><command>file-narv run --op pii-redact %F</command></action>',
  binds: [
    ['Hyprland (~/.config/hypr/hyprland.conf)', 'bind = CTRL ALT SUPER, R, global, com.quintaro.filenarv:redact-clipboard\nbind = CTRL ALT SUPER, C, global, com.quintaro.filenarv:toggle-drop'],
    ['Sway, Niri and others (run a command)', 'Ctrl+Alt+Super+R → file-narv redact-clipboard\nCtrl+Alt+Super+C → file-narv toggle']
  ]
};

export const hotFolders = {
  rules: [
    { id: 'r1', name: 'Redact inbox', watch: '/home/ann/Redact Inbox', output: '/home/ann/Redacted', operations: ['pii-redact'], options: runOptions, enabled: true },
    { id: 'r2', name: 'Summaries', watch: '/home/ann/Reports', output: '/home/ann/Reports/Summaries', operations: ['extract', 'summarise'], options: runOptions, enabled: false }
  ],
  activity: { r1: 'Redacted 3 files at 09:12' },
  active: ['r1']
};

export const mcpSetup = { command: '/home/ann/Apps/File Narvalet.AppImage', args: ['mcp'], enabled: false };

export function snapshot(session, over = {}) {
  return {
    session,
    account: session.state === 'signedIn' ? { email: 'ann.berger@example.org' } : null,
    batch: { items: [], selected: ['extract'], options: {}, combinedSummary: null, running: false, startedAt: null },
    history,
    jobs,
    baseUrl: 'https://narvalet.example',
    settings,
    activity: null,
    lastQuickResult: null,
    ponds,
    model: { ready: true, downloading: false, done: 0, total: 0, error: null },
    ...over
  };
}

export const answers = {
  integration_status: integrationStatus,
  'plugin:autostart|is_enabled': true,
  mcp_setup: mcpSetup,
  hot_folders_get: hotFolders,
  pending_update: null,
  jobs_refresh: jobs
};
