// A long list drawn a screenful at once and the rest a slice per task, so that a list of a
// thousand entries never costs one long task. The count drawn only grows: a new list (a longer
// reply while a pass reads) keeps what is drawn and goes on from there; an empty list (one put
// out of sight) starts again from a screenful.
export function growingList<T>(list: () => T[], first = 40, slice = 100) {
  let shown = $state(first);
  const items = $derived(list().slice(0, shown));
  // The drawn items in blocks of a slice each, for a list that lets the page leave a block out of
  // sight unlaid: a layout then goes over the blocks, not every row (1,200 rows took the window's
  // page a tenth of a second and more a layout, for every slice and every row added).
  const blocks = $derived.by(() => {
    const out: T[][] = [];
    for (let at = 0; at < items.length; at += slice) out.push(items.slice(at, at + slice));
    return out;
  });
  $effect(() => {
    const length = list().length;
    if (length === 0) shown = first;
    if (shown >= length) return;
    // A task of its own, so that the page may draw between two slices.
    const timer = setTimeout(() => (shown += slice), 0);
    return () => clearTimeout(timer);
  });
  return {
    get items() {
      return items;
    },
    get blocks() {
      return blocks;
    }
  };
}
