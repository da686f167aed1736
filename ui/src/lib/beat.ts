// The page's stepped animations keep one beat: each one's steps fall on the page clock's, so all
// the elements animating in steps change in the same frame. A window drawn without a graphics
// card then draws once a step, not once for each of a thousand running rows, each of which
// started its animation at its own moment.
export function onTheBeat(node: Element): void {
  for (const animation of node.getAnimations?.() ?? []) animation.startTime = 0;
}
