// How long a page test waits for what must come before it calls the wait a hang: no guess at how
// long the work takes (every wait ends the moment its element, event or state is there), so it can
// be generous enough for a loaded two-core machine and still end a scenario that truly hangs well
// before ctest's limit for a whole test. The browser scenarios, Vitest and the MCP client's
// end-to-end test take it from here.
export const WAIT_LIMIT_MS = 120_000;
