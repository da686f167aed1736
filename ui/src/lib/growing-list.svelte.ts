// A long list drawn a screenful at once and the rest a slice per task, so that a list of a
// thousand entries never costs one long task. The count drawn only grows: a new list (a longer
// reply while a pass reads) keeps what is drawn and goes on from there; an empty list (one put
// out of sight) starts again from a screenful.
export function growingList<T>(list: () => T[], first = 40, slice = 100) {
  let shown = $state(first);
  const items = $derived(list().slice(0, shown));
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
    }
  };
}
