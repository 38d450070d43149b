import { vi } from 'vitest';
import { installFakeShell } from './fake-shell.js';

export type FakeShell = ReturnType<typeof installFakeShell>;

/** Lets every settled promise run its continuations. */
export async function settle(): Promise<void> {
	for (let i = 0; i < 20; i++) await new Promise((r) => setTimeout(r, 0));
}

/** Fresh store modules behind a fresh fake shell. */
export async function freshStores(config: Parameters<typeof installFakeShell>[1] = {}) {
	vi.resetModules();
	const fake = installFakeShell(globalThis, config);
	const stores = await import('$lib/stores');
	return { fake, ...stores };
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
