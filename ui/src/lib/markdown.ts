// Markdown from documents, the service or the language model becomes HTML only through here:
// converted by marked, then cleaned by DOMPurify down to the markup marked writes for text
// (paragraphs, headings, emphasis, lists, quotes, code, tables, line breaks, links, raised
// citations). An answer can be steered by whatever document it read, so nothing in it may reach
// past its own bubble: no class, id or style (the pages' own utility classes would lay it over the
// window), no data attributes, no SVG or MathML, no picture, frame, form or control; a link keeps
// its address only when the window hands it to the desktop (web, mail and phone), and opens
// outside the window; a table can be scrolled to by keyboard.
import DOMPurify from 'dompurify';
import { Marked } from 'marked';
import { outsideName } from './names';

// marked tries its rules at every block and every piece of a paragraph, each on all the text that
// follows. This page's engine runs two of those expressions, the underlined heading and the bare
// web address, over all of that text even where its first characters rule them out, so a long
// paragraph cost the square of its length (a 64 KB one, seconds). Each first asks cheaply whether
// its rule could match here and hands the text to marked's own rule when it could: the markup
// stays marked's.
// An underline ends an underlined heading before the first blank line of what follows.
const blankLine = /\n[ \t]*\n/;
const underline = /\n {0,3}(?:=+|-+)[ \t]*(?:\n|$)/;
// A bare address begins with its scheme, "www." or a mail address's name and "@".
const addressStart = /^(?:mailto:|xmpp:|(?:[hH][tT][tT][pP][sS]?|[fF][tT][pP]):\/\/|www\.|[A-Za-z0-9._+-]+@)/;

export const markdown = new Marked(
  { async: false, gfm: true, breaks: true },
  {
    tokenizer: {
      lheading(src) {
        const end = src.search(blankLine);
        return underline.test(end < 0 ? src : src.slice(0, end + 1)) ? false : undefined;
      },
      url(src) {
        return addressStart.test(src) ? false : undefined;
      }
    }
  }
);

const tags = [
  'p', 'br', 'hr', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'strong', 'em', 'del', 's', 'code', 'pre', 'blockquote',
  'ul', 'ol', 'li', 'table', 'thead', 'tbody', 'tr', 'th', 'td', 'a', 'sup', 'sub'
];
// `align` (a table column's) and `start` (a numbered list's first number) are plain words and
// numbers; `href` is the only address.
const attributes = ['href', 'title', 'align', 'start'];
const linkAddress = /^(?:https?|mailto|tel):/i;

const settings = {
  ALLOWED_TAGS: tags,
  ALLOWED_ATTR: attributes,
  ADD_URI_SAFE_ATTR: ['align', 'start'],
  ALLOWED_URI_REGEXP: linkAddress,
  ALLOW_DATA_ATTR: false,
  ALLOW_ARIA_ATTR: false
};

let hooked = false;

function hook() {
  if (hooked) return;
  DOMPurify.addHook('afterSanitizeAttributes', (node) => {
    if (node.tagName === 'A') {
      node.setAttribute('target', '_blank');
      node.setAttribute('rel', 'noopener noreferrer');
    }
    // A table wider than its bubble scrolls within it, by keyboard too.
    if (node.tagName === 'TABLE') node.setAttribute('tabindex', '0');
    const title = node.getAttribute?.('title');
    if (title) node.setAttribute('title', outsideName(title));
  });
  // The text as the reader sees it, entities decoded: a direction control written "&#x202E;"
  // shows as a mark, as in names.
  DOMPurify.addHook('afterSanitizeElements', (node) => {
    if (node.nodeType === Node.TEXT_NODE) (node as Text).data = outsideName((node as Text).data);
  });
  hooked = true;
}

export function renderMarkdown(text: string): string {
  hook();
  return DOMPurify.sanitize(markdown.parse(text) as string, settings) as string;
}

// Markup that marked wrote, cleaned as above, as nodes of this document ready to be inserted.
export function cleanNodes(html: string): DocumentFragment {
  hook();
  return DOMPurify.sanitize(html, { ...settings, RETURN_DOM_FRAGMENT: true }) as DocumentFragment;
}
