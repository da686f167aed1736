import { describe, expect, it } from 'vitest';
import { runOptions } from './fake-records';
import { canSaveRule, hyprlandRule, mcpCommandLine, mcpJson, newRule, shellWord } from './settings';

describe('the MCP command line', () => {
  it.each([
    ['/usr/bin/file-narv', '/usr/bin/file-narv'],
    ['narv', 'narv'],
    ['/home/ann/My Apps/file-narv.AppImage', '"/home/ann/My Apps/file-narv.AppImage"'],
    ['$HOME/x', '"\\$HOME/x"'],
    ['say "hi"', '"say \\"hi\\""'],
    ['back\\slash', '"back\\\\slash"'],
    ['`tick`', '"\\`tick\\`"'],
    ['', '""'],
    ['a:b', '"a:b"']
  ])('%s is written %s', (word, written) => expect(shellWord(word)).toBe(written));

  it('starts with the add command and ends in the arguments', () => {
    expect(mcpCommandLine({ command: 'narv', args: ['mcp'] })).toBe('claude mcp add file-narvalet -- narv mcp');
    expect(mcpCommandLine({ command: '/opt/File Narvalet', args: ['mcp', ''] })).toBe(
      'claude mcp add file-narvalet -- "/opt/File Narvalet" mcp ""'
    );
  });

  it('writes the JSON with two-space indentation, one member a line', () => {
    expect(mcpJson({ command: 'narv', args: ['mcp'] })).toBe(
      '{\n  "mcpServers": {\n    "file-narvalet": {\n      "command": "narv",\n      "args": [\n        "mcp"\n      ]\n    }\n  }\n}'
    );
  });
});

describe('hot-folder rules', () => {
  const rule = (over = {}) => ({ ...newRule(runOptions({ piiGroup: 'financial' })), watch: '/in', output: '/out', ...over });
  it('starts a new rule as the redact inbox', () => {
    const r = newRule(runOptions({ piiGroup: 'financial' }));
    expect(r.id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(r).toMatchObject({ name: 'Redact inbox', watch: '', output: '', operations: ['pii-redact'], enabled: true });
    expect(r.options).toEqual(runOptions({ piiGroup: 'financial' }));
  });
  it.each([
    ['a complete rule', {}, true],
    ['a folder inside the other', { output: '/in/done' }, true],
    ['the same folder twice', { output: '/in' }, false],
    ['a name of spaces', { name: '   ' }, false],
    ['no operation', { operations: [] }, false],
    ['no watched folder', { watch: '' }, false],
    ['no output folder', { output: '' }, false]
  ])('%s can be saved: %s', (_, over, ok) => expect(canSaveRule(rule(over))).toBe(ok));
});

it('the window rule for the drop window has eight lines, the middle six indented', () => {
  const lines = hyprlandRule.split('\n');
  expect(lines).toHaveLength(8);
  expect(lines.slice(1, 7).every((l) => l.startsWith('    ') && !l.startsWith('     '))).toBe(true);
  expect(lines[2]).toBe('    match:title = ^(File Narvalet drop)$');
});
