// Voice samples as the application takes them: mono 32-bit floats at 24 kHz.

export const sampleRate = 24_000;
/** The largest file the page decodes. */
export const maxFileBytes = 50_000_000;
/** The application uses at most this much of a sample (300 s); the rest is never sent. */
export const maxSamples = 7_200_000;

/** Averages the channels into one, keeping at most limit frames. */
export function mixToMono(channels: Float32Array[], limit = maxSamples): Float32Array {
	const frames = Math.min(limit, ...channels.map((c) => c.length));
	const out = new Float32Array(channels.length === 0 ? 0 : frames);
	for (const channel of channels) {
		for (let i = 0; i < out.length; i++) out[i] += channel[i] / channels.length;
	}
	return out;
}

export async function decodeToMono24k(blob: Blob): Promise<Float32Array> {
	if (blob.size > maxFileBytes) throw new Error('audio');
	let decoded: AudioBuffer;
	try {
		// The decoder resamples to the context's rate.
		const context = new OfflineAudioContext(1, 1, sampleRate);
		decoded = await context.decodeAudioData(await blob.arrayBuffer());
	} catch {
		throw new Error('audio');
	}
	const channels = Array.from({ length: decoded.numberOfChannels }, (_, c) => decoded.getChannelData(c));
	return mixToMono(channels);
}

/** Raw little-endian bytes of float samples. */
export function floatBytes(samples: Float32Array): Uint8Array {
	const out = new Uint8Array(samples.length * 4);
	const view = new DataView(out.buffer);
	for (let i = 0; i < samples.length; i++) view.setFloat32(i * 4, samples[i], true);
	return out;
}

export const recordLimitSeconds = 30;

/** The microphone, recorded in the web view's default format for at most 30 s. */
export class Recorder {
	#onTick: (seconds: number) => void;
	#recorder: MediaRecorder | null = null;
	#cancelled = false;
	// Each start gets a number; a cancel voids a start still opening the microphone.
	#attempt = 0;

	constructor(onTick: (seconds: number) => void) {
		this.#onTick = onTick;
	}

	async start(onDone: (blob: Blob | null) => void): Promise<boolean> {
		const attempt = ++this.#attempt;
		this.#cancelled = false;
		let stream: MediaStream;
		try {
			stream = await navigator.mediaDevices.getUserMedia({
				audio: { echoCancellation: false, noiseSuppression: false, autoGainControl: false }
			});
		} catch {
			throw new Error('microphone');
		}
		const release = () => stream.getTracks().forEach((t) => t.stop());
		if (attempt !== this.#attempt) {
			release();
			return false;
		}
		const recorder = new MediaRecorder(stream);
		const parts: Blob[] = [];
		const started = Date.now();
		const timer = setInterval(() => {
			const elapsed = (Date.now() - started) / 1000;
			this.#onTick(Math.min(elapsed, recordLimitSeconds));
			if (elapsed >= recordLimitSeconds) this.stop();
		}, 200);
		recorder.ondataavailable = (e) => {
			if (e.data.size > 0) parts.push(e.data);
		};
		recorder.onstop = () => {
			clearInterval(timer);
			release();
			if (this.#recorder === recorder) this.#recorder = null;
			onDone(this.#cancelled ? null : new Blob(parts, { type: recorder.mimeType }));
		};
		this.#recorder = recorder;
		recorder.start();
		return true;
	}

	stop(): void {
		if (this.#recorder?.state === 'recording') this.#recorder.stop();
	}

	cancel(): void {
		this.#attempt++;
		this.#cancelled = true;
		this.stop();
	}
}
