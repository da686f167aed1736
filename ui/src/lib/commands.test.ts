// The page client against the router: each method sends the command it is named after, and the
// client has a method for every command of the router and for no other. The router's names come
// from the build's `command-names` program, whose path ctest hands over in NARV_COMMAND_NAMES.
import { describe, expect, it } from 'vitest';
import { commands } from './commands';
import { FakeCore } from './fake-core';

// The test runs in Node, whose types the pages' check doesn't carry: what it uses of it, typed here.
const node = (globalThis as any).process as {
  env: Record<string, string | undefined>;
  getBuiltinModule(id: 'node:child_process'): { execFileSync(file: string, options: { encoding: 'utf8' }): string };
};
const program = node.env.NARV_COMMAND_NAMES;

// Each method of the client with the command it sends.
async function sentByEachMethod(): Promise<[string, string][]> {
  const core = new FakeCore();
  const pairs: [string, string][] = [];
  for (const [method, send] of Object.entries(commands)) {
    const before = core.sent.length;
    // No answer is set up: every call fails with "not found" once it has been sent.
    await (send as () => Promise<unknown>)().catch(() => {});
    expect(core.sent.length, method).toBe(before + 1);
    pairs.push([method, core.sent[before].cmd]);
  }
  return pairs;
}

const lowerCamel = (command: string) => command.replace(/_([a-z])/g, (_, c: string) => c.toUpperCase());

describe('the page client', () => {
  it('names each method after the command it sends', async () => {
    for (const [method, command] of await sentByEachMethod()) expect(method).toBe(lowerCamel(command));
  });

  it.skipIf(!program)('has a method for every command of the router and for no other', async () => {
    const { execFileSync } = node.getBuiltinModule('node:child_process');
    const router = execFileSync(program as string, { encoding: 'utf8' }).split('\n').filter(Boolean);
    const client = (await sentByEachMethod()).map(([, command]) => command);
    expect(router.length).toBeGreaterThan(0);
    expect({
      missing: router.filter((c) => !client.includes(c)),
      unknown: client.filter((c) => !router.includes(c))
    }).toEqual({ missing: [], unknown: [] });
  });
});
