// Everything the page asks of the application goes through this module:
// commands are POSTs the shell answers in any order, events arrive through a
// dispatcher the shell calls, and window controls are shell requests.

import { wavHasSamples } from './wav';

export type EventHandler = (payload: unknown) => void;

/** A failed command rejects with the bare error code the application sent. */
async function answer(response: Response): Promise<unknown> {
	const type = response.headers.get('content-type') ?? '';
	if (!response.ok) throw await response.text();
	if (type.startsWith('application/octet-stream')) return new Uint8Array(await response.arrayBuffer());
	const text = await response.text();
	return text === '' ? null : JSON.parse(text);
}

/**
 * The page's link to the application through the window it runs in. Made
 * once the shell has named itself: inside the application's window it takes
 * over the event dispatcher.
 */
export class Bridge {
	readonly #win: Window | undefined;
	#listeners = new Map<string, Set<EventHandler>>();
	#readySent = false;
	#dispatch = (name: string, payload: unknown): void => {
		for (const handler of [...(this.#listeners.get(name) ?? [])]) {
			try {
				handler(payload);
			} catch (error) {
				console.error(error);
			}
		}
	};

	constructor(win: Window | undefined = typeof window !== 'undefined' ? window : undefined) {
		this.#win = win;
		if (win && this.inAppShell()) win.__larkostra_event = this.#dispatch;
	}

	/** True inside the application's window; a plain browser gets no commands. */
	inAppShell(): boolean {
		return this.#win?.__LARKOSTRA_SHELL__ != null;
	}

	/** The shell names its platform; a plain browser is judged by its user agent. */
	isMacOS(): boolean {
		const shell = this.#win?.__LARKOSTRA_SHELL__;
		if (shell) return shell.platform === 'macos';
		return typeof navigator !== 'undefined' && navigator.userAgent.includes('Macintosh');
	}

	#post(path: string, body: BodyInit, type: string): Promise<unknown> {
		// A plain browser has no application behind it: nothing is sent.
		if (!this.#win || !this.inAppShell()) return Promise.reject('unavailable');
		return this.#win.fetch(path, { method: 'POST', headers: { 'content-type': type }, body }).then(answer);
	}

	invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
		return this.#post(`/__ipc/${command}`, JSON.stringify(args), 'application/json') as Promise<T>;
	}

	/** A command whose argument is raw bytes (recorded samples). */
	invokeBytes<T = unknown>(command: string, bytes: ArrayBuffer | Uint8Array): Promise<T> {
		const body = bytes instanceof Uint8Array ? bytes.slice().buffer : bytes;
		return this.#post(`/__ipc/${command}`, body, 'application/octet-stream') as Promise<T>;
	}

	/** Raw answers (WAV bytes) of the read commands. */
	async invokeBytesResult(command: string, args: Record<string, unknown>): Promise<Uint8Array> {
		const value = await this.invoke(command, args);
		if (value instanceof Uint8Array) return value;
		throw 'unexpected';
	}

	/** Subscribes to an application event; the answer unsubscribes. */
	listen(name: string, handler: EventHandler): () => void {
		let set = this.#listeners.get(name);
		if (!set) this.#listeners.set(name, (set = new Set()));
		set.add(handler);
		return () => set.delete(handler);
	}

	#shell(op: string): Promise<unknown> {
		if (!this.inAppShell()) return Promise.resolve(null);
		return this.#post(`/__shell/${op}`, '{}', 'application/json');
	}

	/** Tells the shell the dispatcher and the stores' listeners are in place. */
	ready(): void {
		if (this.#readySent || !this.inAppShell()) return;
		this.#readySent = true;
		if (this.#win && !this.#win.__larkostra_event) this.#win.__larkostra_event = this.#dispatch;
		this.#shell('ready').catch(() => {});
	}

	readonly windowControls = {
		minimize: () => this.#shell('minimize').catch(() => null),
		toggleMaximize: () => this.#shell('toggle_maximize').catch(() => null),
		close: () => this.#shell('close').catch(() => null),
		startDragging: () => this.#shell('start_dragging').catch(() => null)
	};

	async appVersion(): Promise<string | null> {
		if (!this.inAppShell()) return null;
		const value = await this.#shell('app_version');
		return typeof value === 'string' ? value : null;
	}
}

// The blob behind each object URL handed out, until it is revoked, and whether
// its bytes hold samples to play: a player that cannot read its source loads
// the same bytes again under a fresh URL, and one with nothing to play says so at once.
const blobs = new Map<string, { blob: Blob; playable: boolean }>();

function blobUrl(blob: Blob, playable: boolean): string {
	const url = URL.createObjectURL(blob);
	blobs.set(url, { blob, playable });
	return url;
}

/** Wraps WAV bytes as an object URL; whoever holds it revokes it when done. */
export function wavBlobUrl(bytes: Uint8Array | ArrayBuffer): string {
	const view = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
	return blobUrl(new Blob([bytes as BlobPart], { type: 'audio/wav' }), wavHasSamples(view));
}

/** A new object URL for the bytes behind `url`, held as that one is; null once `url` is revoked. */
export function renewUrl(url: string): string | null {
	const held = blobs.get(url);
	return held ? blobUrl(held.blob, held.playable) : null;
}

/** False when the bytes behind `url` hold no samples; a URL made elsewhere is left to the web view. */
export function playable(url: string): boolean {
	return blobs.get(url)?.playable ?? true;
}

export function revokeUrl(url: string | null | undefined): void {
	if (!url) return;
	blobs.delete(url);
	URL.revokeObjectURL(url);
}
