import { describe, expect, it } from 'vitest';
import { band, barHeights, wavePoints, waves } from './decor';

describe('home decorations', () => {
	it('draws a wave of 49 one-decimal points from 0 to 560', () => {
		const points = wavePoints(88, 2.6);
		expect(points).toHaveLength(49);
		expect(points[0]).toBe(`0.0,${(145 + Math.sin(2.6) * 88 * (0.35 + 0.65 * Math.sin(Math.PI * 0.15))).toFixed(1)}`);
		expect(points[48].startsWith('560.0,')).toBe(true);
		expect(points.every((p) => /^\d+\.\d,\d+\.\d$/.test(p))).toBe(true);
	});

	it('has 14 fading waves and a closed band of both edges', () => {
		expect(waves).toHaveLength(14);
		expect(waves[13].opacity).toBeCloseTo(0.21);
		expect(band.split(' ')).toHaveLength(98);
	});

	it('gives 25 bars no lower than 0.15, rounded to three decimals', () => {
		expect(barHeights).toHaveLength(25);
		expect(barHeights[0]).toBe(0.15);
		expect(barHeights[12]).toBe(Math.round(Math.max(0.15, 0.45 + 0.55 * Math.abs(Math.sin(28.8))) * 1000) / 1000);
		expect(barHeights.every((h) => h >= 0.15 && h <= 1 && Math.round(h * 1000) === h * 1000)).toBe(true);
	});
});
