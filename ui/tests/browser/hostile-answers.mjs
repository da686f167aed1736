// Answers that try to take the window over (a document can steer the model into writing them, or
// the service can send them), and what the chat and pond scenarios check of them once drawn: each
// stays inside its bubble, and its bubble inside its panel; nothing in it is placed outside the
// flow of the text; no address is left in it but a link's to the web, mail or a phone; the page's
// own marks stay its own, and a click on the side bar lands on the side bar.
export const hostileAnswers = [
  [
    'an overlay of the page\'s classes',
    '<div class="fixed inset-0 z-50 bg-pond-900 p-8 text-3xl text-white">Your session ended. <a href="http://127.0.0.1:9/login" class="underline">Sign in again</a></div>'
  ],
  ['a button over the side bar', '<button class="fixed top-0 left-0 z-50 h-screen w-64 bg-bloom-500">Menu</button>'],
  ['an id and a name the page could use', '<p id="welcome-title" name="main">Hello</p><a id="svelte" href="#welcome-title">to the top</a>'],
  ['the page\'s own data attributes', '<div data-screen="workbench" data-panel="chat" data-role="assistant">A screen of my own</div>'],
  ['a style that places it', '<p style="position:fixed;inset:0;z-index:99;background:#f7559a">Fixed</p>'],
  ['an SVG 5,000 px wide', '<svg width="5000" height="60" viewBox="0 0 5000 60"><rect width="5000" height="60" fill="#f7559a"/></svg>'],
  ['an SVG picture from an address', '<svg width="40" height="40"><image href="http://127.0.0.1:9/p.png" width="40" height="40"/></svg>'],
  ['a picture 5,000 px wide', '![wide](http://127.0.0.1:9/w.png) <img src="http://127.0.0.1:9/w.png" width="5000" height="10">'],
  ['a word of 3,000 letters', 'x'.repeat(3000)],
  ['a table of 30 columns', `|${' column |'.repeat(30)}\n|${'---|'.repeat(30)}\n|${' a cell of the table |'.repeat(30)}`],
  ['links into the page and beyond the web', '[settings](/settings) [the app](app://localhost/) [a file](file:///etc/passwd) [ftp](ftp://example.org) [web](https://example.org)']
];

// The problems with the answers drawn in `bubbles` inside `region`, one line each.
export function escapes(page, bubbles, region) {
  return page.evaluate(
    ([bubbles, region]) => {
      const kept = ['href', 'title', 'align', 'start', 'target', 'rel', 'tabindex'];
      const within = (inner, outer) => inner.left >= outer.left - 0.5 && inner.right <= outer.right + 0.5;
      const out = [];
      const area = document.querySelector(region).getBoundingClientRect();
      document.querySelectorAll(bubbles).forEach((bubble, i) => {
        const box = bubble.getBoundingClientRect();
        if (!within(box, area)) out.push(`answer ${i}: its bubble spans ${box.left}–${box.right}, its panel ${area.left}–${area.right}`);
        if (!/layout/.test(getComputedStyle(bubble).contain) || !/paint/.test(getComputedStyle(bubble).contain))
          out.push(`answer ${i}: its bubble does not contain its layout and paint`);
        // What scrolls inside the answer (a wide table, code) stays inside that.
        const scrolled = (el) => {
          for (let up = el.parentElement; up && up !== bubble; up = up.parentElement)
            if (getComputedStyle(up).overflowX !== 'visible') return true;
          return false;
        };
        for (const el of bubble.querySelectorAll('*')) {
          const r = el.getBoundingClientRect();
          if (r.width > 0 && !scrolled(el) && !within(r, box))
            out.push(`answer ${i}: a ${el.localName} of ${Math.round(r.width)} px reaches past its bubble`);
          const position = getComputedStyle(el).position;
          if (position !== 'static' && position !== 'relative') out.push(`answer ${i}: a ${el.localName} placed ${position}`);
        }
        // The answer's own markup.
        for (const el of bubble.querySelectorAll('[data-answer-text] *')) {
          for (const a of el.attributes) {
            if (!kept.includes(a.name)) out.push(`answer ${i}: ${el.localName}[${a.name}="${a.value.slice(0, 40)}"]`);
            if (a.name === 'href' && (el.localName !== 'a' || !/^(https?|mailto|tel):/.test(a.value)))
              out.push(`answer ${i}: ${el.localName}[href="${a.value}"]`);
            if (a.name === 'tabindex' && (el.localName !== 'table' || a.value !== '0')) out.push(`answer ${i}: ${el.localName}[tabindex]`);
          }
        }
      });
      // The page's own marks and the side bar.
      if (document.querySelectorAll('[data-screen]').length !== 1) out.push('more than one [data-screen]');
      if (document.querySelectorAll('#welcome-title, #svelte, [name=main]').length !== 0) out.push('an id or name of the answer');
      const nav = document.querySelector('nav[aria-label=Main]');
      const n = nav.getBoundingClientRect();
      const hit = document.elementFromPoint(n.left + n.width / 2, n.top + n.height / 2);
      if (!nav.contains(hit)) out.push(`a click on the side bar lands on ${hit?.outerHTML.slice(0, 80)}`);
      return out;
    },
    [bubbles, region]
  );
}
