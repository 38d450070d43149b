import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Pack, PackStatus } from '$lib/types';
import { FakeAudio, freshStores, trackUrls, waitFor, wav } from '../../test/harness';

const pack = (id: string, family: string): Pack => ({ id, kind: 'voice', name: id, voice: { family }, music: null });
const installed = (id: string): PackStatus => ({
	id,
	state: 'installed',
	downloadedBytes: 1,
	totalBytes: 1,
	downloadBytes: 0,
	error: null
});
const voices = [
	{ id: 'af_nova', model: 'kokoro', name: 'Nova', language: 'en-us' },
	{ id: 'ff_siwis', model: 'kokoro', name: 'Siwis', language: 'fr' },
	{ id: 'clone-1', model: 'pocket', name: 'Me', language: 'en' }
];

let played: string[];
let audios: FakeAudio[];
let urls: ReturnType<typeof trackUrls>;
beforeEach(() => {
	played = [];
	audios = [];
	urls = trackUrls();
	vi.stubGlobal(
		'Audio',
		class extends FakeAudio {
			constructor() {
				super();
				audios.push(this);
			}
			play() {
				played.push(this.src);
				return super.play();
			}
		}
	);
});
afterEach(() => {
	urls.restore();
	vi.unstubAllGlobals();
});

async function ready(extra: Record<string, unknown> = {}, hold: string[] = []) {
	const s = await freshStores({
		answers: {
			read_preferences: { voiceModel: 'kokoro' },
			list_models: [pack('kokoro', 'kokoro'), pack('pocket', 'pocket')],
			list_packs: [installed('kokoro')],
			list_voices: voices,
			speak: { id: 3, durationMs: 1200, peaks: [0.1] },
			read_take: wav(),
			read_recording: wav(),
			...extra
		},
		hold
	});
	await s.preferencesStore.init();
	await s.modelsStore.init();
	await s.voiceStore.init();
	return s;
}

const speakArgs = (fake: Awaited<ReturnType<typeof ready>>['fake']) =>
	fake.calls.filter((c) => c.name === 'speak').map((c) => c.args.request);

