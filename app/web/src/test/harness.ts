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
 * as the web view reports it: an error event, and a play after it rejected.
 */
export class FakeAudio extends EventTarget {
	currentTime = 0;
	paused = true;
	error: { code: number } | null = null;
	readonly sources: string[] = [];
	readonly plays: string[] = [];
	#src = '';

	get src(): string {
		return this.#src;
	}

	// A new source is a new load: the last error and the position go.
	set src(url: string) {
		this.#src = url;
		this.error = null;
		this.currentTime = 0;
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
}
