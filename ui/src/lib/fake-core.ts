// A stand-in for the core in page tests: it answers calls through the same envelope the real
// bridge sends and can push events and channel messages. What it answers and pushes is typed as
// the core's replies and events are declared, so that a fake of another shape fails the check.
import { pageBridge, type PageEvents } from './bridge';
import type { CommandReplies, CommandStreams } from './generated/page-records';

// The arguments as the page sent them: the pages' own values, which the declaration of what the
// core sends does not cover, read by each test as it needs.
type Args = Record<string, any>;
export type Sent = { cmd: string; args: Args };
// An answer is the command's reply, or the envelope itself for a test of the bridge's reading.
type Reply<T> = T | { envelope: string };
type Answer<T> = (args: Args, core: FakeCore) => Reply<T> | Promise<Reply<T>>;
type Command = keyof CommandReplies;
// The window framework's own commands, which answer for the core's events and dialogs.
type FrameworkCommand = `plugin:${string}`;

export class FakeCore {
  sent: Sent[] = [];
  answers = new Map<string, Answer<unknown>>();
  raw: ((message: string) => unknown) | null = null;

  constructor() {
    window.webkit = {
      messageHandlers: {
        core: { postMessage: (message: string) => this.#receive(message) }
      }
    };
    this.on('plugin:event|listen', () => this.sent.length);
    this.on('plugin:event|unlisten', () => null);
  }

  on<C extends Command>(cmd: C, answer: Answer<CommandReplies[C]>): void;
  on(cmd: FrameworkCommand, answer: Answer<unknown>): void;
  on(cmd: string, answer: Answer<unknown>) {
    this.answers.set(cmd, answer);
  }

  event<E extends keyof PageEvents>(name: E, payload: PageEvents[E]) {
    pageBridge.event(name, payload);
  }

  // A message of the command's answer channel, as the core sends it before its reply.
  stream<C extends keyof CommandStreams>(_cmd: C, channel: number, index: number, message: CommandStreams[C]) {
    pageBridge.channel(channel, index, message);
  }

  // The command's reply with the count of messages each channel was sent, for an answer that
  // streamed.
  ended<C extends Command>(_cmd: C, reply: CommandReplies[C], channels: [number, number][]): Reply<CommandReplies[C]> {
    return { envelope: JSON.stringify({ ok: reply, ch: channels }) };
  }

  async #receive(message: string): Promise<unknown> {
    if (this.raw) return this.raw(message);
    const { cmd, args } = JSON.parse(message);
    this.sent.push({ cmd, args });
    const answer = this.answers.get(cmd);
    if (!answer) return JSON.stringify({ err: `Command ${cmd} not found`, ch: [] });
    try {
      const value = await answer(args, this);
      if (value && typeof value === 'object' && 'envelope' in value) return value.envelope;
      return JSON.stringify({ ok: value ?? null, ch: [] });
    } catch (e) {
      return JSON.stringify({ err: String(e), ch: [] });
    }
  }
}
