// Choosing and ordering catalog models for the models page and the cards.
import { languageLabel } from './format';
import type { Kind, Pack, PackStatus, SystemInfo } from './types';

export type SizeOption = 'any' | '100mb' | '1gb' | '4gb';
export type SortOption = 'recommended' | 'newest' | 'smallest' | 'name';

export interface ModelFilter {
	search: string;
	kind: 'all' | Kind;
	licence: string;
	size: SizeOption;
	sort: SortOption;
	favourites: boolean;
}

export const sizeLimits: Record<SizeOption, number> = {
	any: Infinity,
	'100mb': 100_000_000,
	'1gb': 1_000_000_000,
	'4gb': 4_000_000_000
};

export const defaultFilter = (): ModelFilter => ({
	search: '',
	kind: 'all',
	licence: 'all',
	size: 'any',
	sort: 'recommended',
	favourites: false
});

export function filterModels(
	catalog: Pack[],
	filter: ModelFilter,
	packs: Record<string, PackStatus | undefined>,
	favourites: string[]
): Pack[] {
	const search = filter.search.trim().toLowerCase();
	const size = (p: Pack) => packs[p.id]?.totalBytes ?? 0;
	const kept = catalog.filter(
		(p) =>
			`${p.name} ${p.author ?? ''}`.toLowerCase().includes(search) &&
			(filter.kind === 'all' || p.kind === filter.kind) &&
			(filter.licence === 'all' || p.licence === filter.licence) &&
			size(p) < sizeLimits[filter.size] &&
			(!filter.favourites || favourites.includes(p.id))
	);
	const collator = new Intl.Collator();
	const compare: Record<SortOption, ((a: Pack, b: Pack) => number) | null> = {
		recommended: null,
		newest: (a, b) => ((b.released ?? '') > (a.released ?? '') ? 1 : (b.released ?? '') < (a.released ?? '') ? -1 : 0),
		smallest: (a, b) => size(a) - size(b),
		name: (a, b) => collator.compare(a.name, b.name)
	};
	const order = compare[filter.sort];
	// Array.prototype.sort is stable, so equals keep catalog order.
	return order ? [...kept].sort(order) : kept;
}

export function licences(catalog: Pack[]): string[] {
	return [...new Set(catalog.map((p) => p.licence).filter((l): l is string => !!l))];
}

/** One language by name, or how many distinct languages there are. */
export function languageSummary(codes: string[] | undefined): string {
	const names = [...new Set((codes ?? []).map((c) => languageLabel(c).replace(/\s*\([^)]*\)\s*$/, '')))];
	if (names.length === 0) return '';
	return names.length === 1 ? names[0] : String(names.length);
}

/** Less memory than 90 % of what the model recommends. */
export function memoryShort(system: SystemInfo | null, pack: Pack): boolean {
	if (!system || !pack.recommendedMemory) return false;
	return system.memoryBytes < 0.9 * pack.recommendedMemory;
}
