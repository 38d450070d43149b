import { libraryStore } from './library.svelte';
import { modelsStore } from './models.svelte';
import { musicStore } from './music.svelte';
import { preferencesStore } from './preferences.svelte';
import { voiceStore } from './voice.svelte';

export { libraryStore, modelsStore, musicStore, preferencesStore, voiceStore };
export { mixStore } from './mix.svelte';

/** Starts the shared stores in their fixed order, without waiting on any. */
export function startStores(): void {
	preferencesStore.init();
	modelsStore.init();
	libraryStore.init();
	musicStore.init();
	voiceStore.init();
}
