import { describe, expect, it, vi } from 'vitest';
import { Bridge } from '$lib/bridge';
import { createStores } from './create';

describe('outside the application', () => {
	it('starts every store and calls nothing', async () => {
		const g = globalThis as Record<string, unknown>;
		delete g.__LARKOSTRA_SHELL__;
		delete g.__larkostra_event;
		const fetch = vi.fn();
		vi.stubGlobal('fetch', fetch);
		const bridge = new Bridge();
		const stores = createStores(bridge);
		stores.startStores();
		bridge.ready();
		stores.preferencesStore.setAdvanced(true);
		await stores.libraryStore.loadSaveFolder();
		await stores.modelsStore.loadGraphics();
		// Every call above has ended, and outside the application a command
		// is refused before anything is sent.
		await bridge.windowControls.close();
		expect(fetch).not.toHaveBeenCalled();
		expect(g.__larkostra_event).toBeUndefined();
		expect(stores.libraryStore.loaded).toBe(false);
		expect(stores.preferencesStore.advanced).toBe(true);
		vi.unstubAllGlobals();
	});
});
