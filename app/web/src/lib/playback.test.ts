import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { revokeUrl, wavBlobUrl } from './bridge';
import { loadLimit, Playback, stallMs } from './playback';
import { FakeAudio, trackUrls, wavBytes } from '../test/harness';

let urls: ReturnType<typeof trackUrls>;
beforeEach(() => (urls = trackUrls()));
afterEach(() => {
	urls.restore();
	vi.useRealTimers();
});

// Lets the rejected plays' handlers run.
const settled = () => new Promise((r) => setTimeout(r, 0));

function start(play = true, bytes: Uint8Array = new Uint8Array([1, 2, 3])) {
	const audio = new FakeAudio();
	const url = wavBlobUrl(bytes);
	const failures: unknown[] = [];
	const playback = new Playback(audio as unknown as HTMLAudioElement, url, (reason) => failures.push(reason));
	if (play) playback.play();
	return { audio, url, failures, playback };
}

async function failTimes(audio: FakeAudio, n: number) {
	for (let i = 0; i < n; i++) {
		audio.fail();
		await settled();
	}
}

describe('a Play whose loads the web view cannot read', () => {
	it.each([1, 2, loadLimit - 1])('loads the same bytes again and plays after %i failed loads', async (n) => {
		const { audio, url, failures, playback } = start();
		audio.currentTime = 4;
		await failTimes(audio, n);
		expect(failures).toEqual([]);
		expect(playback.loads).toBe(n + 1);
		// A fresh URL each time, the one before it revoked; the given URL stays its holder's.
		expect(audio.sources).toEqual([url, ...urls.made.slice(1, n + 1)]);
		expect([...urls.live]).toEqual([url, audio.src]);
		expect(audio.plays.at(-1)).toBe(audio.src);
		expect(audio.currentTime).toBe(4);
	});

	it('gives up once its last load fails, says so once with the reason, and stops', async () => {
		const { audio, url, failures, playback } = start();
		await failTimes(audio, loadLimit);
		expect(failures).toEqual([{ code: 4 }]);
		expect(audio.sources).toHaveLength(loadLimit);
		expect(audio.paused).toBe(true);
		await failTimes(audio, 1);
		expect(failures).toHaveLength(1);
		expect(audio.sources).toHaveLength(loadLimit);
		playback.dispose();
		expect([...urls.live]).toEqual([url]);
	});

	it('counts its loads afresh at every Play, also after it gave up', async () => {
		const { audio, failures, playback } = start();
		await failTimes(audio, loadLimit - 1);
		playback.pause();
		playback.play();
		expect(playback.loads).toBe(1);
		await failTimes(audio, loadLimit - 1);
		expect(failures).toEqual([]);
		await failTimes(audio, 1);
		expect(failures).toHaveLength(1);
		const before = audio.sources.length;
		playback.play();
		// The failed load is not played again: a fresh one is.
		expect(audio.sources).toHaveLength(before + 1);
		expect(audio.plays.at(-1)).toBe(audio.src);
		expect(audio.paused).toBe(false);
		await failTimes(audio, loadLimit - 1);
		expect(failures).toHaveLength(1);
		await failTimes(audio, 1);
		expect(failures).toHaveLength(2);
	});

	it('counts its loads afresh after a load that played', async () => {
		const { audio, failures, playback } = start();
		await failTimes(audio, loadLimit - 1);
		audio.advance();
		expect(playback.loads).toBe(1);
		await failTimes(audio, loadLimit - 1);
		expect(failures).toEqual([]);
		await failTimes(audio, 1);
		expect(failures).toHaveLength(1);
	});

	it('does not load again while nobody asked it to play, and plays a fresh load when asked', async () => {
		const { audio, failures, playback } = start(false);
		await failTimes(audio, 3);
		expect(audio.sources).toHaveLength(1);
		expect(failures).toEqual([]);
		playback.play();
		expect(audio.plays).toEqual([audio.src]);
		expect(audio.sources).toHaveLength(2);
		expect(playback.loads).toBe(1);
	});

	it('cannot load bytes its holder let go of', async () => {
		const { audio, url, failures } = start();
		revokeUrl(url);
		await failTimes(audio, 1);
		expect(failures).toHaveLength(1);
		expect(audio.sources).toEqual([url]);
	});

	it('once disposed, revokes what it made and takes no more loads', async () => {
		const { audio, url, failures, playback } = start();
		await failTimes(audio, 1);
		playback.dispose();
		expect([...urls.live]).toEqual([url]);
		await failTimes(audio, 1);
		expect(failures).toEqual([]);
		expect(audio.sources).toHaveLength(2);
	});
});

