// Markdown from documents, the service or the language model becomes HTML only through here:
// converted by marked, then cleaned by DOMPurify down to the markup marked writes for text
// (paragraphs, headings, emphasis, lists, quotes, code, tables, line breaks, links, raised
// citations). An answer can be steered by whatever document it read, so nothing in it may reach
// past its own bubble: no class, id or style (the pages' own utility classes would lay it over the
// window), no data attributes, no SVG or MathML, no picture, frame, form or control; a link keeps
// its address only when the window hands it to the desktop (web, mail and phone), and opens
// outside the window; a table can be scrolled to by keyboard.
import DOMPurify from 'dompurify';
import { marked, type MarkedOptions } from 'marked';

export const markdownOptions: MarkedOptions = { async: false, gfm: true, breaks: true };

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
  });
  hooked = true;
}

export function renderMarkdown(text: string): string {
  hook();
  return DOMPurify.sanitize(marked.parse(text, markdownOptions) as string, settings) as string;
}

// Markup that marked wrote, cleaned as above, as nodes of this document ready to be inserted.
export function cleanNodes(html: string): DocumentFragment {
  hook();
  return DOMPurify.sanitize(html, { ...settings, RETURN_DOM_FRAGMENT: true }) as DocumentFragment;
}
