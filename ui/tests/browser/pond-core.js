// @ts-nocheck -- plain browser script, injected before the page
// A scripted core for the pond screens: ponds that fill, search, a generated graph, questions
// answered piece by piece on their channel, locks, and proposals. window.__ponds (set just
// before) holds the snapshot; window.__fake records what was sent and what the policy refused.
(() => {
  const state = window.__ponds;
  const sent = [];
  const violations = [];
  let nextListen = 1;
  document.addEventListener('securitypolicyviolation', (e) => violations.push(`${e.violatedDirective} ${e.blockedURI}`));
  const bridge = () => window.__narvBridge;
  const publish = (name, payload) => setTimeout(() => bridge().event(name, payload), 0);
  const pondsNow = () => JSON.parse(JSON.stringify(state.snapshot.ponds));
  const change = (id, over) => {
    state.snapshot.ponds = state.snapshot.ponds.map((p) => (p.id === id ? { ...p, ...over } : p));
    publish('ponds', pondsNow());
  };
  // A question's answer goes out as the scenario lets it: the first piece, then the rest.
  let release = null;
  const held = () => new Promise((r) => (release = r));
  const letGo = () => {
    const go = release;
    release = null;
    go?.();
    return go !== null;
  };

  // A graph of a given size: the kinds in turn, weights falling, edges between near neighbours.
  const kinds = [
    ['Person', '#ffadd0'],
    ['Organization', '#a7e6fb'],
    ['Place', '#a6e66f'],
    ['Date', '#ffe27a'],
    ['Amount', '#9fd36b'],
    ['Topic', '#6cd2f5']
  ];
  const names = ['Alice Martin', 'Salim Haddad', 'Acme Holdings', 'Lisbon', 'Berta Kowalski', 'Northwind', 'Dmitri Ivanov', 'Porto', 'Q3 budget', 'Heron project'];
  function graph(entities, edges, documents) {
    const nodes = [];
    for (let i = 1; i <= entities; i++) {
      const [type, color] = kinds[i % kinds.length];
      const label = i <= names.length ? names[i - 1] : `${type} ${i}`;
      nodes.push({ id: `e${i}`, label, kind: 'entity', ref: i, type, weight: Math.max(1, Math.round(30 / i)), color });
    }
    const links = [];
    let seed = 7;
    const next = () => (seed = (seed * 48271) % 2147483647);
    const seen = new Set();
    while (entities > 1 && links.length < edges) {
      const a = 1 + (next() % entities);
      const b = 1 + (next() % entities);
      if (a === b || seen.has(`${Math.min(a, b)}-${Math.max(a, b)}`)) continue;
      seen.add(`${Math.min(a, b)}-${Math.max(a, b)}`);
      const stated = links.length % 7 === 0;
      links.push({
        source: `e${stated ? a : Math.min(a, b)}`,
        target: `e${stated ? b : Math.max(a, b)}`,
        weight: 1 + (next() % 6),
        label: stated ? 'works for' : null,
        stated: stated ? 1 : 0,
        kind: 'entity'
      });
    }
    if (documents && entities > 0) {
      for (let d = 1; d <= 4; d++) {
        nodes.push({ id: `d${d}`, label: state.documents[d - 1].title, kind: 'document', ref: d, type: 'Document', weight: 1, color: '#ffe27a' });
        for (let k = 0; k < 5; k++) links.push({ source: `d${d}`, target: `e${d + k * 3}`, weight: 1, label: null, stated: 0, kind: 'document' });
      }
    }
    return { nodes, edges: links, emptyText: entities === 0 ? "No graph yet: it grows as the narv reads the pond's documents." : null };
  }

  const withoutDocuments = (g, documents) =>
    documents ? g : { ...g, nodes: g.nodes.filter((n) => n.kind !== 'document'), edges: g.edges.filter((e) => e.kind !== 'document') };

  const answers = {
    app_state: () => state.snapshot,
    pond_documents: () => state.documents,
    pond_search: ({ query }) => (query.trim().toLowerCase() === 'nothing' ? [] : state.hits),
    ponds_search_all: () => state.allHits,
    pond_ontology: () => state.ontology,
    pond_graph: ({ documents }) => {
      const g = state.bigGraph ? withoutDocuments(window.bigGraphPayload(state.bigGraph), documents) : graph(state.graphSize[0], state.graphSize[1], documents);
      window.__graphSentAt = performance.now();
      return g;
    },
    pond_entities: ({ query }) => state.entities.filter((e) => e.name.toLowerCase().includes(query.trim().toLowerCase())),
    pond_entity: ({ entity }) => ({
      entity: state.entities.find((e) => e.id === entity) ?? { id: entity, type: 'Person', name: names[entity - 1] ?? `Entity ${entity}`, aliases: [], mentionCount: 3 },
      mentions: state.mentions,
      neighbours: state.neighbours
    }),
    pond_timeline: () => state.timeline,
    pond_proposals: () => state.proposals,
    pond_accept: ({ proposal }) => {
      state.proposals = state.proposals.filter((p) => p.id !== proposal);
    },
    pond_reject: ({ proposal }) => {
      state.proposals = state.proposals.filter((p) => p.id !== proposal);
    },
    pond_set_passphrase: ({ id, passphrase }) => change(id, { locked: passphrase !== null }),
    pond_close: ({ id }) => change(id, { closed: true }),
    pond_unlock: ({ id, passphrase }) => {
      if (passphrase !== state.passphrase) throw "That's not the passphrase";
      change(id, { closed: false });
    },
    pond_sync: () => null,
    // The desktop refuses when the scenario says so, with its sentence.
    open_path: () => {
      if (state.openFails) throw state.openFails;
    },
    reveal: () => {
      if (state.revealFails) throw state.revealFails;
    }
  };

  async function ask(args) {
    const channel = args.onEvent.__narvChannel;
    const sources = state.sources;
    const found = { kind: 'found', turn: { question: args.question, answer: '', sources, facts: state.facts } };
    const pieces = state.answerPieces;
    bridge().channel(channel, 0, found);
    for (let i = 0; i < pieces.length; i++) {
      if (i < 2) await held();
      bridge().channel(channel, i + 1, { kind: 'delta', text: pieces[i] });
    }
    const turn = { question: args.question, answer: pieces.join(''), sources, facts: state.facts, error: null };
    return JSON.stringify({ ok: turn, ch: [[channel, pieces.length + 1]] });
  }

  // A graph at a real size is made and written out once, when the page starts: making it is the
  // scripted core's work, which the program's core does away from the page.
  const bigGraphReplies = state.bigGraph
    ? Object.fromEntries([true, false].map((documents) => [documents, JSON.stringify({ ok: withoutDocuments(window.bigGraphPayload(state.bigGraph), documents), ch: [] })]))
    : null;

  // letGo: true when a held answer was let go (poll it until it is).
  window.__fake = { sent, violations, publish, state, letGo };
  window.webkit = {
    messageHandlers: {
      core: {
        postMessage: async (message) => {
          const { cmd, args } = JSON.parse(message);
          sent.push({ cmd, args });
          if (cmd === 'plugin:event|listen') return JSON.stringify({ ok: nextListen++, ch: [] });
          if (cmd === 'pond_ask') return ask(args);
          if (cmd === 'pond_graph' && bigGraphReplies) {
            window.__graphSentAt = performance.now();
            return bigGraphReplies[Boolean(args.documents)];
          }
          const answer = answers[cmd];
          try {
            const value = answer ? await answer(args) : null;
            return JSON.stringify({ ok: value === undefined ? null : value, ch: [] });
          } catch (e) {
            return JSON.stringify({ err: String(e), ch: [] });
          }
        }
      }
    }
  };
})();
