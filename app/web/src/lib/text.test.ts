import { describe, expect, it } from 'vitest';
import { footNav, isActive, mainNav, pageTitle } from './routes';
import { uiText } from './text';

describe('dictionary', () => {
	it('names the product and its navigation', () => {
		expect(uiText.appName).toBe('Larkostra');
		expect(uiText.appNameLead + uiText.appNameAccent).toBe(uiText.appName);
		expect([...mainNav, ...footNav].map((n) => n.label)).toEqual([
			'Home',
			'Voice Studio',
			'My Voices',
			'Music Studio',
			'Mix',
			'Library',
			'Models',
			'Settings',
			'About'
		]);
		expect(Object.values(uiText.window)).toEqual(['Minimize', 'Maximize', 'Close']);
	});

	it('fills its templates', () => {
		expect(uiText.models.downloadProgress('1 GB', '2 GB')).toBe('1 GB of 2 GB');
		expect(uiText.music.percent(42)).toBe('42%');
		expect(uiText.mix.seconds(3)).toBe('3 s');
		expect(uiText.library.option('Intro', 75.9)).toEqual({ label: 'Intro', detail: ' · 1:15' });
		expect(uiText.library.row('Voice', 5, 'today')).toBe('Voice · 0:05 · today');
		expect(uiText.clones.row('Me', 'today')).toBe('Me · today');
		expect(uiText.music.bpm(120)).toBe('120 BPM');
		expect(uiText.location.moving(7)).toBe('Moving models… 7%');
		expect(uiText.system.threads(8)).toBe('8 threads');
		expect(uiText.about.version('1.0.0')).toBe('Version 1.0.0');
		expect(uiText.player.time(61.5, 125)).toBe('1:01 / 2:05');
	});

	// The tests run in an English locale (vite.config.ts).
	it('groups the counter in the locale', () => {
		expect(uiText.editor.counter(10_000, 10_000)).toBe('10,000 / 10,000');
		expect(uiText.editor.counter(1_234_567, 500)).toBe('1,234,567 / 500');
		expect(uiText.editor.counter(0, 2_500)).toBe('0 / 2,500');
	});

	it('writes factors with two decimals, as the sliders give them', () => {
		expect(
			[1, 0.5, 1.05, 1.5, 5, 0.1 * 3, 0.5 + 0.05 * 13].map((x) => uiText.voice.factor(x))
		).toEqual(['1.00×', '0.50×', '1.05×', '1.50×', '5.00×', '0.30×', '1.15×']);
	});
});

describe('active navigation item', () => {
	it.each([
		['/voice', '/voice', true],
		['/voice/', '/voice', true],
		['/voices', '/voice', false],
		['/voices/', '/voices', true],
		['/', '/', true],
		['/voice', '/', false],
		['/', '/voice', false],
		['/about', '/about', true],
		['/voice//', '/voice', false]
	])('%s activates %s: %s', (current, route, active) => {
		expect(isActive(current, route)).toBe(active);
	});
});

describe('page title', () => {
	it.each([
		['/', 'Home'],
		['/voice', 'Voice Studio'],
		['/voice/', 'Voice Studio'],
		['/voices', 'My Voices'],
		['/music', 'Music Studio'],
		['/mix', 'Mix'],
		['/library', 'Library'],
		['/models', 'Models'],
		['/settings', 'Settings'],
		['/about', 'About'],
		['/nowhere', 'Larkostra'],
		['/voice//', 'Larkostra']
	])('%s is titled %s', (path, title) => {
		expect(pageTitle(path)).toBe(title);
	});
});
