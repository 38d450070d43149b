import { afterEach, describe, expect, it } from 'vitest';
import type { RecordingSummary } from '$lib/types';
import { freshStores, trackUrls, waitFor, wav } from '../../test/harness';

const rec = (id: number, kind: RecordingSummary['kind'] = 'voice', available = true): RecordingSummary => ({
	id,
	kind,
	title: `Take ${id}`,
	durationMs: 1000,
	peaks: [0.5],
	createdMs: 0,
	cloned: false,
	available
});

let urls: ReturnType<typeof trackUrls>;
afterEach(() => urls?.restore());

describe('library store', () => {
	it('lists on start and again on every change event', async () => {
		const { fake, libraryStore } = await freshStores({ answers: { list_recordings: [rec(1)] } });
		await libraryStore.init();
		expect(libraryStore.loaded).toBe(true);
		fake.setAnswer('list_recordings', [rec(2, 'music'), rec(1), rec(3, 'voice', false), rec(4, 'song')]);
		fake.emit('library://changed', null);
		await waitFor(() => libraryStore.recordings.length === 4, 'the new listing');
		expect(libraryStore.recordings.map((r) => r.id)).toEqual([2, 1, 3, 4]);
		expect(libraryStore.voices.map((r) => r.id)).toEqual([1]);
		expect(libraryStore.tracks.map((r) => r.id)).toEqual([2]);
	});

	it('never lets an older listing replace a newer one', async () => {
		const { fake, libraryStore } = await freshStores({ hold: ['list_recordings'] });
		const first = libraryStore.refresh();
		const second = libraryStore.refresh();
		await waitFor(() => fake.waiting('list_recordings') === 2, 'both listings asked for');
		fake.release('list_recordings', [rec(1), rec(2)], 1);
		fake.release('list_recordings', [rec(1)], 0);
		await Promise.all([first, second]);
		expect(libraryStore.recordings.map((r) => r.id)).toEqual([1, 2]);
	});

	it('keeps the list on a failed listing, records the error and is loaded', async () => {
		const { fake, libraryStore } = await freshStores({ answers: { list_recordings: [rec(1)] } });
		await libraryStore.refresh();
		fake.setAnswer('list_recordings', { error: 'weird' });
		await libraryStore.refresh();
		expect(libraryStore.recordings.map((r) => r.id)).toEqual([1]);
		expect(libraryStore.loadError).toBe('storage');
		expect(libraryStore.loaded).toBe(true);
	});

	it('plays only the last item asked for and revokes what it drops', async () => {
		urls = trackUrls();
		const { fake, libraryStore } = await freshStores({ hold: ['read_recording'] });
		const one = libraryStore.play(1);
		const two = libraryStore.play(2);
		await waitFor(() => fake.waiting('read_recording') === 2, 'both reads asked for');
		// The second click's read answers first, the first one's after it.
		fake.release('read_recording', wav(), 1);
		fake.release('read_recording', wav(), 0);
		await Promise.all([one, two]);
		expect(libraryStore.playing?.id).toBe(2);
		expect([...urls.live]).toEqual([libraryStore.playing?.value]);
		const three = libraryStore.play(3);
		await waitFor(() => fake.waiting('read_recording') === 1, 'the third read asked for');
		libraryStore.stop();
		fake.release('read_recording', wav());
		await three;
		expect(libraryStore.playing).toBeNull();
		expect(urls.live.size).toBe(0);
	});

	it('shows a row failure only on that row and lists again either way', async () => {
		const { fake, libraryStore } = await freshStores({
			answers: { list_recordings: [rec(5)], rename_recording: { error: 'missing' }, export_recording: true }
		});
		await libraryStore.rename(5, 'New');
		expect(libraryStore.error).toEqual({ id: 5, value: 'missing' });
		await libraryStore.export({ ...rec(5), title: 'My: take?' });
		expect(libraryStore.error).toBeNull();
		expect(libraryStore.exportedId).toBe(5);
		const exportCall = fake.calls.find((c) => c.name === 'export_recording');
		expect(exportCall?.args).toEqual({ id: 5, name: 'My take.wav' });
		expect(fake.commands().filter((n) => n === 'list_recordings')).toHaveLength(2);
	});

	it('says under the playing row that its audio would not play, and nothing once it is closed', async () => {
		const { libraryStore } = await freshStores({ answers: { read_recording: wav() } });
		await libraryStore.play(5);
		libraryStore.playbackFailed(5, new DOMException('no decoder', 'NotSupportedError'));
		expect(libraryStore.error).toEqual({ id: 5, value: 'storage' });
		libraryStore.stop();
		libraryStore.error = null;
		libraryStore.playbackFailed(5, new Event('error'));
		expect(libraryStore.error).toBeNull();
	});

	it('deleting the current clip of a page drops that clip', async () => {
		urls = trackUrls();
		const { fake, libraryStore, voiceStore, musicStore, mixStore } = await freshStores({
			answers: { read_recording: wav(), list_recordings: [] }
		});
		const clip = (id: number) => ({ id, durationMs: 1, peaks: [], title: 't', url: URL.createObjectURL(new Blob()) });
		voiceStore.clip = clip(7);
		musicStore.clip = clip(8);
		mixStore.clip = clip(7);
		await libraryStore.play(7);
		await libraryStore.delete(7);
		expect(voiceStore.clip).toBeNull();
		expect(mixStore.clip).toBeNull();
		expect(musicStore.clip?.id).toBe(8);
		expect(libraryStore.playing).toBeNull();
		expect([...urls.live]).toEqual([musicStore.clip?.url]);
		expect(fake.calls.find((c) => c.name === 'delete_recording')?.args).toEqual({ id: 7 });
	});

	it('reads the save folder after a change that picked one, and after a restore', async () => {
		const folder = { path: '/music', isDefault: false, available: true };
		const { fake, libraryStore } = await freshStores({
			answers: { change_save_folder: false, save_folder: folder, restore_save_folder: null }
		});
		await libraryStore.changeSaveFolder();
		expect(fake.commands()).toEqual(['change_save_folder']);
		fake.setAnswer('change_save_folder', true);
		await libraryStore.changeSaveFolder();
		expect(libraryStore.saveFolder).toEqual(folder);
		fake.setAnswer('restore_save_folder', { error: 'diskFull' });
		await libraryStore.restoreSaveFolder();
		expect(libraryStore.saveFolderError).toBe('diskFull');
	});
});
