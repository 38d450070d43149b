import { describe, expect, it } from 'vitest';
import { wavHasSamples } from './wav';
import { wavBytes } from '../test/harness';

describe('whether WAV bytes hold samples', () => {
	const cut = (bytes: Uint8Array, drop: number) => bytes.subarray(0, bytes.length - drop);
	const noData = wavBytes({ frames: 0 }).subarray(0, 36);
	it.each([
		['30 s promised, only the header there', wavBytes({ frames: 1_440_000, present: 0 }), false],
		['a data chunk of 0 bytes', wavBytes({ frames: 0 }), false],
		['no data chunk at all', noData, false],
		['less than one frame of samples', cut(wavBytes({ frames: 1 }), 1), false],
		['one whole frame', wavBytes({ frames: 1 }), true],
		['a cut-off file with samples left', wavBytes({ frames: 1000, present: 10 }), true],
		['samples after an odd-sized chunk and its padding', wavBytes({ frames: 2, extra: [['LIST', 3]] }), true],
		['no RIFF file, left to the web view', new Uint8Array(48).fill(120), true],
		['too short to tell, left to the web view', new Uint8Array([82, 73, 70, 70]), true]
	])('%s: %s', (_, bytes, has) => {
		expect(wavHasSamples(bytes)).toBe(has);
	});
});
