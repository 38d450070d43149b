import { sveltekit } from '@sveltejs/kit/vite';
import { defineConfig } from 'vitest/config';

export default defineConfig(({ mode }) => ({
	plugins: [sveltekit()],
	build: { assetsInlineLimit: 0 },
	// The stores are tested with Svelte's client runtime.
	resolve: mode === 'test' ? { conditions: ['browser'] } : undefined,
	test: {
		include: ['src/**/*.test.ts'],
		environment: 'node',
		setupFiles: ['src/test/setup.ts'],
		// Texts grouped in the locale are checked against an English one.
		env: { LANG: 'en_US.UTF-8', LC_ALL: 'en_US.UTF-8' }
	}
}));
