/**
 * The item of a radio group a key moves to from item `at` of `count`: Left and
 * Up go back, Right and Down forward, both wrapping round; Home and End go to
 * the first and the last. Null for any other key, or an empty group.
 */
export function radioTarget(key: string, at: number, count: number): number | null {
	if (count <= 0) return null;
	const from = at >= 0 && at < count ? at : 0;
	switch (key) {
		case 'ArrowLeft':
		case 'ArrowUp':
			return (from + count - 1) % count;
		case 'ArrowRight':
		case 'ArrowDown':
			return (from + 1) % count;
		case 'Home':
			return 0;
		case 'End':
			return count - 1;
		default:
			return null;
	}
}
