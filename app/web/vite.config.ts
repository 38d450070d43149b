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
		// Hang guards only: no test is decided by how fast the machine is.
		testTimeout: 180_000,
		hookTimeout: 180_000,
		// Two workers, as many processors as ctest counts web_unit for
		// (CMakeLists.txt beside this file).
		minWorkers: 1,
		maxWorkers: 2,
		// Texts grouped in the locale are checked against an English one.
		env: { LANG: 'en_US.UTF-8', LC_ALL: 'en_US.UTF-8' }
	}
}));
