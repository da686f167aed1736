// @ts-nocheck -- plain browser script, injected before the page (and into the real window)
// The graph of a pond at a real size, as the core sends it with documents shown: the 120 most
// mentioned entities, the 360 most frequent co-mentions and 120 stated relations among them,
// and 1,000 documents, each naming the entities in its passages (the most mentioned ones in
// most documents, the others in a few), about 10 a document. Seeded: the same graph every time.
window.bigGraphPayload = function bigGraphPayload({ entities = 120, documents = 1000, coMentions = 360, stated = 120, perDocument = 10, seed = 11 } = {}) {
  let s = seed;
  const random = () => (s = (s * 48271) % 2147483647) / 2147483647;
  const kinds = [
    ['Person', '#ffadd0'],
    ['Organization', '#a7e6fb'],
    ['Place', '#a6e66f'],
    ['Date', '#ffe27a'],
    ['Amount', '#9fd36b'],
    ['Topic', '#6cd2f5']
  ];
  const nodes = [];
  for (let i = 1; i <= entities; i++) {
    const [type, color] = kinds[i % kinds.length];
    nodes.push({ id: `e${i}`, label: `${type} ${i}`, kind: 'entity', ref: i, type, weight: Math.max(1, Math.round(4000 / i)), color });
  }
  const edges = [];
  const seen = new Set();
  // Pairs lean towards the most mentioned entities, as co-mentions do.
  const pair = (isStated) => {
    for (;;) {
      const a = 1 + Math.floor(random() ** 1.5 * entities);
      const b = 1 + Math.floor(random() ** 1.5 * entities);
      const key = `${Math.min(a, b)}-${Math.max(a, b)}`;
      if (a === b || seen.has(key)) continue;
      seen.add(key);
      edges.push({
        source: `e${isStated ? a : Math.min(a, b)}`,
        target: `e${isStated ? b : Math.max(a, b)}`,
        weight: 1 + Math.floor(random() * 20),
        label: isStated ? 'part of' : null,
        stated: isStated ? 1 : 0,
        kind: 'entity'
      });
      return;
    }
  };
  for (let i = 0; i < stated; i++) pair(true);
  for (let i = 0; i < coMentions; i++) pair(false);
  // Entity i is named in a share of the documents falling with i, scaled so that a document
  // names about `perDocument` of them.
  let total = 0;
  for (let i = 1; i <= entities; i++) total += 1 / i ** 0.7;
  for (let d = 1; d <= documents; d++) {
    nodes.push({ id: `d${d}`, label: `manual page ${d}.html`, kind: 'document', ref: d, type: 'Document', weight: 1, color: '#ffe27a' });
    for (let i = 1; i <= entities; i++)
      if (random() < Math.min(0.9, perDocument / total / i ** 0.7))
        edges.push({ source: `d${d}`, target: `e${i}`, weight: 1 + Math.floor(random() * 6), label: null, stated: 0, kind: 'document' });
  }
  return { nodes, edges, emptyText: null };
};
