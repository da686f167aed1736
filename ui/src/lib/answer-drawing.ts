// A written answer on screen while it streams in, at a cost that follows what arrived rather than
// how long the answer has grown. Its pieces change the page's state once a frame at most
// (`FramedText`); of its Markdown, the blocks that ended stay as drawn, and only the blocks still
// being written are drawn again (a list item by item) (`AnswerDrawing`). A long run of ended
// blocks (an answer that came faster than it could be drawn) is drawn over a few frames, a few
// milliseconds' worth at a time, the part not drawn yet showing meanwhile as its plain text. What
// shows in the end is the markup `renderMarkdown` makes of the text.
import type { Token, Tokens } from 'marked';
import { cleanNodes, markdown } from './markdown';
import { outsideName } from './names';
import { pieceEnd } from './text-pieces';

// An answer's pieces, gathered as they come and handed to `show` whole at most once a frame, the
// last time after `finish` (when the answer ends, with the answer's whole text when given).
export class FramedText {
  #text = '';
  #frame = 0;
  #show: (text: string) => void;

  constructor(show: (text: string) => void) {
    this.#show = show;
  }

  append(piece: string) {
    this.#text += piece;
    this.#request();
  }

  // The text as it will show.
  finish(text?: string): string {
    if (text !== undefined && text !== this.#text) {
      this.#text = text;
      this.#request();
    }
    return this.#text;
  }

  #request() {
    if (this.#frame === 0)
      this.#frame = requestAnimationFrame(() => {
        this.#frame = 0;
        this.#show(this.#text);
      });
  }
}

// The milliseconds of drawing in one step; what is left waits for the next frame.
const stepMs = 12;
// Blocks still being written that are longer than this are drawn again less often, the longer the
// less often (at 64 KiB about once a second), so that the page keeps time for the person using it.
const largeBlock = 4096;
const charsPerMs = 64;

const blankLine = /^[ \t]*$/;
const listMarker = /^([-*+]|\d{1,9}[.)])([ \t]|$)/;
const fenceOpen = /^ {0,3}(`{3,}(?=[^`]*$)|~{3,})/;
const namedLink = /^ {0,3}\[[^\]]+\]:/;
// Raw markup that runs over blank lines, with the mark that ends it.
const rawRuns: [RegExp, RegExp][] = [
  [/^ {0,3}<(script|pre|style|textarea)([\s>]|$)/i, /<\/(script|pre|style|textarea)>/i],
  [/^ {0,3}<!--/, /-->/],
  [/^ {0,3}<\?/, /\?>/],
  [/^ {0,3}<!\[CDATA\[/, /\]\]>/],
  [/^ {0,3}<![A-Za-z]/, />/]
];

// Where blocks begin in a text as it grows: at every whole line that follows a blank line and
// starts at its first column with no blank (so no indented code or list item runs on into it),
// and not with a list's marker after a list (which it would continue), outside code fences and
// raw markup that runs over blank lines.
// Everything before such a place has ended. `named` tells whether a link is defined by name
// (which can change a block above it). Each whole line is read once.
class BlockStarts {
  #read = ''; // the whole lines read, from the start of the text
  #starts: number[] = [];
  #named = false;
  #fence: string | null = null; // the fence's marks, while inside one
  #runEnd: RegExp | null = null;
  #afterBlank = false;
  #listed = false; // a list began since the last place

