import type { QuickResult, VideoJob } from './generated/page-records';

// Which operation takes which file, by the file name's extension.
export const extractableExtensions = [
  'pdf', 'docx', 'pptx', 'htm', 'html', 'md', 'csv', 'txt', 'png', 'jpg', 'jpeg', 'tif', 'tiff', 'bmp', 'webp'
];
export const pictureExtensions = ['png', 'jpg', 'jpeg', 'tif', 'tiff', 'bmp', 'webp'];
export const mediaExtensions = ['mp3', 'wav', 'm4a', 'aac', 'ogg', 'opus', 'flac', 'mp4', 'mov', 'mkv', 'webm'];

export const operations = [
  { id: 'extract', label: 'Extract', blurb: 'Chomp the text out as tidy markdown' },
  { id: 'chunk', label: 'Chunk', blurb: 'Bite it into AI-sized pieces' },
  { id: 'summarise', label: 'Summarise', blurb: 'Gulp it down to the gist' },
  { id: 'chat', label: 'Chat', blurb: 'Ask the narv questions about your documents' },
  { id: 'pii-detect', label: 'Sniff PII', blurb: 'Find names, emails, numbers and secrets' },
  { id: 'pii-redact', label: 'Redact', blurb: 'Black out the sensitive bits, or bleep audio and video' },
  { id: 'share', label: 'Share', blurb: 'A link that sinks after a while' }
] as const;

export function appliesTo(operation: string, filename: string): boolean {
  const dot = filename.lastIndexOf('.');
  const ext = dot < 0 ? '' : filename.slice(dot + 1).toLowerCase();
  if (operation === 'share') return true;
  if (operation === 'pii-redact')
    return ['pdf', 'docx', 'pptx'].includes(ext) || pictureExtensions.includes(ext) || mediaExtensions.includes(ext);
  return extractableExtensions.includes(ext) || mediaExtensions.includes(ext);
}

export function operationLabel(id: string): string {
  return operations.find((o) => o.id === id)?.label ?? id;
}

export const piiGroups = [
  { id: 'common_pii', label: 'Common PII' },
  { id: 'personal_identifiers', label: 'Personal identifiers' },
  { id: 'financial', label: 'Financial' },
  { id: 'government_ids', label: 'Government IDs' },
  { id: 'online_identifiers', label: 'Online IDs' }
];

export const shareExpiries = [
  { seconds: 900, label: '15 min' },
  { seconds: 3600, label: '1 hour' },
  { seconds: 86400, label: '24 hours' },
  { seconds: 604800, label: '7 days' }
];

export const exportFormats: [string, string][] = [
  ['obsidian', 'Obsidian vault (Markdown)'],
  ['csv', 'Spreadsheets (CSV)'],
  ['json', 'JSON'],
  ['graphml', 'GraphML (Gephi, yEd, Neo4j)']
];

export const ontologyTemplates = [
  { id: 'general', label: 'General', blurb: 'People, organisations, places, dates, amounts and topics' },
  { id: 'legal', label: 'Legal', blurb: 'Parties, contracts, clauses, obligations and dates' },
  { id: 'finance', label: 'Finance', blurb: 'Invoices, vendors, amounts and due dates' },
  { id: 'research', label: 'Research', blurb: 'Papers, authors, methods, datasets and claims' },
  { id: 'hr', label: 'HR', blurb: 'People, roles, teams and reviews' }
];

// The number, the word, and an "s" unless the number is 1.
export function counted(n: number, word: string): string {
  return `${n} ${word}${n === 1 ? '' : 's'}`;
}

// Decimal units: people read file sizes in thousands.
export function sizeText(bytes: number): string {
  const units = ['bytes', 'KB', 'MB', 'GB'];
  let value = bytes;
  let unit = 0;
  while (value >= 1000 && unit < units.length - 1) {
    value /= 1000;
    unit++;
  }
  if (unit === 0) return `${bytes} bytes`;
  const rounded = Math.floor(value * 10 + 0.5) / 10;
  return `${String(rounded)} ${units[unit]}`;
}

export function fileStem(name: string): string {
  const dot = name.lastIndexOf('.');
  return dot <= 0 ? name : name.slice(0, dot);
}


// A job's name as a row shows it: a name of the service's length (the core keeps 255 characters)
// laid out whole in its one line held the page for most of a second.
export function jobName(name: string, characters = 255): string {
  if (name.length <= characters) return name;
  const end = /[\uD800-\uDBFF]/.test(name[characters - 1]) ? characters - 1 : characters;
  return name.slice(0, end) + '…';
}

export function isJobFinished(status: string): boolean {
  return status === 'done' || status === 'failed' || status === 'cancelled';
}

export function jobStatusText(job: VideoJob): string | undefined {
  switch (job.status) {
    case 'uploading':
      return 'Uploading…';
    case 'queued':
      return job.queue_position != null && job.queue_position > 0
        ? `In the queue (${job.queue_position} ahead)`
        : 'Next in the queue';
    case 'running':
      return `Working on it… ${Math.round((job.progress ?? 0) * 100)}%`;
    case 'done':
      return 'Ready';
    case 'failed':
      return job.error || 'The video could not be redacted';
    case 'cancelled':
      return 'Cancelled';
  }
  return undefined;
}

export function quickResultSummary(r: Pick<QuickResult, 'written' | 'links' | 'failures' | 'skipped'>): string {
  const parts: string[] = [];
  if (r.written.length) parts.push(counted(r.written.length, 'file') + ' saved');
  if (r.links.length) parts.push(counted(r.links.length, 'link') + ' copied');
  if (r.failures.length) parts.push(`${r.failures.length} failed`);
  if (parts.length === 0 && r.skipped.length) return r.skipped[0];
  if (r.skipped.length) parts.push(`${r.skipped.length} skipped`);
  return parts.length ? parts.join(', ') : 'Nothing to do';
}

export function citationNumbers(answer: string): number[] {
  const seen: number[] = [];
  for (const m of answer.matchAll(/\[(\d{1,2})\]/g)) {
    const n = parseInt(m[1], 10);
    if (!seen.includes(n)) seen.push(n);
  }
  return seen;
}

// For display only: commands always get the whole path.
export function shortFolder(path: string): string {
  return path.replace(/^\/home\/[^/]+/, '~');
}

// The videos screen asks again soon while a job is under way, and rarely otherwise.
export function jobsPollDelay(jobs: { status: string }[]): number {
  return jobs.some((j) => !isJobFinished(j.status)) ? 5000 : 60000;
}
