import { revokeUrl, wavBlobUrl, type Bridge } from '$lib/bridge';
import { toErrorCode } from '$lib/errors';
import { codePointLength } from '$lib/format';
import { Playback } from '$lib/playback';
import type { GenerationResult, VoiceInfo } from '$lib/types';
import { ClipHolder } from './clip.svelte';
import { Latest } from './latest';
import { pickVoice } from './helpers';
import type { ModelsStore } from './models.svelte';
import type { PreferencesStore } from './preferences.svelte';

export const scriptLimit = 10_000;

export class VoiceStore extends ClipHolder {
	voices = $state<VoiceInfo[]>([]);
	choice = $state<VoiceInfo | null>(null);
	script = $state('');
	speed = $state(1);
	pause = $state(1);
	threads = $state(0);
	steps = $state(0);
	activity = $state<'idle' | 'preview' | 'generate'>('idle');
	progress = $state(0);
	/** Counts runs, so a page can give every run a bar of its own. */
	run = $state(0);

	available = $derived.by(() => {
		const model = this.#models.selected('voice');
		return model ? this.voices.filter((v) => v.model === model.id) : [];
	});
	voice = $derived(pickVoice(this.available, this.choice));
	length = $derived(codePointLength(this.script));
	ready = $derived(
		this.activity === 'idle' && this.voice !== null && this.script.trim() !== '' && this.length <= scriptLimit
	);

	#listing = new Latest();
	#started = false;
	// The preview plays outside any page; a stop or a newer run supersedes a
	// preview whose audio is still being read.
	#preview: { playback: Playback | null; url: string | null; ticket: number } = {
		playback: null,
		url: null,
		ticket: 0
	};
	readonly #models: ModelsStore;
	readonly #preferences: PreferencesStore;

	constructor(bridge: Bridge, models: ModelsStore, preferences: PreferencesStore) {
		super(bridge);
		this.#models = models;
		this.#preferences = preferences;
	}

	async init(): Promise<void> {
		if (!this.bridge.inAppShell() || this.#started) return;
		this.#started = true;
		this.bridge.listen('voice://progress', (payload) => {
			if (this.activity !== 'idle' && typeof payload === 'number') this.progress = payload;
		});
		await this.refresh();
	}

	async refresh(): Promise<void> {
		if (!this.bridge.inAppShell()) return;
		const ticket = this.#listing.ask();
		try {
			const voices = await this.bridge.invoke<VoiceInfo[]>('list_voices');
			if (this.#listing.accept(ticket) && Array.isArray(voices)) this.voices = voices;
		} catch {
			/* keeps the voices listed before */
		}
	}

	setVoice(id: string): void {
		this.choice = this.available.find((v) => v.id === id) ?? null;
	}

	setLanguage(code: string): void {
		const matching = this.available.filter((v) => v.language === code);
		const current = this.voice;
		this.choice = matching.find((v) => current && v.name === current.name) ?? matching[0] ?? null;
	}

	useClone(id: string): boolean {
		const cloning = this.#models.cloning;
		if (!cloning || !this.#models.isInstalled(cloning.id)) return false;
		this.#preferences.setModel('voice', cloning.id);
		this.setVoice(id);
		return true;
	}

	/**
	 * The cloning model speaks only with cloned voices: once none is left, the
	 * first installed model that has voices is chosen instead, as at first start.
	 */
	leaveEmptyCloning(): void {
		const cloning = this.#models.cloning;
		if (!cloning || this.#models.selected('voice')?.id !== cloning.id || this.available.length > 0) return;
		const speaking = this.#models
			.installed('voice')
			.find((p) => this.voices.some((v) => v.model === p.id));
		if (speaking) this.#preferences.setModel('voice', speaking.id);
	}

	clearError(): void {
		this.error = null;
	}

	cancel(): Promise<unknown> {
		return this.bridge.invoke('cancel_speech').catch(() => null);
	}

	playPreview(): Promise<void> {
		return this.#run('preview');
	}

	generate(): Promise<void> {
		return this.#run('generate');
	}

	/** Silences the preview and drops one still being read. */
	stopPreview(): void {
		const preview = this.#preview;
		preview.ticket++;
		preview.playback?.pause();
		preview.playback?.dispose();
		revokeUrl(preview.url);
		preview.playback = null;
		preview.url = null;
	}

	async #run(kind: 'preview' | 'generate'): Promise<void> {
		const voice = this.voice;
		if (!this.ready || !voice) return;
		const advanced = this.#preferences.advanced;
		this.stopPreview();
		const ticket = this.#preview.ticket;
		this.activity = kind;
		this.run++;
		this.progress = 0;
		this.error = null;
		const title = this.script.trim();
		const request = {
			text: this.script,
			model: voice.model,
			voice: voice.id,
			speed: this.speed,
			preview: kind === 'preview',
			pause: advanced ? this.pause : 1,
			threads: advanced ? this.threads : 0,
			steps: advanced ? this.steps : 0
		};
		try {
			const result = await this.bridge.invoke<GenerationResult>('speak', { request });
			const read = kind === 'preview' ? 'read_take' : 'read_recording';
			const bytes = await this.bridge.invokeBytesResult(read, { id: result.id });
			if (kind === 'generate') {
				this.replaceClip({ ...result, title, url: wavBlobUrl(bytes) });
			} else if (ticket === this.#preview.ticket) {
				// A preview that cannot play is let go without a word.
				const url = wavBlobUrl(bytes);
				const playback = new Playback(new Audio(), url);
				this.#preview = { playback, url, ticket };
				playback.play();
			}
		} catch (error) {
			const code = toErrorCode('voice', error);
			if (code !== 'cancelled') this.error = code;
		} finally {
			this.activity = 'idle';
		}
	}
}
