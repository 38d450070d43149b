import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { mixToMono } from '$lib/audio';
import { freshStores, trackUrls, waitFor, wav } from '../../test/harness';

const clone = (id: string, name: string) => ({ id, name, consent: 'own', createdMs: 1, durationMs: 5000, peaks: [] });
let urls: ReturnType<typeof trackUrls>;

beforeEach(() => {
	urls = trackUrls();
	// Decoding stands in for the web view's: one second of stereo.
	vi.stubGlobal(
		'OfflineAudioContext',
		class {
			async decodeAudioData() {
				const left = new Float32Array(24000).fill(0.5);
				const right = new Float32Array(24000).fill(0.1);
				return { numberOfChannels: 2, getChannelData: (c: number) => (c === 0 ? left : right) };
			}
		}
	);
});
afterEach(() => {
	urls.restore();
	vi.unstubAllGlobals();
});

async function store(hold: string[] = [], extra: Record<string, unknown> = {}) {
	return freshStores({
		answers: { list_clones: [clone('1', 'Me')], list_voices: [], read_sample: wav(), read_clone: wav(), check_sample: { durationMs: 6000, peaks: [0.3] }, ...extra },
		hold
	});
}

describe('mixing samples down', () => {
	it.each([
		['averages channels', [[1, 0.5], [0, -0.5]], 10, [0.5, 0]],
		['keeps mono as it is', [[0.25, -0.25, 1]], 10, [0.25, -0.25, 1]],
		['cuts to the limit', [[1, 1, 1, 1], [1, 1, 1, 1]], 2, [1, 1]],
		['gives nothing for no channels', [], 10, []]
	])('%s', (_, channels, limit, expected) => {
		expect(Array.from(mixToMono(channels.map((c) => Float32Array.from(c)), limit))).toEqual(expected);
	});
});

describe('clones store', () => {
	it('checks a chosen file: mono floats sent raw, the sample read back', async () => {
		const { clonesStore, fake } = await store();
		expect(await clonesStore.choose(new Blob([new Uint8Array(10)]))).toBe(true);
		const check = fake.calls.find((c) => c.name === 'check_sample')!;
		expect(check.type).toBe('application/octet-stream');
		const bytes = new Uint8Array(check.args.bytes);
		const floats = new Float32Array(bytes.buffer);
		expect(floats.length).toBe(24000);
		expect(floats[0]).toBeCloseTo(0.3);
		expect(fake.commands()).toEqual(['discard_sample', 'check_sample', 'read_sample']);
		expect(clonesStore.sample?.durationMs).toBe(6000);
		expect(urls.live.size).toBe(1);
	});

	it('refuses a file over 50 MB before any command but the discard', async () => {
		const { clonesStore, fake } = await store();
		const big = { size: 50_000_001, arrayBuffer: async () => new ArrayBuffer(0) } as unknown as Blob;
		expect(await clonesStore.choose(big)).toBe(false);
		expect(clonesStore.error).toBe('audio');
		expect(fake.commands()).toEqual(['discard_sample']);
	});

	it('drops a check that answers after its sample was discarded', async () => {
		const { clonesStore, fake } = await store(['check_sample']);
		const done = clonesStore.choose(new Blob([new Uint8Array(4)]));
		await waitFor(() => fake.waiting('check_sample') === 1, 'the check asked for');
		clonesStore.discard();
		fake.release('check_sample', { durationMs: 6000, peaks: [] });
		await done;
		expect(clonesStore.sample).toBeNull();
		expect(clonesStore.error).toBeNull();
		expect(fake.commands().includes('read_sample')).toBe(false);
		// The application is told to drop the late sample too.
		expect(fake.commands().at(-1)).toBe('discard_sample');
		expect(urls.live.size).toBe(0);
	});

	it('creates, renames and deletes with fresh lists, and words failures by their code', async () => {
		const { clonesStore, fake } = await store([], { create_clone: clone('2', 'New') });
		await clonesStore.refresh();
		expect(clonesStore.loaded).toBe(true);
		await clonesStore.choose(new Blob([new Uint8Array(4)]));
		fake.calls.length = 0;
		expect(await clonesStore.create('New', 'permission')).toBe(true);
		expect(fake.calls.map((c) => c.name)).toEqual(['create_clone', 'discard_sample', 'list_clones', 'list_voices']);
		expect(fake.calls[0].args).toEqual({ name: 'New', consent: 'permission' });
		expect(clonesStore.sample).toBeNull();
		await clonesStore.play('1');
		expect(clonesStore.playing?.id).toBe('1');
		await clonesStore.delete('1');
		expect(clonesStore.playing).toBeNull();
		fake.setAnswer('rename_clone', { error: 'name' });
		expect(await clonesStore.rename('1', ' ')).toBe(false);
		expect(clonesStore.error).toBe('name');
		fake.setAnswer('delete_clone', { error: 'weird' });
		await clonesStore.delete('1');
		expect(clonesStore.error).toBe('storage');
		expect(clonesStore.busy).toBe(false);
	});
});
