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
