import { describe, expect, it } from 'vitest';
import { errorMessage, toErrorCode, type ErrorArea } from './errors';
import { uiText } from './text';

describe('error codes and messages', () => {
	it.each<[ErrorArea, unknown, string]>([
		['voice', 'tooLong', 'tooLong'],
		['voice', 'cancelled', 'cancelled'],
		['voice', 'storage', 'engine'],
		['voice', 42, 'engine'],
		['voice', { code: 'tooLong' }, 'engine'],
		['voice', 'Command speak not found', 'engine'],
		['music', 'notInstalled', 'notInstalled'],
		['music', 'noSpeech', 'engine'],
		['mix', 'diskFull', 'diskFull'],
		['mix', null, 'output'],
		['library', 'mismatch', 'mismatch'],
		['library', 'output', 'storage'],
		['models', 'locationMissing', 'locationMissing'],
		['models', 'paused', 'storage'],
		['models', new Error('network'), 'storage'],
		['clones', 'consent', 'consent'],
		['clones', new Error('microphone'), 'microphone'],
		['clones', new Error('audio'), 'audio'],
		['clones', new Error('boom'), 'storage']
	])('%s area maps %o to %s', (area, value, code) => {
		expect(toErrorCode(area, value)).toBe(code);
	});

	it('shows the default message for unknown codes and nothing for silent ones', () => {
		expect(errorMessage('voice', 'cancelled')).toBe('');
		expect(errorMessage('models', 'paused')).toBe('');
		expect(errorMessage('voice', null)).toBe('');
		expect(errorMessage('library', 'weird')).toBe('Something went wrong. Try again.');
		expect(errorMessage('mix', toErrorCode('mix', 7))).toBe("Your mix couldn't be saved. Try again.");
		expect(errorMessage('clones', 'tooShort')).toBe('Use a recording with at least 5 seconds of speech.');
	});

	it('sends a damaged model to the Models page, where packs are removed', () => {
		expect(errorMessage('voice', 'model')).toBe('Remove the voice in Models, then download it again.');
		expect(errorMessage('music', 'model')).toBe('Remove the music model in Models, then download it again.');
		expect(uiText.nav.models).toBe('Models');
	});

	it('has a message for every code an area knows', () => {
		const areas: ErrorArea[] = ['voice', 'music', 'mix', 'library', 'models', 'clones'];
		for (const area of areas) {
			for (const code of Object.keys(uiText.errors[area])) expect(toErrorCode(area, code) === code || code === 'paused').toBe(true);
		}
	});
});
