import { describe, expect, it } from 'vitest';
import { defaultFilter, filterModels, languageSummary, memoryShort } from './catalog';
import type { Pack, PackStatus } from './types';

const pack = (id: string, kind: 'voice' | 'music', extra: Partial<Pack> = {}): Pack => ({
	id,
	kind,
	name: id,
	voice: kind === 'voice' ? { family: 'kokoro' } : null,
	music: kind === 'music' ? {} : null,
	...extra
});
const catalog = [
	pack('voice', 'voice', { name: 'Kokoro Voices', author: 'Hexgrad', licence: 'Apache-2.0', released: '2025-01-10' }),
	pack('kitten', 'voice', { name: 'Kitten Mini', author: 'KittenML', licence: 'Apache-2.0', released: '2025-08-01' }),
	pack('music', 'music', { name: 'Ace Turbo', author: 'ACE', licence: 'MIT', released: '2025-08-01' }),
	pack('xl', 'music', { name: 'Ace XL', author: 'ACE', licence: 'MIT', released: '2024-02-01' })
];
const status = (id: string, totalBytes: number): PackStatus => ({
	id,
	state: 'available',
	downloadedBytes: 0,
	totalBytes,
	downloadBytes: totalBytes,
	error: null
});
const packs = { voice: status('voice', 300_000_000), kitten: status('kitten', 50_000_000), xl: status('xl', 5e9) };
const ids = (list: Pack[]) => list.map((p) => p.id);

describe('filterModels', () => {
	it.each([
		[{}, ['voice', 'kitten', 'music', 'xl']],
		[{ search: '  KITTEN ' }, ['kitten']],
		[{ search: 'ace' }, ['music', 'xl']],
		[{ search: 'hexgrad' }, ['voice']],
		[{ kind: 'music' }, ['music', 'xl']],
		[{ licence: 'Apache-2.0' }, ['voice', 'kitten']],
		// a model whose status is unknown counts as size 0
		[{ size: '100mb' }, ['kitten', 'music']],
		[{ size: '4gb' }, ['voice', 'kitten', 'music']],
		[{ favourites: true }, ['xl']],
		// equal dates keep catalog order
		[{ sort: 'newest' }, ['kitten', 'music', 'voice', 'xl']],
		[{ sort: 'smallest' }, ['music', 'kitten', 'voice', 'xl']],
		[{ sort: 'name' }, ['music', 'xl', 'kitten', 'voice']]
	] as const)('%j gives %j', (change, expected) => {
		expect(ids(filterModels(catalog, { ...defaultFilter(), ...change }, packs, ['xl']))).toEqual(expected);
	});
});

describe('languageSummary', () => {
	it.each([
		[[], ''],
		[['en-us', 'en-gb'], 'English'],
		[['fr'], 'French'],
		[['en-us', 'en-gb', 'fr', 'ja'], '3']
	])('%j gives %j', (codes, expected) => expect(languageSummary(codes)).toBe(expected));
});

describe('memoryShort', () => {
	const gib = 1024 ** 3;
	it.each([
		[8 * gib, 8 * gib, false],
		[8 * gib, 12 * gib, true],
		[0.9 * 10 * gib, 10 * gib, false]
	])('memory %d against %d', (memory, recommended, expected) => {
		const system = { memoryBytes: memory, freeDiskBytes: 0, cpuThreads: 8 };
		expect(memoryShort(system, pack('x', 'voice', { recommendedMemory: recommended }))).toBe(expected);
	});
});
