// The window framework's own services that the pages use: file dialogs and log-in start.
import { invoke } from './bridge';

// Every chooser says what it chooses: a dialog without a title is titled with the program's name.
export type OpenOptions = {
  directory?: boolean;
  multiple?: boolean;
  title: string;
  filters?: { name: string; extensions: string[] }[];
};

export const dialogs = {
  open: <T = string | string[] | null>(options: OpenOptions) => invoke<T>('plugin:dialog|open', { options }),
  save: (options: { defaultPath?: string; title: string }) => invoke<string | null>('plugin:dialog|save', { options })
};

// Picks one folder; null when cancelled.
export async function pickFolder(title: string): Promise<string | null> {
  const picked = await dialogs.open<string | null>({ directory: true, multiple: false, title });
  return typeof picked === 'string' ? picked : null;
}

export const autostart = {
  isEnabled: () => invoke<boolean>('plugin:autostart|is_enabled'),
  enable: () => invoke('plugin:autostart|enable'),
  disable: () => invoke('plugin:autostart|disable')
};
