// The one store per window of the core's state that the screens show: filled once from the
// snapshot and kept current by the core's events, each replacing its field as a whole.
import { listen } from './bridge';
import { commands } from './commands';
import type {
  Account,
  BatchState,
  HistoryEntry,
  ModelState,
  PondProgress,
  PondView,
  QuickResult,
  Session,
  Settings,
  Snapshot,
  VideoJob
} from './generated/page-records';
import { appliesTo } from './operations';
import { joinFailures } from './ponds/pond-text';

export function defaultBatch(): BatchState {
  return {
    items: [],
    selected: ['extract'],
    options: {
      piiGroup: 'common_pii',
      audioMode: 'bleep',
      faces: false,
      imageStyle: 'solid',
      includeWords: [],
      keepWords: [],
      shareExpiry: 86400,
      shareMaxDownloads: null,
      shareSource: 'redacted',
      enrichChunks: false,
      enrichWindow: 2,
      summaryLength: 'medium',
      combineSummaries: true
    },
    combinedSummary: null,
    running: false,
    startedAt: null
  };
}

export class AppStore {
  session: Session = $state({ state: 'checking' });
  account: Account | null = $state(null);
  // Every "batch" event replaces the whole batch and no screen changes it in place, so it is held
  // as it arrives: a 200-file batch redraws without wrapping every record of it first.
  batch: BatchState = $state.raw(defaultBatch());
  // The same for the history and the video jobs, lists of the thousands.
  history: HistoryEntry[] = $state.raw([]);
  jobs: VideoJob[] = $state.raw([]);
  settings: Settings | null = $state(null);
  activity: string | null = $state(null);
  lastQuickResult: QuickResult | null = $state(null);
  ponds: PondView[] = $state([]);
  model: ModelState = $state({ ready: false, downloading: false, done: 0, total: 0, error: null });
  // The core's sentence when the list of ponds did not read whole at the start; it holds for the run.
  pondsNotice: string | null = $state(null);

  get canRun(): boolean {
    const b = this.batch;
    if (b.running || b.items.length === 0) return false;
    return b.selected.some((op) => b.items.some((item) => appliesTo(op, item.file.filename)));
  }

  appliesToAny(operation: string): boolean {
    return this.batch.items.some((item) => appliesTo(operation, item.file.filename));
  }

  get hasChatText(): boolean {
    return this.batch.items.some((item) => item.extracted != null);
  }

  apply(snapshot: Snapshot) {
    this.session = snapshot.session;
    this.account = snapshot.account;
    this.batch = snapshot.batch;
    this.history = snapshot.history;
    this.jobs = snapshot.jobs;
    this.settings = snapshot.settings;
    this.activity = snapshot.activity;
    this.lastQuickResult = snapshot.lastQuickResult;
    this.ponds = snapshot.ponds;
    this.model = snapshot.model;
    this.pondsNotice = snapshot.pondsNotice ?? null;
  }

  pondProgress(payload: PondProgress) {
    const pond = this.ponds.find((p) => p.id === payload.id);
    if (!pond) return;
    // A report carries only the failures that changed since the one before.
    const report = payload.progress;
    if (report.failed !== undefined) {
      const failed = joinFailures(pond.progress, report);
      if (failed === null) {
        // A report went missing: the pond's views have the whole list. (A whole list always joins.)
        report.failed = joinFailures(null, { ...report, failedFrom: 0 })!;
        void this.refreshPonds();
      } else {
        report.failed = failed;
        report.failedChanges = Math.max(report.failedChanges ?? 0, pond.progress?.failedChanges ?? 0);
      }
    }
    pond.progress = report;
    pond.running = payload.progress.done < payload.progress.total || payload.progress.embedding === true;
    // The documents stored so far, so that a long first pass is counted as it goes.
    if (typeof payload.documents === 'number') pond.documents = payload.documents;
  }

  // Every pond's view again, as the snapshot holds them; a failure leaves them to the next event.
  async refreshPonds() {
    try {
      this.ponds = await commands.pondsList();
    } catch {
      // kept as they are
    }
  }

  // Subscribes first and only then asks for the snapshot, so no change falls between the two.
  // Each event but "pond-progress" replaces its field as a whole.
  async start(): Promise<() => void> {
    const subscriptions = await Promise.all([
      listen('session', (e) => (this.session = e.payload)),
      listen('account', (e) => (this.account = e.payload)),
      listen('batch', (e) => (this.batch = e.payload)),
      listen('history', (e) => (this.history = e.payload)),
      listen('jobs', (e) => (this.jobs = e.payload)),
      listen('settings', (e) => (this.settings = e.payload)),
      listen('activity', (e) => (this.activity = e.payload)),
      listen('quick-result', (e) => (this.lastQuickResult = e.payload)),
      listen('ponds', (e) => (this.ponds = e.payload)),
      listen('model', (e) => (this.model = e.payload)),
      listen('pond-progress', (e) => this.pondProgress(e.payload))
    ]);
    const stop = () => {
      for (const unlisten of subscriptions) void unlisten().catch(() => {});
    };
    try {
      this.apply(await commands.appState());
    } catch (e) {
      stop();
      throw e;
    }
    return stop;
  }

  updateSettings(partial: Partial<Settings>): Promise<unknown> {
    if (this.settings === null) return Promise.resolve(undefined);
    const next = { ...this.settings, ...partial };
    this.settings = next;
    return commands.settingsSet(next);
  }
}

export const appStore = new AppStore();