describe('voice store', () => {
	it('is ready only with a voice and a script of at most 10,000 code points', async () => {
		const { voiceStore } = await ready();
		expect(voiceStore.available.map((v) => v.id)).toEqual(['af_nova', 'ff_siwis']);
		expect(voiceStore.voice?.id).toBe('af_nova');
		for (const [script, isReady] of [
			['', false],
			['   \n ', false],
			['a'.repeat(10_000), true],
			['a'.repeat(10_001), false],
			['😀'.repeat(10_000), true],
			['😀'.repeat(10_001), false]
		] as const) {
			voiceStore.script = script;
			expect(voiceStore.ready, script.slice(0, 3)).toBe(isReady);
		}
	});

	it('sends what Advanced allows and keeps the script as typed', async () => {
		const { fake, voiceStore, preferencesStore } = await ready();
		Object.assign(voiceStore, { script: '  Hello  ', speed: 1.2, pause: 2, threads: 4, steps: 5 });
		await voiceStore.generate();
		preferencesStore.setAdvanced(true);
		voiceStore.setVoice('ff_siwis');
		await voiceStore.playPreview();
		expect(speakArgs(fake)).toEqual([
			{ text: '  Hello  ', model: 'kokoro', voice: 'af_nova', speed: 1.2, preview: false, pause: 1, threads: 0, steps: 0 },
			{ text: '  Hello  ', model: 'kokoro', voice: 'ff_siwis', speed: 1.2, preview: true, pause: 2, threads: 4, steps: 5 }
		]);
		expect(voiceStore.clip?.title).toBe('Hello');
		expect(fake.commands().filter((n) => n.startsWith('read_'))).toEqual(['read_preferences', 'read_recording', 'read_take']);
	});

	it('plays a preview at once without making it the clip', async () => {
		const { voiceStore } = await ready();
		voiceStore.script = 'Hi';
		await voiceStore.playPreview();
		expect(played).toHaveLength(1);
		expect(voiceStore.clip).toBeNull();
		expect(voiceStore.activity).toBe('idle');
		// A newer preview releases the old one's audio.
		await voiceStore.playPreview();
		expect(played).toHaveLength(2);
		expect([...urls.live]).toEqual([played[1]]);
	});

	it('a preview the web view cannot read is loaded again, and one that never plays shows no error', async () => {
		const { voiceStore } = await ready();
		voiceStore.script = 'Hi';
		await voiceStore.playPreview();
		audios[0].fail();
		await waitFor(() => played.length === 2, 'the second play');
		expect(played[1]).not.toBe(played[0]);
		for (let i = 0; i < 5; i++) audios[0].fail();
		await new Promise((r) => setTimeout(r, 0));
		expect(voiceStore.error).toBeNull();
		// A newer preview releases every URL of the old one.
		await voiceStore.playPreview();
		expect([...urls.live]).toEqual([played.at(-1)]);
	});

	it('a preview stopped while its audio is read never plays', async () => {
		const { fake, voiceStore } = await ready({}, ['read_take']);
		voiceStore.script = 'Hi';
		const run = voiceStore.playPreview();
		await waitFor(() => fake.waiting('read_take') === 1, 'the read of the audio');
		voiceStore.stopPreview();
		fake.release('read_take', wav());
		await run;
		expect(played).toEqual([]);
		expect(urls.live.size).toBe(0);
	});

	it('replaces the clip, revoking the old audio, and a cancel leaves it with no error', async () => {
		const { fake, voiceStore } = await ready();
		voiceStore.script = 'One';
		await voiceStore.generate();
		const first = voiceStore.clip!;
		voiceStore.exported = true;
		voiceStore.script = 'Two';
		await voiceStore.generate();
		expect(voiceStore.clip?.title).toBe('Two');
		expect(voiceStore.exported).toBe(false);
		expect(urls.live.has(first.url)).toBe(false);
		fake.setAnswer('speak', { error: 'cancelled' });
		await voiceStore.generate();
		expect(voiceStore.error).toBeNull();
		expect(voiceStore.clip?.title).toBe('Two');
		fake.setAnswer('speak', { error: 'tooLong' });
		await voiceStore.generate();
		expect(voiceStore.error).toBe('tooLong');
		fake.setAnswer('speak', { error: 'invalid args `request`' });
		await voiceStore.generate();
		expect(voiceStore.error).toBe('engine');
	});

	it('takes progress only while a run is active', async () => {
		const { fake, voiceStore } = await ready({}, ['speak']);
		fake.emit('voice://progress', 0.5);
		expect(voiceStore.progress).toBe(0);
		voiceStore.script = 'Hi';
		const run = voiceStore.generate();
		expect(voiceStore.ready).toBe(false);
		fake.emit('voice://progress', 0.25);
		expect(voiceStore.progress).toBe(0.25);
		fake.release('speak', { id: 9, durationMs: 1, peaks: [] });
		await run;
		fake.emit('voice://progress', 0.9);
		expect(voiceStore.progress).toBe(0.25);
	});

	it('changes language by name, and a clone needs the installed cloning model', async () => {
		const { fake, voiceStore, modelsStore, preferencesStore } = await ready();
		voiceStore.setLanguage('fr');
		expect(voiceStore.voice?.id).toBe('ff_siwis');
		expect(voiceStore.useClone('clone-1')).toBe(false);
		fake.emit('models://status', installed('pocket'));
		expect(modelsStore.isInstalled('pocket')).toBe(true);
		expect(voiceStore.useClone('clone-1')).toBe(true);
		expect(preferencesStore.model('voice')).toBe('pocket');
		expect(voiceStore.voice?.id).toBe('clone-1');
	});

	it.each([
		['leaves the cloning model with no voice for the first model that speaks', ['kokoro', 'pocket'], 'pocket', [], 'kokoro'],
		['keeps the cloning model while a cloned voice is left', ['kokoro', 'pocket'], 'pocket', ['clone-1'], 'pocket'],
		['keeps the cloning model when no other model is installed', ['pocket'], 'pocket', [], 'pocket'],
		['leaves another model alone', ['kokoro', 'pocket'], 'kokoro', [], 'kokoro']
	])('%s', async (_, packs, preferred, clones, expected) => {
		const { fake, voiceStore, modelsStore, preferencesStore } = await ready({
			read_preferences: { voiceModel: preferred },
			list_packs: packs.map(installed)
		});
		fake.setAnswer('list_voices', voices.filter((v) => v.model !== 'pocket' || clones.includes(v.id)));
		await voiceStore.refresh();
		voiceStore.leaveEmptyCloning();
		expect(preferencesStore.model('voice')).toBe(expected);
		expect(modelsStore.selected('voice')?.id).toBe(expected);
	});

	it('exports the clip and reports any failure as output', async () => {
		const { fake, voiceStore } = await ready({ export_recording: true });
		voiceStore.script = 'A / B';
		await voiceStore.generate();
		await voiceStore.export();
		expect(voiceStore.exported).toBe(true);
		expect(fake.calls.find((c) => c.name === 'export_recording')?.args).toEqual({ id: 3, name: 'A B.wav' });
		fake.setAnswer('export_recording', { error: 'diskFull' });
		await voiceStore.export();
		expect(voiceStore.error).toBe('output');
	});
});
