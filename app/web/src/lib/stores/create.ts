import type { Bridge } from '$lib/bridge';
import { ClonesStore } from './clones.svelte';
import { LibraryStore } from './library.svelte';
import { MixStore } from './mix.svelte';
import { ModelsStore } from './models.svelte';
import { MusicStore } from './music.svelte';
import { PreferencesStore } from './preferences.svelte';
import { VoiceStore } from './voice.svelte';

/** A full set of stores over one bridge, each handed the stores it reads. */
export function createStores(bridge: Bridge) {
	const preferencesStore = new PreferencesStore(bridge);
	const modelsStore = new ModelsStore(bridge, preferencesStore);
	const voiceStore = new VoiceStore(bridge, modelsStore, preferencesStore);
	const musicStore = new MusicStore(bridge, modelsStore, preferencesStore);
	const mixStore = new MixStore(bridge);
	const libraryStore = new LibraryStore(bridge, [voiceStore, musicStore, mixStore]);
	const clonesStore = new ClonesStore(bridge, voiceStore);

	/** Starts the stores in their fixed order, without waiting on any. */
	function startStores(): void {
		preferencesStore.init();
		modelsStore.init();
		libraryStore.init();
		musicStore.init();
		voiceStore.init();
	}

	return { bridge, preferencesStore, modelsStore, voiceStore, musicStore, mixStore, libraryStore, clonesStore, startStores };
}

export type Stores = ReturnType<typeof createStores>;
