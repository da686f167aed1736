// A stand-in for the core in page tests: it answers calls through the same envelope the real
// bridge sends and can push events and channel messages.
import { pageBridge } from './bridge';

export type Sent = { cmd: string; args: any };
type Answer = (args: any, core: FakeCore) => unknown | Promise<unknown>;

export class FakeCore {
  sent: Sent[] = [];
  answers = new Map<string, Answer>();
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

  on(cmd: string, answer: Answer) {
    this.answers.set(cmd, answer);
  }

  event(name: string, payload: unknown) {
    pageBridge.event(name, payload);
  }

  async #receive(message: string): Promise<unknown> {
    if (this.raw) return this.raw(message);
    const { cmd, args } = JSON.parse(message);
    this.sent.push({ cmd, args });
    const answer = this.answers.get(cmd);
    if (!answer) return JSON.stringify({ err: `Command ${cmd} not found`, ch: [] });
    try {
      const value = await answer(args, this);
      if (value && typeof value === 'object' && 'envelope' in (value as any)) return (value as any).envelope;
      return JSON.stringify({ ok: value ?? null, ch: [] });
    } catch (e) {
      return JSON.stringify({ err: String(e), ch: [] });
    }
  }
}
