// What the settings screen derives from the core's records: the snippets to paste elsewhere and
// the hot-folder rule checks.
import type { HotFolderRule, McpSetup, RunOptions } from './generated/page-records';

// A word a shell reads as itself stays bare; anything else is double-quoted with the characters a
// shell still expands inside double quotes escaped.
export function shellWord(word: string): string {
  if (/^[A-Za-z0-9_./-]+$/.test(word)) return word;
  return '"' + word.replace(/["\\$`]/g, (c) => '\\' + c) + '"';
}

export function mcpCommandLine(setup: Pick<McpSetup, 'command' | 'args'>): string {
  return 'claude mcp add file-narvalet -- ' + [setup.command, ...setup.args].map(shellWord).join(' ');
}

export function mcpJson(setup: Pick<McpSetup, 'command' | 'args'>): string {
  return JSON.stringify({ mcpServers: { 'file-narvalet': { command: setup.command, args: setup.args } } }, null, 2);
}

export const hyprlandRule = [
  'windowrule {',
  '    name = file-narv-drop',
  '    match:title = ^(File Narvalet drop)$',
  '    float = on',
  '    pin = on',
  '    size = 300 380',
  '    move = monitor_w-320 60',
  '}'
].join('\n');


export function newRule(options: RunOptions): HotFolderRule {
  return {
    id: crypto.randomUUID(),
    name: 'Redact inbox',
    watch: '',
    output: '',
    operations: ['pii-redact'],
    options: JSON.parse(JSON.stringify(options)),
    enabled: true
  };
}

export function canSaveRule(rule: HotFolderRule): boolean {
  return /\S/.test(rule.name) && rule.watch !== '' && rule.output !== '' && rule.operations.length > 0 && rule.watch !== rule.output;
}
