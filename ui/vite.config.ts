import { sveltekit } from '@sveltejs/kit/vite';
import tailwindcss from '@tailwindcss/vite';
import { defineConfig } from 'vitest/config';
import { WAIT_LIMIT_MS } from './tests/wait-limit.mjs';

export default defineConfig({
  plugins: [tailwindcss(), sveltekit()],
  build: { modulePreload: { polyfill: false }, assetsInlineLimit: 0 },
  // Component tests mount the components as the browser would.
  resolve: (globalThis as any).process?.env?.VITEST ? { conditions: ['browser'] } : undefined,
  // Few workers: on a busy machine the main process, which transforms every worker's modules and
  // hears their reports, must not starve behind them (a report unheard for a minute fails the run).
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.ts'],
    testTimeout: WAIT_LIMIT_MS,
    hookTimeout: WAIT_LIMIT_MS,
    maxWorkers: 2,
    minWorkers: 1
  }
});
