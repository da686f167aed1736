// What chromium prints, kept out of the scenario's output so that a scenario whose browser ends
// under it, or whose page crashes, can say what chromium said last. Imported before playwright-core,
// which reads its log switch once, when it loads; someone who asked for the browser's log sees it.
const kept = [];
const shown = (process.env.DEBUG ?? '').split(',').includes('pw:browser');
if (!shown) process.env.DEBUG = [process.env.DEBUG, 'pw:browser'].filter(Boolean).join(',');
const write = process.stderr.write.bind(process.stderr);
process.stderr.write = (chunk, ...rest) => {
  const text = String(chunk);
  if (shown || !text.includes(' pw:browser ')) return write(chunk, ...rest);
  kept.push(...text.trimEnd().split('\n'));
  if (kept.length > 400) kept.splice(0, kept.length - 400);
  rest.find((a) => typeof a === 'function')?.();
  return true;
};

// The last lines chromium printed, without its complaints about the missing system bus.
export const chromiumSaid = () =>
  kept
    .filter((line) => !/dbus|D-Bus|<launching>/.test(line))
    .slice(-60)
    .join('\n');
