import { decodeToMono24k, floatBytes, Recorder } from '$lib/audio';
import { revokeUrl, wavBlobUrl, type Bridge } from '$lib/bridge';
import { toErrorCode } from '$lib/errors';
import { Latest } from './latest';
import type { VoiceStore } from './voice.svelte';

export type Consent = 'own' | 'permission';

export interface ClonedVoice {
	id: string;
	name: string;
	consent: Consent;
	createdMs: number;
	durationMs: number;
	peaks: number[];
}

export interface SampleSummary {
	durationMs: number;
	peaks: number[];
}

export class ClonesStore {
	voices = $state<ClonedVoice[]>([]);
	loaded = $state(false);
	playing = $state<{ id: string; url: string } | null>(null);
	sample = $state<(SampleSummary & { url: string }) | null>(null);
	recording = $state(false);
	elapsed = $state(0);
	busy = $state(false);
	error = $state<string | null>(null);

	#recorder = new Recorder((seconds) => (this.elapsed = seconds));
	#listing = new Latest();
	// Every discard starts a new sample generation; a check that answers for
	// an older generation is dropped, so a discarded sample never comes back.
	#generation = 0;
	#playTicket = 0;
	#checks = 0;
	readonly #bridge: Bridge;
	readonly #voice: VoiceStore;

	constructor(bridge: Bridge, voice: VoiceStore) {
		this.#bridge = bridge;
		this.#voice = voice;
	}

	refresh(): Promise<boolean> {
		if (!this.#bridge.inAppShell()) return Promise.resolve(false);
		return this.#run(() => this.#list());
	}

	record(): Promise<boolean> {
		this.discard();
		this.elapsed = 0;
		return this.#run(async () => {
			this.recording = await this.#recorder.start((blob) => {
				this.recording = false;
				if (blob) this.#run(() => this.#check(blob));
			});
		});
	}

	stop(): void {
		this.#recorder.stop();
	}

	choose(file: Blob): Promise<boolean> {
		this.discard();
		return this.#run(() => this.#check(file));
	}

	discard(): void {
		this.#generation++;
		this.#recorder.cancel();
		this.recording = false;
		revokeUrl(this.sample?.url);
		this.sample = null;
		if (this.#bridge.inAppShell()) this.#bridge.invoke('discard_sample').catch(() => {});
	}

	create(name: string, consent: Consent): Promise<boolean> {
		return this.#run(async () => {
			await this.#bridge.invoke('create_clone', { name, consent });
			this.discard();
			await this.#list();
			await this.#voice.refresh();
		});
	}

	play(id: string): Promise<boolean> {
		this.close();
		const ticket = this.#playTicket;
		return this.#run(async () => {
			const bytes = await this.#bridge.invokeBytesResult('read_clone', { id });
			if (ticket === this.#playTicket) this.playing = { id, url: wavBlobUrl(bytes) };
		});
	}

	/** The playing clone's audio would not play: the page's error line says so. */
	playbackFailed(id: string, reason: unknown): void {
		if (this.playing?.id === id) this.error = toErrorCode('clones', reason);
	}

	/** The checked sample's audio would not play: the form's error line says so. */
	sampleFailed(reason: unknown): void {
		if (this.sample) this.error = toErrorCode('clones', reason);
	}

	close(): void {
		this.#playTicket++;
		revokeUrl(this.playing?.url);
		this.playing = null;
	}

	rename(id: string, name: string): Promise<boolean> {
		return this.#run(async () => {
			await this.#bridge.invoke('rename_clone', { id, name });
			await this.#list();
			await this.#voice.refresh();
		});
	}

	delete(id: string): Promise<boolean> {
		return this.#run(async () => {
			if (this.playing?.id === id) this.close();
			await this.#bridge.invoke('delete_clone', { id });
			await this.#list();
			await this.#voice.refresh();
			this.#voice.leaveEmptyCloning();
		});
	}

	async #check(audio: Blob): Promise<void> {
		const generation = this.#generation;
		const stale = () => generation !== this.#generation;
		this.#checks++;
		try {
			const samples = await decodeToMono24k(audio);
			if (stale()) return;
			const summary = await this.#bridge.invokeBytes<SampleSummary>('check_sample', floatBytes(samples));
			if (stale()) return this.#dropLate();
			const bytes = await this.#bridge.invokeBytesResult('read_sample', {});
			if (stale()) return this.#dropLate();
			this.sample = { ...summary, url: wavBlobUrl(bytes) };
		} catch (error) {
			if (!stale()) throw error;
		} finally {
			this.#checks--;
		}
	}

	// A check that landed after its sample was discarded left a pending
	// sample in the application; drop it there too unless a newer one is on its way.
	#dropLate(): void {
		if (!this.sample && this.#checks === 1) this.#bridge.invoke('discard_sample').catch(() => {});
	}

	async #list(): Promise<void> {
		const ticket = this.#listing.ask();
		try {
			const list = await this.#bridge.invoke<ClonedVoice[]>('list_clones');
			if (this.#listing.accept(ticket)) this.voices = Array.isArray(list) ? list : [];
		} finally {
			this.loaded = true;
		}
	}

	async #run(operation: () => Promise<unknown>): Promise<boolean> {
		this.error = null;
		this.busy = true;
		try {
			await operation();
			return true;
		} catch (error) {
			this.error = toErrorCode('clones', error);
			return false;
		} finally {
			this.busy = false;
		}
	}
}
