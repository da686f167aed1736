// A single-page application: nothing is rendered ahead of time, the boot page serves every route.
export const ssr = false;
export const prerender = false;
