// Markdown from documents, the service or the language model becomes HTML only through here:
// converted by marked, then cleaned by DOMPurify so no script, picture, frame, form or style
// survives, and every link opens outside the window.
import DOMPurify from 'dompurify';
import { marked } from 'marked';

let hooked = false;

export function renderMarkdown(text: string): string {
  if (!hooked) {
    DOMPurify.addHook('afterSanitizeAttributes', (node) => {
      if (node.tagName === 'A') {
        node.setAttribute('target', '_blank');
        node.setAttribute('rel', 'noopener noreferrer');
      }
    });
    hooked = true;
  }
  const html = marked.parse(text, { async: false, gfm: true, breaks: true }) as string;
  return DOMPurify.sanitize(html, {
    FORBID_TAGS: ['img', 'picture', 'source', 'video', 'audio', 'iframe', 'object', 'embed', 'form', 'link', 'style'],
    FORBID_ATTR: ['style', 'srcset', 'background', 'poster']
  }) as string;
}
