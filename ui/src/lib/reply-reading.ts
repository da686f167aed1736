// The core's replies as values. A large one (the open proposals of a pond at a real size are
// tens of megabytes) is read a part at a time, a task each, so that reading it never holds the
// page for a second. (A worker would not help: handing the text to it, or a value back, costs
// the page more than reading the text itself; nor would scanning the text character by
// character, which costs more than reading it.)
//
// The core writes {"ok":<value>,"ch":[…]}. A list of objects is cut after a "}," that comes
// before a "{" about every `partLength` characters, and each part is read as a list of its own.
// A cut inside a string or inside an item leaves the part before it unreadable (an open string
// or bracket), so such a part simply runs on to the next cut: a part that reads is whole items.
const largeReply = 1 << 20;
const partLength = 1 << 19;
// How long one task reads before the page gets its turn.
const taskBudget = 30;

export function readReply(text: string): unknown | Promise<unknown> {
  const list = text.length >= largeReply ? listSpan(text) : null;
  return list ? readInParts(text, list) : JSON.parse(text);
}

type ListSpan = { from: number; to: number; channels: unknown };

// Where the items of a reply's list lie (between its brackets), with the reply's channel
// counts; none when the reply is not of that shape (it is then read whole, and fails as it
// would).
function listSpan(text: string): ListSpan | null {
  const head = '{"ok":[';
  if (!text.startsWith(head)) return null;
  const tail = text.lastIndexOf(',"ch":');
  if (tail <= head.length || text.charCodeAt(tail - 1) !== 93) return null;
  let channels: { ch?: unknown };
  try {
    channels = JSON.parse(`{${text.slice(tail + 1)}`);
  } catch {
    return null;
  }
  return { from: head.length, to: tail - 1, channels: channels.ch };
}

const nextTask = () => new Promise<void>((done) => setTimeout(done, 0));

async function readInParts(text: string, { from, to, channels }: ListSpan) {
  const list: unknown[] = [];
  let began = performance.now();
  let at = from;
  let cut = from;
  while (at < to) {
    cut = Math.min(to, cut + partLength);
    if (cut < to) {
      const next = text.indexOf('},{', cut);
      cut = next < 0 || next >= to ? to : next + 1;
    }
    let part: unknown[];
    try {
      part = JSON.parse(`[${text.slice(at, cut)}]`);
    } catch (failure) {
      if (cut === to) throw failure;
      continue;
    }
    for (const item of part) list.push(item);
    at = cut + 1;
    if (performance.now() - began > taskBudget) {
      await nextTask();
      began = performance.now();
    }
  }
  return { ok: list, ch: channels };
}
