import { describe, expect, it } from 'vitest';
import type { VoiceInfo } from '$lib/types';
import { appendSection, exportFileName, hasLyricLine, musicKeys, parseSeed, pickVoice, seedValid } from './helpers';

const v = (id: string, model: string, name: string, language: string): VoiceInfo => ({ id, model, name, language });

describe('pickVoice', () => {
	const onB = [v('b1', 'B', 'Nova', 'en-us'), v('b2', 'B', 'Echo', 'en-us'), v('b3', 'B', 'Jean', 'fr')];
	it.each([
		['no choice takes the first', null, 'b1'],
		['the same voice on the same model', v('b2', 'B', 'Echo', 'en-us'), 'b2'],
		['a namesake in the same language', v('a9', 'A', 'Echo', 'en-us'), 'b2'],
		['the first voice of the language', v('a9', 'A', 'Zed', 'fr'), 'b3'],
		['the same id on another model is not the same voice', v('b3', 'A', 'Other', 'en-us'), 'b1'],
		['a regional variant of the base language', v('a9', 'A', 'Zed', 'en-gb'), 'b1'],
		['no language match takes the first', v('a9', 'A', 'Zed', 'ja'), 'b1']
	])('%s', (_, choice, id) => {
		expect(pickVoice(onB, choice)?.id).toBe(id);
	});

	it('finds a regional variant when only that is on the model', () => {
		const regional = [v('x', 'C', 'Ana', 'es'), v('y', 'C', 'Luz', 'pt-br')];
		expect(pickVoice(regional, v('p', 'A', 'Rui', 'pt'))?.id).toBe('y');
		expect(pickVoice([], v('p', 'A', 'Rui', 'pt'))).toBeNull();
	});
});

describe('seeds', () => {
	it.each([
		['12', 12, true],
		['  7 ', 7, true],
		['4294967295', 4294967295, true],
		['4294967296', null, false],
		['12a', null, false],
		['-1', null, false],
		['1.5', null, false],
		['', null, true],
		['   ', null, true]
	])('%o parses to %o (valid %o)', (text, value, valid) => {
		expect(parseSeed(text)).toBe(value);
		expect(seedValid(text)).toBe(valid);
	});
});

describe('lyrics', () => {
	it.each([
		['', false],
		['[Verse]\n[Chorus]\n', false],
		['  [Verse] la la', false],
		['[Verse]\nHello there', true],
		['...\n!!!', false],
		['42', true],
		['Ünïcode', true]
	])('%o has a lyric line: %o', (lyrics, has) => {
		expect(hasLyricLine(lyrics)).toBe(has);
	});
});

describe('export file names', () => {
	it.each([
		['Hello, world! Again', 'Hello world Again'],
		['?!...', 'Larkostra'],
		['', 'Larkostra'],
		['a'.repeat(60), 'a'.repeat(40)],
		['tabs\tand\n new  lines', 'tabs and new lines'],
		['Café_au-lait ☕', 'Café_au-lait'],
		['../../etc/passwd', 'etc passwd'],
		[`${'x'.repeat(39)} tail`, 'x'.repeat(39)]
	])('%o becomes %o', (title, name) => {
		expect(exportFileName(title)).toBe(name);
	});
});

describe('song sections and keys', () => {
	it.each([
		['', 'Verse', '[Verse]\n'],
		['la la   ', 'Verse', 'la la\n\n[Verse]\n'],
		['[Verse]\nla\n\n', 'Chorus', '[Verse]\nla\n\n[Chorus]\n']
	])('%j + %s', (lyrics, tag, expected) => expect(appendSection(lyrics, tag)).toBe(expected));

	it('lists 24 keys, major before minor, with sharps and flats shown', () => {
		expect(musicKeys).toHaveLength(24);
		expect(musicKeys.slice(0, 4)).toEqual([
			{ value: 'C major', label: 'C major' },
			{ value: 'C minor', label: 'C minor' },
			{ value: 'C# major', label: 'C♯ major' },
			{ value: 'C# minor', label: 'C♯ minor' }
		]);
		expect(musicKeys.find((k) => k.value === 'Eb minor')?.label).toBe('E♭ minor');
	});
});
