import { Bridge } from '$lib/bridge';
import { createStores } from './create';

// The application's single bridge and stores; pages and components use these.
export const {
	bridge,
	preferencesStore,
	modelsStore,
	voiceStore,
	musicStore,
	mixStore,
	libraryStore,
	clonesStore,
	startStores
} = createStores(new Bridge());
