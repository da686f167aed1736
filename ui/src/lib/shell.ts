// What the application shell decides from the store: the navigation, pond icons and the
// first-use welcome.

export const navEntries = [
  { route: '/', label: 'Pond', icon: '💧' },
  { route: '/history', label: 'History', icon: '🕘' },
  { route: '/videos', label: 'Videos', icon: '🎞️' },
  { route: '/settings', label: 'Settings', icon: '⚙️' }
];

export const mascot = '🐊';

export function pondIcon(pond: { closed: boolean; locked: boolean; mode: string }): string {
  if (pond.closed) return '🔒';
  if (pond.locked) return '🔓';
  if (pond.mode === 'cloud') return '☁️';
  return '🌊';
}

// A video being worked on at the service lights the dot; one still uploading does not.
export function videosBusy(jobs: { status: string }[]): boolean {
  return jobs.some((j) => j.status === 'running' || j.status === 'queued');
}

// Unreadable storage counts as welcomed, so a broken storage never nags.
export function isWelcomed(): boolean {
  try {
    return localStorage.getItem('welcomed') === '1';
  } catch {
    return true;
  }
}

export function markWelcomed() {
  try {
    localStorage.setItem('welcomed', '1');
  } catch {
    // Nothing to do: the dialog simply closes for this page's life.
  }
}

// The web host the sign-in page was opened at, to name it in the code paragraph.
export function hostOf(url: string | undefined): string {
  try {
    return url ? new URL(url).host : '';
  } catch {
    return '';
  }
}