describe('a Play that sits without data', () => {
	beforeEach(() => vi.useFakeTimers());

	// The element after a Play, as the case leaves it.
	const cases: [string, (audio: FakeAudio) => void, boolean][] = [
		['has nothing at all', () => {}, true],
		['stalled with nothing buffered', (a) => ((a.readyState = 1), a.stall()), true],
		['stalled with data buffered', (a) => ((a.readyState = 1), (a.buffered = { length: 1 }), a.stall()), false],
		['waits with its metadata read', (a) => (a.readyState = 1), false],
		[
			'stalled, then got more data',
			(a) => ((a.readyState = 1), a.stall(), a.dispatchEvent(new Event('progress'))),
			false
		]
	];
	it.each(cases)('a Play that %s has failed its load: %s', (_, leave, fails) => {
		const { audio, playback } = start();
		leave(audio);
		vi.advanceTimersByTime(stallMs - 300);
		expect(audio.sources).toHaveLength(1);
		vi.advanceTimersByTime(600);
		expect(audio.sources).toHaveLength(fails ? 2 : 1);
		expect(playback.loads).toBe(fails ? 2 : 1);
		if (fails) expect(audio.plays.at(-1)).toBe(audio.src);
	});

	it('gives up when every load sits, shows no play going on, and says so once', () => {
		const { audio, failures } = start();
		vi.advanceTimersByTime((stallMs + 500) * (loadLimit + 2));
		expect(audio.sources).toHaveLength(loadLimit);
		expect(failures).toHaveLength(1);
		expect(failures[0]).toBeInstanceOf(Error);
		expect(audio.paused).toBe(true);
	});

	it('is given time again by every move, and is not watched once paused or ended', () => {
		const { audio, playback } = start();
		for (let i = 0; i < 5; i++) {
			vi.advanceTimersByTime(stallMs - 500);
			audio.advance();
		}
		// Drained at the end of a seek back, with no data yet: a new clock from the move.
		audio.readyState = 0;
		vi.advanceTimersByTime(stallMs - 500);
		expect(audio.sources).toHaveLength(1);
		playback.pause();
		vi.advanceTimersByTime(stallMs * 3);
		expect(audio.sources).toHaveLength(1);
		playback.play();
		audio.dispatchEvent(new Event('ended'));
		vi.advanceTimersByTime(stallMs * 3);
		expect(audio.sources).toHaveLength(1);
	});
});

describe('bytes with no samples', () => {
	it.each([
		['a header promising samples that are not there', wavBytes({ frames: 1000, present: 0 }), true],
		['a data chunk of 0 bytes', wavBytes({ frames: 0 }), true],
		['a whole frame', wavBytes({ frames: 1 }), false],
		['bytes that are no WAV (the web view judges them)', new Uint8Array(48).fill(120), false]
	])('%s: fails at once, never plays and never loads again: %s', async (_, bytes, fails) => {
		const { audio, failures, playback } = start(false, bytes);
		playback.play();
		await settled();
		expect(failures).toHaveLength(fails ? 1 : 0);
		expect(audio.plays).toHaveLength(fails ? 0 : 1);
		expect(audio.sources).toHaveLength(1);
		if (fails) {
			playback.play();
			await settled();
			expect(failures).toHaveLength(2);
			expect(audio.plays).toHaveLength(0);
		}
	});
});

describe('a play the web view refuses', () => {
	it.each([
		['AbortError', 0],
		['NotSupportedError', 0],
		['NotAllowedError', 1]
	])('%s is reported %i times, without a reload', async (name, reported) => {
		const audio = new FakeAudio();
		audio.play = () => Promise.reject(new DOMException('', name));
		const failures: unknown[] = [];
		new Playback(audio as unknown as HTMLAudioElement, wavBlobUrl(new Uint8Array([1])), (r) => failures.push(r)).play();
		await settled();
		expect(failures).toHaveLength(reported);
		expect(audio.sources).toHaveLength(1);
	});
});
