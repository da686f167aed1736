// The one store per window of the core's state that the screens show: filled once from the
// snapshot and kept current by the core's events, each replacing its field as a whole.
import { listen } from './bridge';
import { commands } from './commands';
import { appliesTo } from './operations';
import { joinFailures } from './ponds/pond-text';

type Json = any;

export function defaultBatch(): Json {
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

const replacing: [string, string][] = [
  ['session', 'session'],
  ['account', 'account'],
  ['batch', 'batch'],
  ['history', 'history'],
  ['jobs', 'jobs'],
  ['settings', 'settings'],
  ['activity', 'activity'],
  ['quick-result', 'lastQuickResult'],
  ['ponds', 'ponds'],
  ['model', 'model']
];

export class AppStore {
  session: Json = $state({ state: 'checking' });
  account: Json = $state(null);
  // Every "batch" event replaces the whole batch and no screen changes it in place, so it is held
  // as it arrives: a 200-file batch redraws without wrapping every record of it first.
  batch: Json = $state.raw(defaultBatch());
  history: Json[] = $state([]);
  jobs: Json[] = $state([]);
  settings: Json = $state(null);
  activity: string | null = $state(null);
  lastQuickResult: Json = $state(null);
  ponds: Json[] = $state([]);
  model: Json = $state({ ready: false, downloading: false, done: 0, total: 0, error: null });
  // The core's sentence when the list of ponds did not read whole at the start; it holds for the run.
  pondsNotice: string | null = $state(null);

  get canRun(): boolean {
    const b = this.batch;
    if (b.running || b.items.length === 0) return false;
    return b.selected.some((op: string) => b.items.some((item: Json) => appliesTo(op, item.file.filename)));
  }

  appliesToAny(operation: string): boolean {
    return this.batch.items.some((item: Json) => appliesTo(operation, item.file.filename));
  }

  get hasChatText(): boolean {
    return this.batch.items.some((item: Json) => item.extracted != null);
  }

  apply(snapshot: Json) {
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

  pondProgress(payload: Json) {
    const pond = this.ponds.find((p) => p.id === payload.id);
    if (!pond) return;
    // A report carries only the failures that changed since the one before.
    const report = payload.progress;
    if (report.failed !== undefined) {
      const failed = joinFailures(pond.progress, report);
      if (failed === null) {
        // A report went missing: the pond's views have the whole list.
        report.failed = joinFailures(null, { ...report, failedFrom: 0 });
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
      this.ponds = (await commands.pondsList()) as Json[];
    } catch {
      // kept as they are
    }
  }

  // Subscribes first and only then asks for the snapshot, so no change falls between the two.
  async start(): Promise<() => void> {
    const subscriptions = await Promise.all([
      ...replacing.map(([event, field]) =>
        listen(event, (e) => {
          (this as Json)[field] = e.payload;
        })
      ),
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

  updateSettings(partial: Json): Promise<unknown> {
    if (this.settings === null) return Promise.resolve(undefined);
    const next = { ...this.settings, ...partial };
    this.settings = next;
    return commands.settingsSet(next);
  }
}

export const appStore = new AppStore();
