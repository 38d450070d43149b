// Builds a page that shows the shared components in their states, for the
// browser tests; it is never part of the application.
import { svelte } from '@sveltejs/vite-plugin-svelte';
import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vite';

const here = fileURLToPath(new URL('.', import.meta.url));

export default defineConfig({
	root: here,
	logLevel: 'warn',
	plugins: [svelte()],
	resolve: { alias: { $lib: fileURLToPath(new URL('../../../src/lib', import.meta.url)) } },
	build: { emptyOutDir: true, assetsInlineLimit: 0 }
});
