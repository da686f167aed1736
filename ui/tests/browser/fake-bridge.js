// @ts-nocheck -- plain browser script, injected before the page
// Runs in the page before its own scripts: a scripted stand-in for the core behind the page
// bridge. The scenario (window.__scenario, set just before) says what each command answers.
(() => {
  const scenario = window.__scenario;
  const sent = [];
  const violations = [];
  let nextListen = 1;
  document.addEventListener('securitypolicyviolation', (e) =>
    violations.push(`${e.violatedDirective} ${e.blockedURI}`)
  );
  window.__fake = { sent, violations };
  const reply = (value) => JSON.stringify({ ok: value === undefined ? null : value, ch: [] });
  const fail = (sentence) => JSON.stringify({ err: sentence, ch: [] });
  window.webkit = {
    messageHandlers: {
      core: {
        postMessage: async (message) => {
          const { cmd, args } = JSON.parse(message);
          sent.push({ cmd, args });
          if (cmd === 'plugin:event|listen') return reply(nextListen++);
          if (cmd === 'plugin:event|unlisten') return reply(null);
          if (scenario.fail && cmd in scenario.fail) return fail(scenario.fail[cmd]);
          if (scenario.hold && scenario.hold.includes(cmd)) return new Promise(() => {});
          if (cmd === 'app_state') return reply(scenario.snapshot);
          if (scenario.answers && cmd in scenario.answers) return reply(scenario.answers[cmd]);
          return reply(null);
        }
      }
    }
  };
})();
