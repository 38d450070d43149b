// The home page's drawn decorations.

/** One wave of the hero drawing as polyline points, 49 points across 560. */
export function wavePoints(amplitude: number, phase: number): string[] {
	const points: string[] = [];
	for (let k = 0; k <= 48; k++) {
		const s = k / 48;
		const envelope = 0.35 + 0.65 * Math.sin(Math.PI * (0.15 + 0.7 * s));
		const y = 145 + Math.sin(1.5 * 2 * Math.PI * s + phase) * amplitude * envelope;
		points.push(`${(560 * s).toFixed(1)},${y.toFixed(1)}`);
	}
	return points;
}

export const waves = Array.from({ length: 14 }, (_, i) => ({
	points: wavePoints(88 - 5 * i, 2.6 + 0.06 * i).join(' '),
	opacity: 0.6 - 0.03 * i
}));

export const band = [...wavePoints(88, 2.6), ...wavePoints(45, 3.9).reverse()].join(' ');

/** Height fractions of the quick cards' 25 bars. */
export const barHeights = Array.from({ length: 25 }, (_, n) => {
	const h = Math.max(0.15, Math.sin((Math.PI * (n + 0.5)) / 25) * (0.45 + 0.55 * Math.abs(Math.sin(2.4 * n))));
	return Math.round(h * 1000) / 1000;
});
