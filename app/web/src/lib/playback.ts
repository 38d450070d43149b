import { renewUrl, revokeUrl } from './bridge';

/** How many times a player loads its sound again after the web view could not read it. */
export const reloadLimit = 3;

/**
 * One sound (a `wavBlobUrl`) playing in one audio element, for every player of
 * the page. When the element cannot read its source, the same bytes are loaded
 * again under a fresh object URL (the one made before is revoked), up to
 * `reloadLimit` times; after that the failure is reported. The URL given stays
 * its holder's to revoke.
 */
export class Playback {
	readonly #audio: HTMLAudioElement;
	readonly #url: string;
	readonly #onfailure: (reason: unknown) => void;
	// The fresh URL the element plays, when one was made here.
	#own: string | null = null;
	#reloads = 0;
	// Playing was asked for and not paused since, so a reload plays on.
	#wanted = false;
	#failed = false;
	#disposed = false;
	readonly #onError = () => this.#sourceFailed(this.#audio.error);
	readonly #onEnded = () => (this.#wanted = false);

	constructor(audio: HTMLAudioElement, url: string, onfailure: (reason: unknown) => void = () => {}) {
		this.#audio = audio;
		this.#url = url;
		this.#onfailure = onfailure;
		audio.addEventListener('error', this.#onError);
		audio.addEventListener('ended', this.#onEnded);
		audio.src = url;
	}

	/** The reloads used so far. */
	get reloads(): number {
		return this.#reloads;
	}

	/** Plays; after a reported failure it starts over with a fresh load. */
	play(): void {
		if (this.#disposed) return;
		this.#wanted = true;
		if (this.#failed) {
			this.#failed = false;
			this.#reloads = 0;
			const fresh = renewUrl(this.#url);
			if (!fresh) return this.#giveUp(this.#audio.error);
			this.#load(fresh);
		}
		this.#start();
	}

	pause(): void {
		this.#wanted = false;
		this.#audio.pause();
	}

	/** Lets go of the element and revokes the URL made here. */
	dispose(): void {
		this.#disposed = true;
		this.#audio.removeEventListener('error', this.#onError);
		this.#audio.removeEventListener('ended', this.#onEnded);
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

	#sourceFailed(reason: unknown): void {
		if (this.#disposed || this.#failed) return;
		const fresh = this.#reloads < reloadLimit ? renewUrl(this.#url) : null;
		if (!fresh) return this.#giveUp(reason);
		this.#reloads++;
		this.#load(fresh);
		if (this.#wanted) this.#start();
	}

	#load(fresh: string): void {
		const audio = this.#audio;
		const time = audio.currentTime;
		revokeUrl(this.#own);
		this.#own = fresh;
		audio.src = fresh;
		if (time > 0) audio.currentTime = time;
	}

	#giveUp(reason: unknown): void {
		this.#failed = true;
		this.#wanted = false;
		this.#onfailure(reason);
	}
}
