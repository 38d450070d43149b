// What the page can tell from WAV bytes before any audio element reads them.

const text = (bytes: Uint8Array, at: number) => String.fromCharCode(...bytes.subarray(at, at + 4));

/**
 * Whether WAV bytes hold at least one whole sample frame. A RIFF/WAVE file with
 * no data chunk, an empty one, or one whose samples end before the first frame
 * holds none: a web view would sit on it playing nothing. Bytes that are no
 * RIFF/WAVE file at all are left to the web view, which reports them itself.
 */
export function wavHasSamples(bytes: Uint8Array): boolean {
	if (bytes.length < 12 || text(bytes, 0) !== 'RIFF' || text(bytes, 8) !== 'WAVE') return true;
	const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
	let frame = 1;
	for (let at = 12; at + 8 <= bytes.length; ) {
		const id = text(bytes, at);
		const size = view.getUint32(at + 4, true);
		const body = at + 8;
		if (id === 'fmt ' && size >= 14 && body + 14 <= bytes.length) frame = Math.max(1, view.getUint16(body + 12, true));
		if (id === 'data') return Math.min(size, bytes.length - body) >= frame;
		// Chunks are padded to an even length.
		at = body + size + (size & 1);
	}
	return false;
}
