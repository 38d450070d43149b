// Text formatters shared by every page.
import { uiText } from './text';

export function formatDuration(seconds: number): string {
	if (typeof seconds !== 'number' || !Number.isFinite(seconds) || seconds < 0) return '0:00';
	const whole = Math.floor(seconds);
	return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, '0')}`;
}

const byteUnits = ['B', 'KB', 'MB', 'GB', 'TB'];

export function formatBytes(bytes: number): string {
	const value = Number.isFinite(bytes) ? bytes : 0;
	const index = value > 0 ? Math.min(Math.max(Math.floor(Math.log10(value) / 3), 0), byteUnits.length - 1) : 0;
	const scaled = value / 1000 ** index;
	return `${index >= 3 ? scaled.toFixed(1) : Math.round(scaled)} ${byteUnits[index]}`;
}

// A size the catalog may not know: an unknown (zero) size shows nothing.
export function formatKnownBytes(bytes: number): string {
	return bytes > 0 ? formatBytes(bytes) : '';
}

export function formatMemory(bytes: number): string {
	return `${Math.round(bytes / 1024 ** 3)} GB`;
}

export function percentOf(done: number, total: number): number {
	return total === 0 ? 0 : Math.floor((done / total) * 100);
}

// Building a formatter costs far more than using one; long lists format thousands of dates.
let dateTime: Intl.DateTimeFormat | null = null;

export function formatDateTime(ms: number): string {
	dateTime ??= new Intl.DateTimeFormat(undefined, { dateStyle: 'medium', timeStyle: 'short' });
	return dateTime.format(new Date(ms));
}

/** A catalog release date ("2025-04-01") as month and year, read in UTC. */
export function formatReleaseMonth(date: string): string {
	const parsed = new Date(date);
	if (Number.isNaN(parsed.getTime())) return date;
	return new Intl.DateTimeFormat(undefined, { month: 'short', year: 'numeric', timeZone: 'UTC' }).format(parsed);
}

/** Text limits count code points, not UTF-16 units. */
export function codePointLength(text: string): number {
	let n = 0;
	for (const _ of text) n++;
	return n;
}


export function languageLabel(code: string): string {
	const names: Record<string, string> = uiText.languages;
	return Object.hasOwn(names, code) ? names[code] : code;
}
