import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { Pack, PackStatus } from '$lib/types';
import { freshStores, trackUrls, wav } from '../../test/harness';

const music = (id: string, guidance: boolean): Pack => ({
	id,
	kind: 'music',
	name: id,
	voice: null,
	music: { steps: 8, guidance }
});
const installed = (id: string): PackStatus => ({ id, state: 'installed', downloadedBytes: 1, totalBytes: 1, downloadBytes: 0, error: null });

let urls: ReturnType<typeof trackUrls>;
beforeEach(() => (urls = trackUrls()));
afterEach(() => urls.restore());

async function ready(prefs: Record<string, unknown> = {}) {
	const s = await freshStores({
		answers: {
			read_preferences: prefs,
			list_models: [music('turbo', false), music('base', true)],
			list_packs: [installed('turbo'), installed('base')],
			compose: { id: 11, durationMs: 30000, peaks: [0.2] },
			read_recording: wav()
		}
	});
	await s.preferencesStore.init();
	await s.modelsStore.init();
	s.musicStore.init();
	return s;
}

const composeArgs = (fake: Awaited<ReturnType<typeof ready>>['fake']) =>
	fake.calls.filter((c) => c.name === 'compose').map((c) => c.args.request);

describe('music store', () => {
	it('sends no advanced values while Advanced is off, whatever the controls hold', async () => {
		const { fake, musicStore } = await ready();
		Object.assign(musicStore, { prompt: '  calm piano ', seed: '12', guidance: 3, creativity: 0.5, processor: 'cpu', tempo: 'custom', bpm: 90 });
		musicStore.setSteps(20);
		await musicStore.generate();
		expect(composeArgs(fake)).toEqual([
			{
				model: 'turbo',
				prompt: 'calm piano',
				seconds: 30,
				song: null,
				bpm: 90,
				key: '',
				options: { seed: null, steps: 0, guidance: 0, creativity: 0, cpuOnly: false }
			}
		]);
		expect(musicStore.clip?.title).toBe('calm piano');
	});

	it('sends the advanced values, prompt strength only for a model that declares it', async () => {
		const { fake, musicStore } = await ready({ advanced: true, musicModel: 'base' });
		Object.assign(musicStore, {
			mode: 'song',
			prompt: 'pop',
			lyrics: ' [Verse]\nla la \n',
			language: 'fr',
			songLength: 'custom',
			songSeconds: 95,
			key: 'C# minor',
			seed: ' 4294967295 ',
			guidance: 3,
			creativity: 0.5,
			processor: 'cpu'
		});
		expect(musicStore.steps).toBe(8);
		await musicStore.generate();
		expect(composeArgs(fake)[0]).toEqual({
			model: 'base',
			prompt: 'pop',
			seconds: 95,
			song: { lyrics: '[Verse]\nla la', language: 'fr' },
			bpm: 0,
			key: 'C# minor',
			options: { seed: 4294967295, steps: 8, guidance: 3, creativity: 0.5, cpuOnly: true }
		});
	});

	it('is ready only with a described piece, real lyrics for a song and a valid seed', async () => {
		const { musicStore, preferencesStore } = await ready();
		const cases: [Partial<typeof musicStore>, boolean][] = [
			[{ prompt: '' }, false],
			[{ prompt: 'x' }, true],
			[{ prompt: 'x'.repeat(500) }, true],
			[{ prompt: 'x'.repeat(501) }, false],
			[{ prompt: 'x', mode: 'song', lyrics: '[Verse]\n[Chorus]' }, false],
			[{ prompt: 'x', mode: 'song', lyrics: '[Verse]\nwords' }, true],
			[{ prompt: 'x', mode: 'song', lyrics: 'w'.repeat(2501) }, false],
			[{ prompt: 'x', mode: 'instrumental', seed: '4294967296' }, true]
		];
		for (const [fields, isReady] of cases) {
			Object.assign(musicStore, fields);
			expect(musicStore.ready, JSON.stringify(fields).slice(0, 60)).toBe(isReady);
		}
		preferencesStore.setAdvanced(true);
		expect(musicStore.ready).toBe(false);
		musicStore.seed = '';
		expect(musicStore.ready).toBe(true);
	});

	it('remembers steps per model and drops cancellation silently', async () => {
		const { fake, musicStore, preferencesStore } = await ready();
		musicStore.setSteps(30);
		expect(musicStore.steps).toBe(30);
		preferencesStore.setModel('music', 'base');
		expect(musicStore.steps).toBe(8);
		preferencesStore.setModel('music', 'turbo');
		expect(musicStore.steps).toBe(30);
		musicStore.prompt = 'x';
		fake.setAnswer('compose', { error: 'cancelled' });
		await musicStore.generate();
		expect(musicStore.error).toBeNull();
		fake.setAnswer('compose', { error: 'notInstalled' });
		await musicStore.generate();
		expect(musicStore.error).toBe('notInstalled');
		expect(musicStore.generating).toBe(false);
	});
});

describe('mix store', () => {
	const voice = { id: 1, kind: 'voice' as const, title: 'Narration', durationMs: 1, peaks: [], createdMs: 0, cloned: false, available: true };
	const track = { ...voice, id: 2, kind: 'music' as const, title: 'Bed' };

	it('mixes at the chosen levels, titles the clip after the voice and maps failures', async () => {
		urls = trackUrls();
		const { fake, mixStore } = await freshStores({
			answers: { create_mix: { id: 30, durationMs: 5, peaks: [] }, read_recording: wav() }
		});
		mixStore.volume = 35;
		await mixStore.create(voice, track);
		expect(fake.calls.find((c) => c.name === 'create_mix')?.args).toEqual({
			request: { voice: 1, music: 2, volume: 0.35, intro: 2, outro: 3 }
		});
		expect(mixStore.clip).toMatchObject({ id: 30, title: 'Narration' });
		fake.setAnswer('create_mix', { error: 'missing' });
		await mixStore.create(voice, track);
		expect(mixStore.error).toBe('missing');
		expect(mixStore.clip?.id).toBe(30);
		fake.setAnswer('create_mix', { error: 'invalid args `request` for command `create_mix`' });
		await mixStore.create(voice, track);
		expect(mixStore.error).toBe('output');
	});
});
