// Whole records as the core writes them, for the page tests and their fake cores: each gives a
// record of its declared type, plain values with the fields a test names put over them, so that a
// fake of a shape the core never sends fails the type check as a page that reads one does.
import type {
  Account,
  AllPondsHit,
  BatchItem,
  EntityPage,
  FileUpload,
  GraphEntity,
  HistoryEntry,
  HotFolderRule,
  IngestProgress,
  Mention,
  ModelState,
  OpState,
  PondDocument,
  PondView,
  Proposal,
  RunOptions,
  SearchHit,
  Settings,
  Snapshot,
  TimelineEvent,
  Turn,
  VideoJob
} from './generated/page-records';
import { defaultBatch } from './store.svelte';

export const account = (over: Partial<Account> = {}): Account => ({ isAnonymous: false, email: 'ann@example.org', ...over });

export const runOptions = (over: Partial<RunOptions> = {}): RunOptions => ({
  piiGroup: 'common_pii',
  faces: false,
  imageStyle: 'solid',
  audioMode: 'bleep',
  includeWords: [],
  keepWords: [],
  summaryLength: 'medium',
  shareExpiry: 86400,
  shareMaxDownloads: null,
  ...over
});

export const settings = (over: Partial<Settings> = {}): Settings => ({
  options: runOptions(),
  destination: null,
  clipboardShortcut: true,
  dropShortcut: true,
  dropOperations: ['pii-redact'],
  sharePondsWithAi: false,
  ...over
});

export const fileUpload = (filename: string, over: Partial<FileUpload> = {}): FileUpload => ({
  path: `/home/ann/${filename}`,
  filename,
  mime_type: 'application/octet-stream',
  size: 10,
  ...over
});

export const opState = (status: OpState['status'], over: Partial<OpState> = {}): OpState => ({
  status,
  message: null,
  result: null,
  ...over
});

export const batchItem = (id: string, filename: string, over: Partial<BatchItem> = {}): BatchItem => ({
  id,
  file: fileUpload(filename),
  ops: {},
  extracted: null,
  duration: null,
  ...over
});

export const historyEntry = (id: string, over: Partial<HistoryEntry> = {}): HistoryEntry => ({
  id,
  date: '2026-12-14T09:30:00Z',
  filename: `${id}.pdf`,
  source: `/home/ann/${id}.pdf`,
  operations: ['extract'],
  failed: [],
  outputs: [],
  piiFound: null,
  summary: null,
  link: null,
  ...over
});

export const videoJob = (id: string, over: Partial<VideoJob> = {}): VideoJob => ({
  id,
  kind: 'video-redact',
  status: 'running',
  filename: `${id}.mp4`,
  size_bytes: 10,
  part_size: 10,
  parts: 1,
  duration_seconds: 1,
  progress: 0.5,
  queue_position: null,
  error: null,
  result_parts: 0,
  result_name: null,
  has_captions: false,
  created_at: '2026-12-14T09:30:00Z',
  finished_at: null,
  expires_at: null,
  ...over
});

export const hotFolderRule = (id: string, over: Partial<HotFolderRule> = {}): HotFolderRule => ({
  id,
  name: 'Scans',
  watch: '/home/ann/Scans',
  output: '/home/ann/Scans/out',
  operations: ['extract'],
  options: runOptions(),
  enabled: true,
  ...over
});

export const ingestProgress = (over: Partial<IngestProgress> = {}): IngestProgress => ({
  total: 0,
  done: 0,
  current: null,
  failed: {},
  failedFrom: 0,
  failedChanges: 0,
  missingFolders: [],
  graphTotal: 0,
  graphDone: 0,
  graphCurrent: null,
  embedding: false,
  embedTotal: 0,
  embedDone: 0,
  ...over
});

export const pondView = (over: Partial<PondView> = {}): PondView => ({
  id: 'p1',
  name: 'Contracts',
  folders: ['/home/ann/Contracts', '/srv/notes'],
  mode: 'local',
  template: 'general',
  locked: false,
  closed: false,
  masking: null,
  answers: false,
  entities: 7,
  running: false,
  documents: 12,
  progress: ingestProgress(),
  ...over
});

export const pondDocument = (id: number, title: string, over: Partial<PondDocument> = {}): PondDocument => ({
  id,
  path: `/home/ann/Contracts/${title}.pdf`,
  folder: '/home/ann/Contracts',
  title,
  contentHash: '00',
  size: 1,
  modifiedAt: '2026-12-01T10:00:00.000Z',
  pages: 1,
  ingestedAt: '2026-12-02T10:00:00.000Z',
  summary: null,
  status: 'ready',
  error: null,
  graphAt: null,
  ...over
});

export const searchHit = (chunkId: number, over: Partial<SearchHit> = {}): SearchHit => ({
  chunkId,
  documentId: 1,
  title: 'Lease',
  path: '/home/ann/Contracts/Lease.pdf',
  page: null,
  text: 'The rent is due on the first.',
  snippet: null,
  marks: [],
  score: 1,
  ...over
});

export const allPondsHit = (chunkId: number, over: Partial<AllPondsHit> = {}): AllPondsHit => ({
  pond: 'p1',
  pondName: 'Contracts',
  ...searchHit(chunkId),
  ...over
});

export const turn = (question: string, over: Partial<Turn> = {}): Turn => ({
  question,
  answer: '',
  sources: {},
  facts: [],
  error: null,
  ...over
});

export const graphEntity = (id: number, name: string, over: Partial<GraphEntity> = {}): GraphEntity => ({
  id,
  type: 'Person',
  name,
  aliases: [],
  mentionCount: 1,
  ...over
});

export const mention = (chunkId: number, over: Partial<Mention> = {}): Mention => ({
  chunkId,
  documentId: 1,
  title: 'Lease',
  path: '/home/ann/Contracts/Lease.pdf',
  page: null,
  text: 'Ann rents it.',
  ...over
});

export const entityPage = (entity: GraphEntity, over: Partial<EntityPage> = {}): EntityPage => ({
  entity,
  mentions: [],
  neighbours: [],
  ...over
});

export const timelineEvent = (day: string, over: Partial<TimelineEvent> = {}): TimelineEvent => ({
  day,
  label: day,
  chunkId: 1,
  title: 'Lease',
  path: '/home/ann/Contracts/Lease.pdf',
  with: [],
  ...over
});

export const proposal = (id: number, a: GraphEntity, b: GraphEntity, over: Partial<Proposal> = {}): Proposal => ({
  id,
  a,
  b,
  reason: 'Similar person names',
  ...over
});

export const modelState = (over: Partial<ModelState> = {}): ModelState => ({
  ready: true,
  downloading: false,
  done: 0,
  total: 0,
  error: null,
  ...over
});

export const snapshot = (over: Partial<Snapshot> = {}): Snapshot => ({
  session: { state: 'signedIn' },
  account: account(),
  batch: defaultBatch(),
  history: [],
  jobs: [],
  baseUrl: 'http://127.0.0.1/',
  settings: settings(),
  activity: null,
  lastQuickResult: null,
  ponds: [],
  model: modelState(),
  pondsNotice: null,
  ...over
});
