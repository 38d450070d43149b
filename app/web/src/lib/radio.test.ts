import { describe, expect, it } from 'vitest';
import { radioTarget } from './radio';

describe('radioTarget', () => {
	it('moves with the arrows, wraps round at both ends and jumps with Home and End', () => {
		const cases: [string, number, number, number | null][] = [
			['ArrowRight', 0, 4, 1],
			['ArrowDown', 2, 4, 3],
			['ArrowRight', 3, 4, 0],
			['ArrowDown', 3, 4, 0],
			['ArrowLeft', 2, 4, 1],
			['ArrowUp', 1, 4, 0],
			['ArrowLeft', 0, 4, 3],
			['ArrowUp', 0, 4, 3],
			['Home', 2, 4, 0],
			['End', 1, 4, 3],
			['ArrowRight', 0, 1, 0],
			['ArrowLeft', 0, 1, 0],
			// Nothing chosen: counted from the first item.
			['ArrowRight', -1, 4, 1],
			['ArrowLeft', -1, 4, 3]
		];
		for (const [key, at, count, to] of cases) expect(radioTarget(key, at, count), `${key} from ${at} of ${count}`).toBe(to);
	});

	it('ignores other keys and an empty group', () => {
		expect(radioTarget('Tab', 1, 4)).toBeNull();
		expect(radioTarget(' ', 1, 4)).toBeNull();
		expect(radioTarget('Enter', 1, 4)).toBeNull();
		expect(radioTarget('ArrowRight', 0, 0)).toBeNull();
	});
});
