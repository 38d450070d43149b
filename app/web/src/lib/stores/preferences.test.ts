import { describe, expect, it } from 'vitest';
import { freshStores, waitFor } from '../../test/harness';

const saved = (fake: Awaited<ReturnType<typeof freshStores>>['fake']) =>
	fake.calls.filter((c) => c.name === 'save_preferences').map((c) => c.args.preferences);

const onDisk = { advanced: false, voiceModel: 'kokoro', musicModel: 'ace', favourites: ['a'] };

describe('preferences', () => {
	it('reads the whole record and saves every change', async () => {
		const { fake, preferencesStore } = await freshStores({ answers: { read_preferences: onDisk } });
		await preferencesStore.init();
		expect(preferencesStore.preferences).toEqual(onDisk);
		preferencesStore.setModel('music', 'ace2');
		preferencesStore.toggleFavourite('a');
		preferencesStore.toggleFavourite('b');
		// The first change's save goes out at once; the record after the last
		// one follows when it has answered.
		await waitFor(() => saved(fake).length === 2, 'the save of the latest record');
		expect(saved(fake).at(-1)).toEqual({ advanced: false, voiceModel: 'kokoro', musicModel: 'ace2', favourites: ['b'] });
		expect(preferencesStore.model('voice')).toBe('kokoro');
		expect(preferencesStore.isFavourite('b')).toBe(true);
	});

	it('holds a change made before the read answers and applies it on the record read', async () => {
		const { fake, preferencesStore } = await freshStores({ hold: ['read_preferences'] });
		const started = preferencesStore.init();
		preferencesStore.setAdvanced(true);
		expect(preferencesStore.advanced).toBe(true);
		// A save would go out within the change itself.
		expect(saved(fake)).toEqual([]);
		fake.release('read_preferences', onDisk);
		await started;
		expect(preferencesStore.preferences).toEqual({ ...onDisk, advanced: true });
		expect(saved(fake)).toEqual([{ ...onDisk, advanced: true }]);
	});

	it('never saves over a file that failed to read', async () => {
		const { fake, preferencesStore } = await freshStores({ answers: { read_preferences: { error: 'storage' } } });
		await preferencesStore.init();
		preferencesStore.setAdvanced(true);
		preferencesStore.setModel('voice', 'x');
		expect(preferencesStore.preferences.advanced).toBe(true);
		expect(saved(fake)).toEqual([]);
	});

	it('drops held changes when the read fails', async () => {
		const { fake, preferencesStore } = await freshStores({ hold: ['read_preferences'] });
		const started = preferencesStore.init();
		preferencesStore.toggleFavourite('z');
		fake.release('read_preferences', { error: 'storage' });
		await started;
		expect(saved(fake)).toEqual([]);
		expect(preferencesStore.preferences.favourites).toEqual(['z']);
	});

	it('sends one save at a time and ends on the latest record', async () => {
		const { fake, preferencesStore } = await freshStores({ answers: { read_preferences: onDisk }, hold: ['save_preferences'] });
		await preferencesStore.init();
		preferencesStore.setAdvanced(true);
		preferencesStore.setModel('voice', 'v2');
		preferencesStore.setModel('voice', 'v3');
		expect(fake.waiting('save_preferences')).toBe(1);
		fake.release('save_preferences', { error: 'storage' });
		await waitFor(() => saved(fake).length === 2, 'the save after the failed one');
		expect(fake.waiting('save_preferences')).toBe(1);
		fake.release('save_preferences', null);
		expect(saved(fake)).toEqual([
			{ ...onDisk, advanced: true },
			{ ...onDisk, advanced: true, voiceModel: 'v3' }
		]);
	});

	it('fills fields missing from the record read with their defaults', async () => {
		const { preferencesStore } = await freshStores({ answers: { read_preferences: { advanced: true } } });
		await preferencesStore.init();
		expect(preferencesStore.preferences).toEqual({ advanced: true, voiceModel: '', musicModel: '', favourites: [] });
	});
});
