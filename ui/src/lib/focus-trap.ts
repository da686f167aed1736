// The keyboard inside a modal while it is open: the modal takes the focus, the rest of the window
// is inert (neither focusable nor read out), Tab and Shift+Tab go round the modal's own controls,
// Escape calls `onescape` when the modal has one, and when the modal goes the focus returns to
// where it was. Every modal of the pages uses this one action.

export type TrapOptions = { onescape?: () => void };

const controls =
  'a[href], button:not([disabled]), input:not([disabled]):not([type=hidden]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

function reachable(node: HTMLElement): HTMLElement[] {
  return [...node.querySelectorAll<HTMLElement>(controls)].filter(
    (e) => !e.closest('[hidden], [inert]') && (typeof e.checkVisibility !== 'function' || e.checkVisibility())
  );
}

// Everything beside the modal and beside each of its containers, up to the body.
function surroundings(node: HTMLElement): HTMLElement[] {
  const out: HTMLElement[] = [];
  for (let el: HTMLElement = node; el.parentElement && el !== document.body; el = el.parentElement) {
    for (const sibling of el.parentElement.children)
      if (sibling !== el && sibling instanceof HTMLElement && !sibling.hasAttribute('inert')) out.push(sibling);
  }
  return out;
}

export function trapFocus(node: HTMLElement, options: TrapOptions = {}) {
  let current = options;
  const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
  const quieted = surroundings(node);
  for (const el of quieted) el.setAttribute('inert', '');
  if (!node.hasAttribute('tabindex')) node.tabIndex = -1;
  // The modal itself first, so a screen reader starts with its name and its text.
  node.focus();

  function keydown(e: KeyboardEvent) {
    if (e.key === 'Escape') {
      if (current.onescape) {
        e.preventDefault();
        current.onescape();
      }
      return;
    }
    if (e.key !== 'Tab') return;
    const list = reachable(node);
    const active = document.activeElement;
    const first = list[0] ?? node;
    const last = list[list.length - 1] ?? node;
    const outside = !node.contains(active);
    if (e.shiftKey && (outside || active === first || active === node)) {
      e.preventDefault();
      last.focus();
    } else if (!e.shiftKey && (outside || active === last)) {
      e.preventDefault();
      first.focus();
    }
  }

  document.addEventListener('keydown', keydown, true);
  return {
    update(next: TrapOptions = {}) {
      current = next;
    },
    destroy() {
      document.removeEventListener('keydown', keydown, true);
      for (const el of quieted) el.removeAttribute('inert');
      if (before && before.isConnected && before !== document.body) before.focus();
    }
  };
}
