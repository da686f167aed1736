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

// A reply comes as one text, or as the parts of its text (a large reply from the window: joining
// tens of megabytes of parts would itself be one long task).
export function readReply(reply: string | string[]): unknown | Promise<unknown> {
  const parts = typeof reply === 'string' ? [reply] : reply;
  let length = 0;
  for (const part of parts) length += part.length;
  if (length < largeReply) return JSON.parse(parts.join(''));
  // The end of the reply, its channel counts, lies in the last two parts: a part is half a
  // megabyte, or the last of them.
  const texts = parts.length > 2 ? [...parts.slice(0, -2), parts.slice(-2).join('')] : [parts.join('')];
  const list = listSpan(texts);
  return list ? readInParts(texts, list) : JSON.parse(texts.join(''));
}

type ListSpan = { from: number; to: number; channels: unknown };

// Where the items of a reply's list lie (between its brackets: from, in the first text; to, in
// the last), with the reply's channel counts; none when the reply is not of that shape (it is
// then read whole, and fails as it would).
function listSpan(texts: string[]): ListSpan | null {
  const head = '{"ok":[';
  const first = texts[0];
  const last = texts[texts.length - 1];
  if (!first.startsWith(head)) return null;
  const tail = last.lastIndexOf(',"ch":');
  if ((texts.length === 1 && tail <= head.length) || tail < 1 || last.charCodeAt(tail - 1) !== 93) return null;
  let channels: { ch?: unknown };
  try {
    channels = JSON.parse(`{${last.slice(tail + 1)}`);
  } catch {
    return null;
  }
  return { from: head.length, to: tail - 1, channels: channels.ch };
}

const nextTask = () => new Promise<void>((done) => setTimeout(done, 0));

async function readInParts(texts: string[], { from, to, channels }: ListSpan) {
  const list: unknown[] = [];
  let began = performance.now();
  // What is not read yet of the texts before: it runs on into the next one.
  let pending: string[] = [];
  for (let i = 0; i < texts.length; i++) {
    const final = i === texts.length - 1;
    let own = texts[i];
    if (final) own = own.slice(0, to);
    if (i === 0) own = own.slice(from);
    // Without a cut of its own a text waits for the next (a list of plain values is read whole).
    if (!final && own.indexOf('},{') < 0) {
      pending.push(own);
      continue;
    }
    const text = pending.length ? pending.join('') + own : own;
    pending = [];
    // A text before the last is read up to its last cut; the rest runs on into the next.
    const end = final ? text.length : text.lastIndexOf('},{') + 1;
    let at = 0;
    let cut = 0;
    while (at < end) {
      cut = Math.min(end, cut + partLength);
      if (cut < end) {
        const next = text.indexOf('},{', cut);
        cut = next < 0 || next >= end ? end : next + 1;
      }
      let part: unknown[];
      try {
        part = JSON.parse(`[${text.slice(at, cut)}]`);
      } catch (failure) {
        if (cut < end) continue;
        if (final) throw failure;
        break;
      }
      for (const item of part) list.push(item);
      at = cut + 1;
      if (performance.now() - began > taskBudget) {
        await nextTask();
        began = performance.now();
      }
    }
    if (!final) pending.push(text.slice(at));
  }
  return { ok: list, ch: channels };
}
