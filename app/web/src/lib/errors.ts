import { uiText } from './text';

// The codes each area knows; any other rejection becomes the area's default.
const areas = {
	voice: {
		codes: ['notInstalled', 'noSpeech', 'tooLong', 'model', 'output', 'reference', 'request', 'engine', 'cancelled'],
		fallback: 'engine'
	},
	music: { codes: ['notInstalled', 'model', 'output', 'request', 'engine', 'cancelled'], fallback: 'engine' },
	mix: { codes: ['missing', 'audio', 'diskFull', 'output', 'request'], fallback: 'output' },
	library: { codes: ['missing', 'mismatch', 'diskFull', 'storage'], fallback: 'storage' },
	models: { codes: ['unknownPack', 'network', 'corrupt', 'diskFull', 'storage', 'locationMissing'], fallback: 'storage' },
	clones: {
		codes: ['tooShort', 'tooQuiet', 'audio', 'microphone', 'consent', 'name', 'missing', 'storage'],
		fallback: 'storage'
	}
} as const;

export type ErrorArea = keyof typeof areas;

export function toErrorCode(area: ErrorArea, value: unknown): string {
	const { codes, fallback } = areas[area];
	const known = (v: unknown): v is string => typeof v === 'string' && (codes as readonly string[]).includes(v);
	if (known(value)) return value;
	// The page raises its own clone errors (microphone, audio) as exceptions.
	if (area === 'clones' && value instanceof Error && known(value.message)) return value.message;
	return fallback;
}

/** The message for a code; the empty text for codes that show nothing. */
export function errorMessage(area: ErrorArea, code: string | null | undefined): string {
	if (code == null) return '';
	const table = uiText.errors[area] as Record<string, string>;
	return Object.hasOwn(table, code) ? table[code] : table[areas[area].fallback];
}
