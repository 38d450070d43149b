import { describe, expect, it } from 'vitest';
import {
	codePointLength,
	formatBytes,
	formatDuration,
	formatKnownBytes,
	formatMemory,
	formatReleaseMonth,
	languageLabel,
	percentOf
} from './format';

describe('formatters', () => {
	it.each([
		[59.9, '0:59'],
		[61, '1:01'],
		[0, '0:00'],
		[600, '10:00'],
		[3725.5, '62:05'],
		[-3, '0:00'],
		[Number.NaN, '0:00'],
		[Number.POSITIVE_INFINITY, '0:00'],
		['12' as unknown as number, '0:00']
	])('formatDuration(%s) is %s', (seconds, text) => {
		expect(formatDuration(seconds)).toBe(text);
	});

	it.each([
		[0, '0 B'],
		[-5, '-5 B'],
		[999, '999 B'],
		[1000, '1 KB'],
		[1_500_000, '2 MB'],
		[312_000_000, '312 MB'],
		[1_500_000_000, '1.5 GB'],
		[1_600_000_000, '1.6 GB'],
		[2_000_000_000_000, '2.0 TB'],
		[2e15, '2000.0 TB']
	])('formatBytes(%s) is %s', (bytes, text) => {
		expect(formatBytes(bytes)).toBe(text);
	});

	it.each([
		[0, ''],
		[Number.NaN, ''],
		[-5, ''],
		[999, '999 B'],
		[312_000_000, '312 MB']
	])('formatKnownBytes(%s) is %o: an unknown size shows nothing', (bytes, text) => {
		expect(formatKnownBytes(bytes)).toBe(text);
	});

	it('formats memory in whole binary gigabytes and percentages by floor', () => {
		expect(formatMemory(16 * 1024 ** 3)).toBe('16 GB');
		expect(formatMemory(15.6 * 1024 ** 3)).toBe('16 GB');
		expect(percentOf(5, 0)).toBe(0);
		expect(percentOf(1, 3)).toBe(33);
		expect(percentOf(999, 1000)).toBe(99);
		expect(percentOf(1000, 1000)).toBe(100);
	});

	it('counts code points, not UTF-16 units', () => {
		expect(codePointLength('')).toBe(0);
		expect(codePointLength('héllo')).toBe(5);
		expect(codePointLength('😀😀')).toBe(2);
		expect('😀😀'.length).toBe(4);
	});

	it('names languages from its table and shows other codes as they are', () => {
		expect(languageLabel('en-gb')).toBe('English (UK)');
		expect(languageLabel('pt-br')).toBe('Portuguese (Brazil)');
		expect(languageLabel('vi')).toBe('Vietnamese');
		expect(languageLabel('xx-yy')).toBe('xx-yy');
		expect(languageLabel('toString')).toBe('toString');
	});

	it('reads a release date in UTC', () => {
		const text = formatReleaseMonth('2025-01-01');
		expect(text).toContain('2025');
		expect(text).toBe(new Intl.DateTimeFormat(undefined, { month: 'short', year: 'numeric', timeZone: 'UTC' }).format(Date.UTC(2025, 0, 1)));
	});
});
