import { sveltekit } from '@sveltejs/kit/vite';
import tailwindcss from '@tailwindcss/vite';
import { defineConfig } from 'vitest/config';

export default defineConfig({
  plugins: [tailwindcss(), sveltekit()],
  build: { modulePreload: { polyfill: false }, assetsInlineLimit: 0 },
  // Component tests mount the components as the browser would.
  resolve: (globalThis as any).process?.env?.VITEST ? { conditions: ['browser'] } : undefined,
  // The limit only catches a hang: a component mounts in seconds on a busy machine.
  test: { environment: 'jsdom', include: ['src/**/*.test.ts'], testTimeout: 60_000 }
});
