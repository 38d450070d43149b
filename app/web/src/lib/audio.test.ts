import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Recorder } from './audio';

// A microphone and media recorder standing in for the web view's.
let tracksStopped: number;
let grant: (() => void) | null;
let asked: MediaStreamConstraints[];
class FakeRecorder {
	state = 'inactive';
	mimeType = 'audio/webm';
	ondataavailable: ((e: { data: Blob }) => void) | null = null;
	onstop: (() => void) | null = null;
	start() {
		this.state = 'recording';
	}
	stop() {
		this.state = 'inactive';
		this.ondataavailable?.({ data: new Blob([new Uint8Array(3)]) });
		this.onstop?.();
	}
}

beforeEach(() => {
	vi.useFakeTimers();
	tracksStopped = 0;
	grant = null;
	asked = [];
	const stream = { getTracks: () => [{ stop: () => tracksStopped++ }] };
	vi.stubGlobal('navigator', {
		mediaDevices: {
			getUserMedia: (c: MediaStreamConstraints) => {
				asked.push(c);
				return new Promise((resolve) => (grant = () => resolve(stream)));
			}
		}
	});
	vi.stubGlobal('MediaRecorder', FakeRecorder);
});
afterEach(() => {
	vi.useRealTimers();
	vi.unstubAllGlobals();
});

describe('recorder', () => {
	it('asks for the raw microphone and stops by itself at 30 seconds', async () => {
		const ticks: number[] = [];
		const done: (Blob | null)[] = [];
		const recorder = new Recorder((s) => ticks.push(s));
		const started = recorder.start((b) => done.push(b));
		grant!();
		expect(await started).toBe(true);
		expect(asked[0]).toEqual({ audio: { echoCancellation: false, noiseSuppression: false, autoGainControl: false } });
		await vi.advanceTimersByTimeAsync(40_000);
		expect(Math.max(...ticks)).toBe(30);
		expect(done).toHaveLength(1);
		expect(done[0]?.size).toBe(3);
		expect(tracksStopped).toBe(1);
	});

	it('cancelled while the microphone opens: nothing records and the microphone is released', async () => {
		const done: (Blob | null)[] = [];
		const recorder = new Recorder(() => {});
		const started = recorder.start((b) => done.push(b));
		recorder.cancel();
		grant!();
		expect(await started).toBe(false);
		expect(tracksStopped).toBe(1);
		expect(done).toEqual([]);
	});

	it('a cancelled recording hands over no audio; a refused microphone is a microphone error', async () => {
		const done: (Blob | null)[] = [];
		const recorder = new Recorder(() => {});
		const started = recorder.start((b) => done.push(b));
		grant!();
		await started;
		recorder.cancel();
		expect(done).toEqual([null]);
		vi.stubGlobal('navigator', { mediaDevices: { getUserMedia: () => Promise.reject(new Error('denied')) } });
		await expect(recorder.start(() => {})).rejects.toThrow('microphone');
	});
});
