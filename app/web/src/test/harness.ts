import { vi } from 'vitest';
import { Bridge } from '$lib/bridge';
import { createStores } from '$lib/stores/create';
import { installFakeShell } from './fake-shell.js';

export type FakeShell = ReturnType<typeof installFakeShell>;

/**
 * Waits until `condition` holds, letting the stores' promises and the fake
 * shell's answers run in between. The limit only guards against a hang.
 */
export async function waitFor(condition: () => boolean, what = 'the condition', limit = 120_000): Promise<void> {
	const end = Date.now() + limit;
	while (!condition()) {
		if (Date.now() > end) throw new Error(`still waiting for ${what}`);
		await new Promise((r) => setTimeout(r, 0));
	}
}

/**
 * A fresh bridge and stores behind a fake shell in a window of their own, so
 * nothing an earlier test left running reaches them.
 */
export async function freshStores(config: Parameters<typeof installFakeShell>[1] = {}) {
	const { fake, bridge } = freshBridge(config);
	return { fake, ...createStores(bridge) };
}

/** A bridge over a fake shell in a window of its own. */
export function freshBridge(config: Parameters<typeof installFakeShell>[1] = {}) {
	const win = {} as Window;
	const fake = installFakeShell(win, config);
	return { fake, bridge: new Bridge(win) };
}

export function wav(n = 8): { bytes: number[] } {
	return { bytes: Array.from({ length: n }, (_, i) => i) };
}

/** Counts object URLs handed out and revoked. */
export function trackUrls() {
	const live = new Set<string>();
	const made: string[] = [];
	const create = vi.spyOn(URL, 'createObjectURL').mockImplementation(() => {
		const url = `blob:test/${made.length}`;
		made.push(url);
		live.add(url);
		return url;
	});
	const revoke = vi.spyOn(URL, 'revokeObjectURL').mockImplementation((url: string) => {
		live.delete(url);
	});
	return {
		live,
		made,
		restore() {
			create.mockRestore();
			revoke.mockRestore();
		}
	};
}

/**
 * An audio element as the players use it: the sources it was given in turn
 * and the sources each play call found. `fail` makes the current source fail
 * as the web view reports it: an error event, and a play after it rejected;
 * `advance` makes it play on, `stall` says its data stopped coming.
 */
export class FakeAudio extends EventTarget {
	currentTime = 0;
	paused = true;
	readyState = 0;
	buffered = { length: 0 };
	error: { code: number } | null = null;
	readonly sources: string[] = [];
	readonly plays: string[] = [];
	#src = '';

	get src(): string {
		return this.#src;
	}

	// A new source is a new load: the last error, the position and the data go.
	set src(url: string) {
		this.#src = url;
		this.error = null;
		this.currentTime = 0;
		this.readyState = 0;
		this.buffered = { length: 0 };
		this.sources.push(url);
	}

	play(): Promise<void> {
		this.plays.push(this.#src);
		if (this.error) return Promise.reject(new DOMException('The operation is not supported.', 'NotSupportedError'));
		this.paused = false;
		return Promise.resolve();
	}

	pause(): void {
		this.paused = true;
	}

	/** The current source cannot be read. */
	fail(): void {
		this.error = { code: 4 };
		this.dispatchEvent(new Event('error'));
	}

	/** The current source plays on by `seconds`. */
	advance(seconds = 0.25): void {
		this.readyState = 4;
		this.buffered = { length: 1 };
		this.currentTime += seconds;
		this.dispatchEvent(new Event('timeupdate'));
	}

	/** The element says the data of its source stopped coming. */
	stall(): void {
		this.dispatchEvent(new Event('stalled'));
	}
}

/**
 * WAV bytes as the application writes them (16-bit stereo at 48 kHz): a header
 * promising `frames` frames of which `present` follow, with `extra` chunks
 * (id, body length) between the format and the data.
 */
export function wavBytes({
	frames,
	present = frames,
	extra = []
}: {
	frames: number;
	present?: number;
	extra?: [string, number][];
}): Uint8Array {
	// Each chunk: id, the length its header gives, the length that follows.
	const chunks: [string, number, number][] = [
		['fmt ', 16, 16],
		...extra.map(([id, n]): [string, number, number] => [id, n, n]),
		['data', frames * 4, present * 4]
	];
	const size = 12 + chunks.reduce((sum, [, , n]) => sum + 8 + n + (n & 1), 0);
	const bytes = new Uint8Array(size);
	const view = new DataView(bytes.buffer);
	const put = (at: number, text: string) => [...text].forEach((c, i) => (bytes[at + i] = c.charCodeAt(0)));
	put(0, 'RIFF');
	view.setUint32(4, size - 8, true);
	put(8, 'WAVE');
	let at = 12;
	for (const [id, declared, n] of chunks) {
		put(at, id);
		view.setUint32(at + 4, declared, true);
		if (id === 'fmt ') {
			view.setUint16(at + 8, 1, true);
			view.setUint16(at + 10, 2, true);
			view.setUint32(at + 12, 48_000, true);
			view.setUint32(at + 16, 48_000 * 4, true);
			view.setUint16(at + 20, 4, true);
			view.setUint16(at + 22, 16, true);
		}
		at += 8 + n + (n & 1);
	}
	return bytes;
}
