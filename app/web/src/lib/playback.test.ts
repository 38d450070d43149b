import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { revokeUrl, wavBlobUrl } from './bridge';
import { Playback, reloadLimit } from './playback';
import { FakeAudio, trackUrls } from '../test/harness';

let urls: ReturnType<typeof trackUrls>;
beforeEach(() => (urls = trackUrls()));
afterEach(() => urls.restore());

// Lets the rejected plays' handlers run.
const settled = () => new Promise((r) => setTimeout(r, 0));

function start(play = true) {
	const audio = new FakeAudio();
	const url = wavBlobUrl(new Uint8Array([1, 2, 3]));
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

describe('a player whose source cannot be read', () => {
	it.each([1, 2, reloadLimit])('loads the same bytes again and plays after %i failures', async (n) => {
		const { audio, url, failures, playback } = start();
		audio.currentTime = 4;
		await failTimes(audio, n);
		expect(failures).toEqual([]);
		expect(playback.reloads).toBe(n);
		// A fresh URL each time, the one before it revoked; the given URL stays its holder's.
		expect(audio.sources).toEqual([url, ...urls.made.slice(1, n + 1)]);
		expect([...urls.live]).toEqual([url, audio.src]);
		expect(audio.plays.at(-1)).toBe(audio.src);
		expect(audio.currentTime).toBe(4);
	});

	it('gives up after the last reload and says so once, with the reason', async () => {
		const { audio, url, failures, playback } = start();
		await failTimes(audio, reloadLimit + 1);
		expect(failures).toEqual([{ code: 4 }]);
		expect(playback.reloads).toBe(reloadLimit);
		expect(audio.sources).toHaveLength(reloadLimit + 1);
		audio.fail();
		await settled();
		expect(failures).toHaveLength(1);
		expect(audio.sources).toHaveLength(reloadLimit + 1);
		playback.dispose();
		expect([...urls.live]).toEqual([url]);
	});

	it('starts over when Play is pressed after it gave up', async () => {
		const { audio, failures, playback } = start();
		await failTimes(audio, reloadLimit + 1);
		playback.play();
		await settled();
		expect(audio.sources).toHaveLength(reloadLimit + 2);
		expect(audio.plays.at(-1)).toBe(audio.src);
		expect(audio.paused).toBe(false);
		await failTimes(audio, reloadLimit);
		expect(failures).toHaveLength(1);
	});

	it('reloads without playing when nobody asked it to play, and plays the fresh source when asked', async () => {
		const { audio, playback } = start(false);
		await failTimes(audio, 1);
		expect(audio.plays).toEqual([]);
		playback.play();
		expect(audio.plays).toEqual([audio.src]);
		expect(audio.sources).toHaveLength(2);
	});

	it('cannot reload bytes its holder let go of', async () => {
		const { audio, url, failures } = start();
		revokeUrl(url);
		await failTimes(audio, 1);
		expect(failures).toHaveLength(1);
		expect(audio.sources).toEqual([url]);
	});

	it('once disposed, revokes what it made and takes no more reloads', async () => {
		const { audio, url, failures, playback } = start();
		await failTimes(audio, 1);
		playback.dispose();
		expect([...urls.live]).toEqual([url]);
		await failTimes(audio, 1);
		expect(failures).toEqual([]);
		expect(audio.sources).toHaveLength(2);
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