  // The places after `from`, in `text`.
  read(text: string, from: number): { starts: number[]; named: boolean } {
    if (!text.startsWith(this.#read)) {
      this.#read = '';
      this.#starts = [];
      this.#named = false;
      this.#fence = null;
      this.#runEnd = null;
      this.#afterBlank = false;
      this.#listed = false;
    }
    let at = this.#read.length;
    for (let end = text.indexOf('\n', at); end >= 0; at = end + 1, end = text.indexOf('\n', at)) this.#line(text.slice(at, end), at);
    this.#read = text.slice(0, at);
    // The last line may still grow: it begins no block yet, but may already define a link.
    const named = this.#named || (this.#fence === null && this.#runEnd === null && definesLink(text.slice(at)));
    while (this.#starts.length > 0 && this.#starts[0] <= from) this.#starts.shift();
    return { starts: this.#starts, named };
  }

  #line(line: string, at: number) {
    if (this.#fence !== null) {
      const close = line.match(/^ {0,3}(`+|~+)[ \t]*$/);
      if (close && close[1][0] === this.#fence[0] && close[1].length >= this.#fence.length) this.#fence = null;
      return;
    }
    if (this.#runEnd !== null) {
      if (this.#runEnd.test(line)) this.#runEnd = null;
      return;
    }
    if (blankLine.test(line)) {
      this.#afterBlank = true;
      return;
    }
    const first = line[0] !== ' ' && line[0] !== '\t';
    const item = first && listMarker.test(line);
    if (this.#afterBlank && first && !(item && this.#listed)) {
      this.#starts.push(at);
      this.#listed = false;
    }
    this.#listed ||= item;
    this.#afterBlank = false;
    if (!this.#named) this.#named = definesLink(line);
    const opened = line.match(fenceOpen);
    if (opened) {
      this.#fence = opened[1];
      return;
    }
    for (const [begin, close] of rawRuns) {
      const m = line.match(begin);
      if (m) {
        if (!close.test(line.slice(m[0].length))) this.#runEnd = close;
        return;
      }
    }
  }
}

const definesLink = (line: string) =>
  namedLink.test(line) && Object.keys(markdown.lexer(line).links).length > 0;

type ListDrawing = {
  ordered: boolean;
  start: number | '';
  loose: boolean;
  container: Element; // the list's element, whose items are drawn one by one
  ended: string[]; // the Markdown of the items drawn for good, in order
};

type Open = {
  source: string; // the Markdown as drawn whole; empty while part of it waits
  nodes: ChildNode[]; // the root's last nodes, which show it
  list: ListDrawing | null;
};

const markdownNodes = (text: string) => cleanNodes(markdown.parse(text) as string);
const tokenNodes = (tokens: Token[]) => cleanNodes(markdown.parser(tokens));
const withoutLineEnds = (text: string) => text.replace(/\n+$/, '');

// A paragraph of text not drawn yet, as it is written. Laid out only once it comes into view: a
// long answer that came at once is many of them, most out of sight.
function plainParagraph(): HTMLElement {
  const p = document.createElement('p');
  p.style.whiteSpace = 'pre-wrap';
  p.style.contentVisibility = 'auto';
  p.style.containIntrinsicSize = 'auto 4lh';
  return p;
}

// A block's plain text, in pieces of a few lines each: each is laid out only once in view, so a
// long paragraph that came at once costs the page a screenful of it, not all of it.
type Piece = { from: number; to: number; goesOn: boolean };

function plainPieces(text: string, from: number, to: number): Piece[] {
  const pieces: Piece[] = [];
  for (let at = from; at < to; ) {
    const end = pieceEnd(text, at, to);
    pieces.push({ from: at, to: end, goesOn: at > from });
    at = end;
  }
  return pieces;
}

// The one list that Markdown's blocks are, or none.
function onlyList(tokens: Token[]): Tokens.List | null {
  const blocks = tokens.filter((t) => t.type !== 'space');
  return blocks.length === 1 && blocks[0].type === 'list' ? (blocks[0] as Tokens.List) : null;
}

export class AnswerDrawing {
  #root: HTMLElement;
  #drawn = ''; // the Markdown of the ended blocks on screen, from the start of the text
  #open: Open | null = null; // the blocks after them, which may still change
  #openDrawn = 0; // the characters of the text after the ended blocks that those show
  #openAt = -Infinity; // when they were last drawn
  #openCost = 0; // and the characters read anew to draw them
  // The text after those, not drawn yet, as it is: a paragraph a block, so that drawing the first
  // ones leaves the others as they were laid out.
  #plain: { from: number; to: number; node: HTMLElement }[] = [];
  #shown: string | null = null; // the text that shows whole
  #clock: () => number;
  #starts = new BlockStarts();

  constructor(root: HTMLElement, clock = () => performance.now()) {
    this.#root = root;
    this.#clock = clock;
  }

  // Brings the screen toward `text`: true once it shows whole, false when the rest waits for a
  // later frame.
  draw(answer: string): boolean {
    const now = this.#clock();
    // As marked reads it.
    const text = answer.includes('\r') ? answer.replace(/\r\n?/g, '\n') : answer;
    if (text === this.#shown) return true;
    if (
      this.#openCost > largeBlock &&
      now - this.#openAt < (this.#openCost - largeBlock) / charsPerMs &&
      text.startsWith(this.#drawn)
    ) {
      // The rest shows as it is meanwhile; of a list, from its item still being written on.
      const list = this.#open?.list;
      if (list) {
        this.#dropOpenItem(list);
        this.#openDrawn = list.ended.reduce((n, raw) => n + raw.length, 0);
      }
      this.#showPlain(text, Math.min(text.length, this.#drawn.length + this.#openDrawn), []);
      return false;
    }
    if (!text.startsWith(this.#drawn)) this.#clear();
    const { starts, named } = this.#starts.read(text, this.#drawn.length);
    if (named) {
      this.#clear();
      this.#root.append(markdownNodes(text));
      this.#shown = text;
      return true;
    }
    // Ended blocks, a step's worth.
    const until = now + stepMs;
    for (const start of starts) {
      const ended = text.slice(this.#drawn.length, start);
      if (!this.#takeOpen(ended)) {
        this.#removeOpen();
        this.#insert(markdownNodes(ended));
      }
      this.#drawn = text.slice(0, start);
      if (start !== starts[starts.length - 1] && this.#clock() > until) {
        this.#showPlain(text, start, starts);
        return false;
      }
    }
    const rest = text.slice(this.#drawn.length);
    if (blankLine.test(rest)) {
      this.#removeOpen();
    } else if (this.#open?.source !== rest) {
      const large = rest.length > largeBlock && this.#openCost <= largeBlock && !listMarker.test(rest);
      this.#openAt = now;
      this.#openCost = rest.length;
      // A block that grew large shows as it is first, and is drawn in a later frame.
      if (large) {
        this.#showPlain(text, this.#drawn.length + this.#openDrawn, []);
        return false;
      }
      const drawn = this.#drawOpen(rest, until);
      this.#openDrawn = drawn;
      if (drawn < rest.length) {
        this.#showPlain(text, this.#drawn.length + drawn, []);
        return false;
      }
    }
    this.#showPlain(text, text.length, []);
    this.#shown = text;
    return true;
  }

  // Shows the text from `from` on as it is, at the end, a paragraph from each block's start on.
  #showPlain(text: string, from: number, starts: number[]) {
    const parts: Piece[] = [];
    let at = from;
    for (const start of starts) if (start > at) parts.push(...plainPieces(text, at, (at = start)));
    if (at < text.length) parts.push(...plainPieces(text, at, text.length));
    // Those that show the same text stay; the first ones go as they are drawn, and the last
    // grows as the text does.
    for (const p of this.#plain) if (p.from < from) p.node.remove();
    const kept = this.#plain.filter((p) => p.from >= from);
    let same = 0;
    while (same < kept.length && same < parts.length && kept[same].from === parts[same].from) same++;
    for (const p of kept.slice(same)) p.node.remove();
    this.#plain = parts.map(({ from, to, goesOn }, i) => {
      const was = kept[i];
      if (i < same && was.to === to) return was;
      const node = i < same ? was.node : plainParagraph();
      node.textContent = outsideName(text.slice(from, to).replace(/\n+$/, ''));
      // The pieces of one block read as one paragraph.
      node.style.marginTop = goesOn ? '0' : '';
      if (!node.parentNode) this.#root.append(node);
      return { from, to, node };
    });
    this.#plain.forEach((p, i) => (p.node.style.marginBottom = parts[i + 1]?.goesOn ? '0' : ''));
  }

  // Whether the open blocks' nodes show these ended ones (a list brought up to date); they then
  // stay as they are.
  #takeOpen(ended: string): boolean {
    const open = this.#open;
    if (!open) return false;
    const list = open.list ? onlyList(markdown.lexer(ended)) : null;
    if (list) this.#drawList(list, Infinity);
    else if (withoutLineEnds(open.source) !== withoutLineEnds(ended)) return false;
    this.#open = null;
    this.#openDrawn = 0;
    return true;
  }

  // Draws the blocks still being written; answers how much of them it drew (of a long list, the
  // items it drew until `until`).
  #drawOpen(rest: string, until: number): number {
    // Read once (a long block's reading is most of its drawing): what is no list is drawn from it.
    const tokens = markdown.lexer(rest);
    const list = onlyList(tokens);
    if (list) {
      const drawn = this.#drawList(list, until);
      if (drawn === list.raw.length) (this.#open as Open).source = rest;
      return drawn === list.raw.length ? rest.length : drawn;
    }
    this.#removeOpen();
    const nodes = tokenNodes(tokens);
    this.#open = { source: rest, nodes: [...nodes.childNodes], list: null };
    this.#insert(nodes);
    return rest.length;
  }

  // Nodes go before the plain text, which stays at the end.
  #insert(nodes: Node) {
    const plain = this.#plain[0]?.node;
    if (plain?.parentNode === this.#root) plain.before(nodes);
    else this.#root.append(nodes);
  }

  // A list: its ended items are drawn once, in order, and only its last item again; answers the
  // characters of the items drawn (those of the whole list unless `until` came first). A list
  // that turned loose (its items now paragraphs) or changed its kind or first number is drawn
  // afresh.
  #drawList(list: Tokens.List, until: number): number {
    let drawing = this.#open?.list;
    const same =
      drawing &&
      drawing.ordered === list.ordered &&
      drawing.start === list.start &&
      drawing.loose === list.loose &&
      drawing.ended.length < list.items.length &&
      drawing.ended.every((raw, i) => raw === list.items[i].raw);
    if (!same || !drawing) {
      this.#removeOpen();
      const nodes = tokenNodes([{ ...list, items: [] } as Tokens.List]);
      const container = nodes.firstElementChild as Element;
      drawing = { ordered: list.ordered, start: list.start, loose: list.loose, container, ended: [] };
      this.#open = { source: '', nodes: [...nodes.childNodes], list: drawing };
      this.#insert(nodes);
    }
    const open = this.#open as Open;
    const { container, ended } = drawing;
    // The item drawn last may have grown since: it is drawn again below.
    this.#dropOpenItem(drawing);
    let drawn = ended.reduce((n, raw) => n + raw.length, 0);
    for (let i = ended.length; i < list.items.length; i++) {
      const item = list.items[i];
      // The item as the list alone would show it: its element and the line end after it.
      const alone = tokenNodes([{ ...list, items: [item] } as Tokens.List]).firstElementChild;
      const li = alone?.firstElementChild;
      if (li) container.append(li, ...(li.nextSibling ? [li.nextSibling] : []));
      drawn += item.raw.length;
      if (i < list.items.length - 1) ended.push(item.raw);
      if (i < list.items.length - 1 && this.#clock() > until) {
        open.source = '';
        return drawn;
      }
    }
    open.source = list.raw;
    return list.raw.length;
  }

  // Takes away the item of a list drawn after its ended ones (with the line end after it).
  #dropOpenItem({ container, ended }: ListDrawing) {
    while (container.children.length > ended.length) {
      const item = container.lastElementChild as Element;
      while (item.nextSibling) item.nextSibling.remove();
      item.remove();
    }
    if (this.#open) this.#open.source = '';
  }

  #removeOpen() {
    for (const node of this.#open?.nodes ?? []) node.remove();
    this.#open = null;
    this.#openDrawn = 0;
  }

  #clear() {
    this.#root.replaceChildren();
    this.#drawn = '';
    this.#open = null;
    this.#plain = [];
    this.#openDrawn = 0;
    this.#openCost = 0;
    this.#shown = null;
  }
}

// The element shows the answer's Markdown as it grows; `drawn` runs after each step drawn (the
// chat keeps its newest words in view with it).
export function answerMarkdown(node: HTMLElement, params: { text: string; drawn?: () => void }) {
  const drawing = new AnswerDrawing(node);
  let wanted = params;
  let frame = 0;
  const step = () => {
    frame = 0;
    if (!drawing.draw(wanted.text)) frame = requestAnimationFrame(step);
    wanted.drawn?.();
  };
  step();
  return {
    update(next: { text: string; drawn?: () => void }) {
      wanted = next;
      if (frame === 0) step();
    },
    destroy() {
      if (frame !== 0) cancelAnimationFrame(frame);
    }
  };
}
