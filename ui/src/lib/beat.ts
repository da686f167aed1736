// The page's stepped animations keep one beat: each one's steps fall on the page clock's, so all
// the elements animating in steps change in the same frame. A window drawn without a graphics
// card then draws once a step, not once for each of a thousand running rows, each of which
// started its animation at its own moment.
//
// The elements given in one task are set on the beat together, once that task's changes are in:
// reading an element's animations has the page work out the document's style first, and a
// batch's event that set many rows running had it do so once for each of their chips.
const waiting = new Set<Element>();

export function onTheBeat(node: Element): void {
  waiting.add(node);
  if (waiting.size === 1) queueMicrotask(setOnTheBeat);
}

function setOnTheBeat(): void {
  const nodes = new Set(waiting);
  waiting.clear();
  if (typeof document.getAnimations !== 'function') return;
  for (const animation of document.getAnimations()) {
    const target = (animation.effect as KeyframeEffect | null)?.target;
    if (target && nodes.has(target)) animation.startTime = 0;
  }
}
