import { uiText } from '$lib/text';
import type { VoiceInfo } from '$lib/types';

/** The voice actually used: the choice, a namesake or a voice of its language. */
export function pickVoice(available: VoiceInfo[], choice: VoiceInfo | null): VoiceInfo | null {
	if (available.length === 0) return null;
	if (!choice) return available[0];
	const same = available.find((v) => v.id === choice.id && v.model === choice.model);
	if (same) return same;
	const language = available.filter((v) => v.language === choice.language);
	if (language.length > 0) return language.find((v) => v.name === choice.name) ?? language[0];
	const base = (code: string) => code.split('-')[0];
	return available.find((v) => base(v.language) === base(choice.language)) ?? available[0];
}

/** A seed as typed: digits only, at most 2^32 - 1; anything else is null. */
export function parseSeed(text: string): number | null {
	const trimmed = text.trim();
	if (!/^[0-9]+$/.test(trimmed)) return null;
	const value = Number(trimmed);
	return value <= 4294967295 ? value : null;
}

export function seedValid(text: string): boolean {
	return text.trim() === '' || parseSeed(text) !== null;
}

/** Some line holds a letter or digit and is not a section tag. */
export function hasLyricLine(lyrics: string): boolean {
	return lyrics.split('\n').some((line) => {
		const trimmed = line.trim();
		return !trimmed.startsWith('[') && /[\p{L}\p{N}]/u.test(trimmed);
	});
}

export function exportFileName(title: string, fallback: string = uiText.appName): string {
	const cleaned = title
		.replace(/[^\p{L}\p{M}\p{N} _-]/gu, ' ')
		.replace(/\s+/gu, ' ')
		.trim();
	const cut = Array.from(cleaned).slice(0, 40).join('').trim();
	return cut === '' ? fallback : cut;
}

/** Adds a section tag under the lyrics, one blank line after any text. */
export function appendSection(lyrics: string, tag: string): string {
	const kept = lyrics.trimEnd();
	return `${kept === '' ? '' : kept + '\n\n'}[${tag}]\n`;
}

const roots = ['C', 'C#', 'D', 'Eb', 'E', 'F', 'F#', 'G', 'Ab', 'A', 'Bb', 'B'];

/** The 24 keys the application accepts, with their shown labels. */
export const musicKeys = roots.flatMap((root) =>
	['major', 'minor'].map((mode) => {
		const value = `${root} ${mode}`;
		return { value, label: value.replace('#', '♯').replace(/^([A-G])b/, '$1♭') };
	})
);
