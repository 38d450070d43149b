// Page flows against the fake shell: catalog, statuses and answers as the
// application gives them, events pushed by the test.

/** A 16-bit WAV whose channels hold constant levels, as bytes. */
export function constantWav(rate, seconds, levels) {
	const frames = Math.round(rate * seconds);
	const channels = levels.length;
	const data = frames * channels * 2;
	const b = Buffer.alloc(44 + data);
	b.write('RIFF', 0);
	b.writeUInt32LE(36 + data, 4);
	b.write('WAVEfmt ', 8);
	b.writeUInt32LE(16, 16);
	b.writeUInt16LE(1, 20);
	b.writeUInt16LE(channels, 22);
	b.writeUInt32LE(rate, 24);
	b.writeUInt32LE(rate * channels * 2, 28);
	b.writeUInt16LE(channels * 2, 32);
	b.writeUInt16LE(16, 34);
	b.write('data', 36);
	b.writeUInt32LE(data, 40);
	for (let i = 0; i < frames; i++)
		levels.forEach((l, c) => b.writeInt16LE(Math.round(l * 32767), 44 + (i * channels + c) * 2));
	return b;
}

/** A silent mono WAV of n frames at 24 kHz, as a byte list. */
export const wavBytes = (frames = 240) => [...constantWav(24000, frames / 24000, [0])];

const gib = 1024 ** 3;
export const catalog = [
	{ id: 'voice', kind: 'voice', name: 'Kokoro Voices', author: 'Hexgrad', licence: 'Apache-2.0', released: '2025-01-10', languages: ['en-us', 'fr'], recommendedMemory: 4 * gib, voice: { family: 'kokoro' }, music: null },
	{ id: 'supertonic-3', kind: 'voice', name: 'Supertonic', author: 'Supertone', licence: 'MIT', released: '2025-06-01', languages: ['en-us'], recommendedMemory: 12 * gib, voice: { family: 'supertonic' }, music: null },
	{ id: 'pocket-tts', kind: 'voice', name: 'Pocket', author: 'Kyutai', licence: 'CC-BY-4.0', released: '2025-09-01', languages: ['en-us'], recommendedMemory: 2 * gib, voice: { family: 'pocket' }, music: null },
	{ id: 'music', kind: 'music', name: 'Ace Turbo', author: 'ACE Studio', licence: 'Apache-2.0', released: '2025-04-01', restricted: false, recommendedMemory: 8 * gib, voice: null, music: { steps: 8, guidance: false } },
	{ id: 'ace-step-sft', kind: 'music', name: 'Ace SFT', author: 'ACE Studio', licence: 'Apache-2.0', released: '2025-05-01', restricted: true, recommendedMemory: 8 * gib, voice: null, music: { steps: 50, guidance: true } }
];

export function status(id, state = 'available', extra = {}) {
	return { id, state, downloadedBytes: 0, totalBytes: 300_000_000, downloadBytes: 300_000_000, error: null, ...extra };
}

export const voices = [
	{ id: 'af_heart', model: 'voice', name: 'Heart', language: 'en-us' },
	{ id: 'af_bella', model: 'voice', name: 'Bella', language: 'en-us' },
	{ id: 'ff_siwis', model: 'voice', name: 'Siwis', language: 'fr' },
	{ id: 'alba', model: 'supertonic-3', name: 'Alba', language: 'en-us' }
];

/** Answers for an install with the given packs installed. */
export function answers(installed = [], extra = {}) {
	return {
		list_models: catalog,
		list_packs: catalog.map((p) => status(p.id, installed.includes(p.id) ? 'installed' : 'available')),
		system_info: { memoryBytes: 8 * gib, freeDiskBytes: 50e9, cpuThreads: 8 },
		models_location: { path: '/home/u/Larkostra Models', isDefault: true, available: true, movePercent: null },
		list_voices: voices,
		list_recordings: [],
		read_preferences: { advanced: false, voiceModel: '', musicModel: '', favourites: [] },
		read_recording: { bytes: wavBytes() },
		read_take: { bytes: wavBytes() },
		...extra
	};
}

/** The arguments of every call of a command so far. */
export const argsOf = (page, name) =>
	page.evaluate((n) => window.__fakeShell.calls.filter((c) => c.name === n).map((c) => c.args), name);
