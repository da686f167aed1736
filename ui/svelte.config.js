import adapter from '@sveltejs/adapter-static';
import { vitePreprocess } from '@sveltejs/vite-plugin-svelte';
import { readFileSync } from 'node:fs';

const pkg = JSON.parse(readFileSync(new URL('./package.json', import.meta.url), 'utf8'));
// The program's build writes the pages into its own build folder.
const out = process.env.NARV_PAGES_OUT || 'build';

// A static single-page build: every route is answered by the boot page (the fallback), and the
// router works on paths. The program embeds the output folder.
export default {
  preprocess: vitePreprocess(),
  kit: {
    adapter: adapter({ pages: out, assets: out, fallback: 'index.html', strict: false }),
    router: { type: 'pathname' },
    paths: { relative: false },
    // The stamp follows the program's version, so a build of the same sources gives the same bytes.
    version: { name: pkg.version, pollInterval: 0 }
  }
};
