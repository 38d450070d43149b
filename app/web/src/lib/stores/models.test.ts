import { describe, expect, it } from 'vitest';
import type { Pack, PackStatus } from '$lib/types';
import { freshStores, waitFor } from '../../test/harness';

const pack = (id: string, kind: 'voice' | 'music', family = 'kokoro'): Pack => ({
	id,
	kind,
	name: id.toUpperCase(),
	voice: kind === 'voice' ? { family } : null,
	music: kind === 'music' ? { steps: 8, guidance: false } : null
});
const catalog = [pack('a', 'voice'), pack('b', 'voice'), pack('clone', 'voice', 'pocket'), pack('m', 'music')];
const status = (id: string, state: PackStatus['state'], downloadBytes = 100): PackStatus => ({
	id,
	state,
	downloadedBytes: 0,
	totalBytes: 100,
	downloadBytes,
	error: null
});
const system = { memoryBytes: 16 * 1024 ** 3, freeDiskBytes: 5e9, cpuThreads: 8 };
const location = { path: '/m', isDefault: true, available: true, movePercent: null };

function answers(extra: Record<string, unknown> = {}) {
	return {
		read_preferences: { voiceModel: 'b' },
		list_models: catalog,
		list_packs: [status('a', 'installed'), status('b', 'installed'), status('clone', 'available'), status('m', 'available')],
		system_info: system,
		models_location: location,
		...extra
	};
}

describe('models store', () => {
	it('starts with its commands one after another in order', async () => {
		const { fake, modelsStore } = await freshStores({ answers: answers() });
		await modelsStore.init();
		expect(fake.commands()).toEqual(['models_location', 'list_models', 'list_packs', 'system_info']);
		expect(modelsStore.cloning?.id).toBe('clone');
		expect(modelsStore.location).toEqual(location);
		expect(modelsStore.system).toEqual(system);
	});

	it('selects the preferred installed model, else the first installed one', async () => {
		const { fake, modelsStore, preferencesStore } = await freshStores({ answers: answers() });
		await preferencesStore.init();
		await modelsStore.init();
		expect(modelsStore.selected('voice')?.id).toBe('b');
		expect(modelsStore.installed('voice').map((p) => p.id)).toEqual(['a', 'b']);
		expect(modelsStore.recommended('music')?.id).toBe('m');
		expect(modelsStore.selected('music')).toBeNull();
		fake.emit('models://status', status('b', 'available'));
		expect(modelsStore.selected('voice')?.id).toBe('a');
		preferencesStore.setModel('voice', 'never-installed');
		expect(modelsStore.selected('voice')?.id).toBe('a');
		fake.emit('models://status', status('m', 'installed', 0));
		expect(modelsStore.selected('music')?.id).toBe('m');
	});

	it('keeps an event that is newer than a listing answered after it', async () => {
		const { fake, modelsStore } = await freshStores({ answers: answers(), hold: ['list_packs'] });
		const started = modelsStore.init();
		await waitFor(() => fake.waiting('list_packs') === 1, 'the listing asked for');
		expect(fake.waiting('list_packs')).toBe(1);
		fake.emit('models://status', { ...status('m', 'downloading', 0), downloadedBytes: 40 });
		// The listing was worked out before that event and arrives after it.
		fake.release('list_packs', [status('a', 'installed'), status('m', 'available')]);
		await started;
		expect(modelsStore.packs.m.state).toBe('downloading');
		expect(modelsStore.packs.m.downloadedBytes).toBe(40);
		expect(modelsStore.packs.a.state).toBe('installed');
	});

	it('keeps a location event that is newer than the location answer', async () => {
		const { fake, modelsStore } = await freshStores({ answers: answers(), hold: ['models_location'] });
		const started = modelsStore.init();
		await waitFor(() => fake.waiting('models_location') === 1, 'the location asked for');
		const moving = { ...location, movePercent: 30 };
		fake.emit('models://location', moving);
		fake.release('models_location', location);
		await started;
		expect(modelsStore.location).toEqual(moving);
	});

	it('on a state change refreshes free space and copies only what others still need to download', async () => {
		const { fake, modelsStore } = await freshStores({ answers: answers() });
		await modelsStore.init();
		fake.calls.length = 0;
		// A status event asks for what it needs before emit() returns.
		fake.emit('models://status', { ...status('m', 'downloading', 0), downloadedBytes: 5 });
		expect(fake.commands()).toEqual(['system_info']);
		fake.emit('models://status', { ...status('m', 'downloading', 0), downloadedBytes: 50 });
		expect(fake.commands()).toEqual(['system_info']);
		fake.setAnswer('list_packs', [
			{ ...status('a', 'available', 7), downloadedBytes: 999 },
			status('clone', 'available', 3),
			status('m', 'installed', 0)
		]);
		fake.emit('models://status', status('m', 'installed', 0));
		expect(fake.commands()).toEqual(['system_info', 'system_info', 'list_packs']);
		await waitFor(() => modelsStore.packs.clone.downloadBytes === 3, 'the sizes applied');
		expect(modelsStore.packs.clone.downloadBytes).toBe(3);
		expect(modelsStore.packs.a.downloadBytes).toBe(7);
		expect(modelsStore.packs.a.state).toBe('installed');
		expect(modelsStore.packs.a.downloadedBytes).toBe(0);
	});

	it('does not ask for system information on status events before it is known', async () => {
		const { fake, modelsStore } = await freshStores({ answers: answers(), hold: ['models_location'] });
		modelsStore.init();
		await waitFor(() => fake.waiting('models_location') === 1, 'the location asked for');
		// A status event asks for what it needs before emit() returns.
		fake.emit('models://status', status('a', 'installed'));
		expect(fake.commands()).toEqual(['models_location']);
	});

	it('records pack and location failures with their models code', async () => {
		const { fake, modelsStore } = await freshStores({ answers: answers() });
		await modelsStore.init();
		fake.setAnswer('download_pack', { error: 'network' });
		await modelsStore.download('m');
		expect(modelsStore.packs.m.error).toBe('network');
		fake.setAnswer('download_pack', null);
		await modelsStore.download('m');
		expect(modelsStore.packs.m.error).toBeNull();
		fake.setAnswer('pause_pack', { error: 'Command pause_pack not found' });
		await modelsStore.pause('m');
		expect(modelsStore.packs.m.error).toBe('storage');
		fake.calls.length = 0;
		fake.setAnswer('change_models_location', { error: 'locationMissing' });
		await modelsStore.changeLocation();
		expect(modelsStore.locationError).toBe('locationMissing');
		expect(fake.commands()).toEqual(['change_models_location', 'system_info']);
		await modelsStore.restoreLocation();
		expect(modelsStore.locationError).toBeNull();
	});

	it('keeps the newest system information when answers cross', async () => {
		const { fake, modelsStore } = await freshStores({ answers: answers(), hold: ['system_info'] });
		const first = modelsStore.refreshSystem();
		const second = modelsStore.refreshSystem();
		await waitFor(() => fake.waiting('system_info') === 2, 'both asked for');
		fake.release('system_info', { ...system, freeDiskBytes: 2 }, 1);
		fake.release('system_info', { ...system, freeDiskBytes: 1 }, 0);
		await Promise.all([first, second]);
		expect(modelsStore.system?.freeDiskBytes).toBe(2);
	});
});
