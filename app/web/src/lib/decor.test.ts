import { describe, expect, it } from 'vitest';
import { band, barHeights, wavePoints, waves } from './decor';

// Expected values worked out once from the drawing's definition, not from the code.
describe('home decorations', () => {
	it('draws a wave of 49 one-decimal points from 0 to 560', () => {
		const points = wavePoints(88, 2.6);
		expect(points).toHaveLength(49);
		expect([0, 12, 24, 36, 48].map((k) => points[k])).toEqual([
			'0.0,174.3',
			'140.0,67.8',
			'280.0,220.4',
			'420.0,125.8',
			'560.0,115.7'
		]);
	});

	it('has 14 fading, shrinking waves and a closed band of both edges', () => {
		expect(waves).toHaveLength(14);
		expect(waves[0].points).toBe(wavePoints(88, 2.6).join(' '));
		const last = waves[13].points.split(' ');
		expect([last[0], last[24], last[48]]).toEqual(['0.0,141.5', '280.0,167.3', '560.0,148.5']);
		expect(waves[0].opacity).toBeCloseTo(0.6, 10);
		expect(waves[13].opacity).toBeCloseTo(0.21, 10);
		const edge = band.split(' ');
		expect(edge).toHaveLength(98);
		// The upper wave left to right, then the lower one back from the right.
		expect([edge[0], edge[48], edge[49], edge[97]]).toEqual(['0.0,174.3', '560.0,115.7', '560.0,165.0', '0.0,125.0']);
	});

	it('gives the 25 bars their heights, never under 0.15', () => {
		expect(barHeights).toEqual([
			0.15, 0.154, 0.308, 0.377, 0.292, 0.475, 0.715, 0.759, 0.56, 0.613, 0.918, 0.967, 0.726, 0.563, 0.872, 0.926,
			0.705, 0.382, 0.611, 0.637, 0.468, 0.223, 0.236, 0.185, 0.15
		]);
	});
});
