import { wavBlobUrl, type Bridge } from '$lib/bridge';
import { toErrorCode } from '$lib/errors';
import { codePointLength } from '$lib/format';
import { musicLimits } from '$lib/limits';
import type { GenerationResult } from '$lib/types';
import { ClipHolder } from './clip.svelte';
import { hasLyricLine, parseSeed, seedValid } from './helpers';
import type { ModelsStore } from './models.svelte';
import type { PreferencesStore } from './preferences.svelte';

export class MusicStore extends ClipHolder {
	mode = $state<'instrumental' | 'song'>('instrumental');
	prompt = $state('');
	lyrics = $state('');
	language = $state('auto');
	songLength = $state<'auto' | 'custom'>('auto');
	songSeconds = $state(60);
	seconds = $state(30);
	tempo = $state<'auto' | 'custom'>('auto');
	bpm = $state(120);
	key = $state('auto');
	seed = $state('');
	stepsByModel = $state<Record<string, number>>({});
	guidance = $state(1);
	creativity = $state(0.85);
	processor = $state<'auto' | 'cpu'>('auto');
	generating = $state(false);
	progress = $state(0);
	/** Counts runs, so a page can give every run a bar of its own. */
	run = $state(0);

	length = $derived(codePointLength(this.prompt.trim()));
	lyricsLength = $derived(codePointLength(this.lyrics.trim()));
	isSong = $derived(this.mode === 'song');
	model = $derived.by(() => this.#models.selected('music'));
	steps = $derived.by(() => {
		const model = this.model;
		if (!model) return 0;
		return this.stepsByModel[model.id] ?? model.music?.steps ?? 0;
	});
	described = $derived(
		!this.generating && this.length >= 1 && this.length <= musicLimits.promptChars
	);
	ready = $derived.by(
		() =>
			this.described &&
			(!this.isSong ||
				(hasLyricLine(this.lyrics) && this.lyricsLength <= musicLimits.lyricsChars)) &&
			(!this.#preferences.advanced || seedValid(this.seed))
	);

	#started = false;
	readonly #models: ModelsStore;
	readonly #preferences: PreferencesStore;

	constructor(bridge: Bridge, models: ModelsStore, preferences: PreferencesStore) {
		super(bridge);
		this.#models = models;
		this.#preferences = preferences;
	}

	init(): void {
		if (!this.bridge.inAppShell() || this.#started) return;
		this.#started = true;
		this.bridge.listen('music://progress', (payload) => {
			if (this.generating && typeof payload === 'number') this.progress = payload;
		});
	}

	setSteps(n: number): void {
		if (this.model) this.stepsByModel[this.model.id] = n;
	}

	cancel(): Promise<unknown> {
		return this.bridge.invoke('cancel_music').catch(() => null);
	}

	async generate(): Promise<void> {
		const model = this.model;
		if (!this.ready || !model) return;
		const advanced = this.#preferences.advanced;
		this.generating = true;
		this.run++;
		this.progress = 0;
		this.error = null;
		const title = this.prompt.trim();
		const song = this.isSong;
		const request = {
			model: model.id,
			prompt: title,
			seconds: song ? (this.songLength === 'custom' ? this.songSeconds : 0) : this.seconds,
			song: song ? { lyrics: this.lyrics.trim(), language: this.language === 'auto' ? '' : this.language } : null,
			bpm: this.tempo === 'custom' ? this.bpm : 0,
			key: this.key === 'auto' ? '' : this.key,
			options: {
				seed: advanced ? parseSeed(this.seed) : null,
				steps: advanced ? this.steps : 0,
				guidance: advanced && model.music?.guidance ? this.guidance : 0,
				creativity: advanced ? this.creativity : 0,
				cpuOnly: advanced && this.processor === 'cpu'
			}
		};
		try {
			const result = await this.bridge.invoke<GenerationResult>('compose', { request });
			const bytes = await this.bridge.invokeBytesResult('read_recording', { id: result.id });
			this.replaceClip({ ...result, title, url: wavBlobUrl(bytes) });
		} catch (error) {
			const code = toErrorCode('music', error);
			if (code !== 'cancelled') this.error = code;
		} finally {
			this.generating = false;
		}
	}
}
