import { playable, renewUrl, revokeUrl } from './bridge';

/**
 * How many loads one Play may take. WebKitGTK 2.50 with GStreamer 1.22 fails a
 * load of a blob WAV now and then, each load on its own (a reload fails as
 * often as a first load): 18-26 % of 1,000 loads per run on a quiet machine,
 * 32 % (30 s) and 40 % (240 s) beside eight busy loops. At 42.5 %, the upper
 * 95 % bound of that worst run, 14 loads all fail for fewer than one Play in
 * 100,000 (0.425^14 = 6e-6).
 */
export const loadLimit = 14;

/** How long a Play may go without moving while the element has no data before its load counts as failed. */
export const stallMs = 4000;
const watchMs = 250;

// The element's ready states the watch tells apart.
const HAVE_NOTHING = 0;
const HAVE_CURRENT_DATA = 2;

/**
 * One sound (a `wavBlobUrl`) playing in one audio element, for every player of
 * the page. A Play whose load the element cannot read, or that sits without
 * data, loads the same bytes again under a fresh object URL (the one made
 * before is revoked), up to `loadLimit` loads counted afresh at every Play and
 * after every load that played; then the failure is reported. Bytes with no
 * samples fail at once. The URL given stays its holder's to revoke.
 */
export class Playback {
	readonly #audio: HTMLAudioElement;
	readonly #url: string;
	readonly #onfailure: (reason: unknown) => void;
	// The fresh URL the element plays, when one was made here.
	#own: string | null = null;
	// Loads the current Play has taken, the one in place included.
	#loads = 1;
	// Playing was asked for and not paused since, so a reload plays on.
	#wanted = false;
	// The load in place failed while nobody wanted it or after the Play gave up: a Play loads afresh.
	#broken = false;
	#disposed = false;
	// The element said its data stopped coming during this load.
	#stalled = false;
	#watch: ReturnType<typeof setInterval> | undefined;
	// Where the element was last seen playing, and when (or when that was last reset).
	#seenTime = 0;
	#seenAt = 0;
	readonly #onError = () => this.#loadFailed(this.#audio.error);
	readonly #onEnded = () => this.#rest();
	readonly #onStalled = () => (this.#stalled = true);
	readonly #onProgress = () => (this.#stalled = false);
	readonly #onTime = () => this.#check();

	constructor(audio: HTMLAudioElement, url: string, onfailure: (reason: unknown) => void = () => {}) {
		this.#audio = audio;
		this.#url = url;
		this.#onfailure = onfailure;
		audio.addEventListener('error', this.#onError);
		audio.addEventListener('ended', this.#onEnded);
		audio.addEventListener('stalled', this.#onStalled);
		audio.addEventListener('progress', this.#onProgress);
		audio.addEventListener('timeupdate', this.#onTime);
		audio.src = url;
	}

	/** The loads the current Play has taken, the one in place included. */
	get loads(): number {
		return this.#loads;
	}

	/** Plays, with a fresh count of loads; bytes with no samples are reported at once. */
	play(): void {
		if (this.#disposed) return;
		if (!playable(this.#url)) {
			// Reported after the caller's own update, as a failed load would be.
			queueMicrotask(() => {
				if (!this.#disposed) this.#giveUp(new Error('no samples'));
			});
			return;
		}
		this.#wanted = true;
		this.#loads = 1;
		if (this.#broken) {
			const fresh = renewUrl(this.#url);
			if (!fresh) return this.#giveUp(this.#audio.error);
			this.#load(fresh);
		}
		this.#seen();
		this.#watch ??= setInterval(() => this.#check(), watchMs);
		this.#start();
	}

	pause(): void {
		this.#rest();
		this.#audio.pause();
	}

	/** Lets go of the element and revokes the URL made here. */
	dispose(): void {
		this.#disposed = true;
		this.#rest();
		const audio = this.#audio;
		audio.removeEventListener('error', this.#onError);
		audio.removeEventListener('ended', this.#onEnded);
		audio.removeEventListener('stalled', this.#onStalled);
		audio.removeEventListener('progress', this.#onProgress);
		audio.removeEventListener('timeupdate', this.#onTime);
		revokeUrl(this.#own);
		this.#own = null;
	}

	#start(): void {
		this.#audio.play()?.catch?.((error: unknown) => {
			// A pause or a new source cuts a play short, and a source the
			// element cannot read comes with an error event of its own.
			if (error instanceof DOMException && (error.name === 'AbortError' || error.name === 'NotSupportedError'))
				return;
			if (!this.#disposed) this.#giveUp(error);
		});
	}

	// Nobody waits for it to play any more.
	#rest(): void {
		this.#wanted = false;
		clearInterval(this.#watch);
		this.#watch = undefined;
	}

	#seen(): void {
		this.#seenTime = this.#audio.currentTime;
		this.#seenAt = Date.now();
	}

	// A load that plays starts a fresh count; one that has sat with no data for
	// `stallMs` since the Play, its load or its last move has failed.
	#check(): void {
		if (!this.#wanted || this.#disposed) return;
		const audio = this.#audio;
		if (audio.readyState >= HAVE_CURRENT_DATA && audio.currentTime !== this.#seenTime) {
			this.#seen();
			this.#loads = 1;
			return;
		}
		if (Date.now() - this.#seenAt < stallMs) return;
		if (audio.readyState === HAVE_NOTHING || (this.#stalled && audio.buffered.length === 0))
			this.#loadFailed(new Error('stalled'));
	}

	#loadFailed(reason: unknown): void {
		if (this.#disposed || this.#broken) return;
		if (!this.#wanted) {
			this.#broken = true;
			return;
		}
		const fresh = this.#loads < loadLimit ? renewUrl(this.#url) : null;
		if (!fresh) return this.#giveUp(reason);
		this.#loads++;
		this.#load(fresh);
		this.#start();
	}

	#load(fresh: string): void {
		const audio = this.#audio;
		const time = audio.currentTime;
		revokeUrl(this.#own);
		this.#own = fresh;
		this.#broken = false;
		this.#stalled = false;
		audio.src = fresh;
		if (time > 0) audio.currentTime = time;
		this.#seen();
	}

	#giveUp(reason: unknown): void {
		this.#broken = true;
		this.#rest();
		// An element still waiting for data would otherwise go on saying it plays.
		this.#audio.pause();
		this.#onfailure(reason);
	}
}
