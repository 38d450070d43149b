// Long lists draw in slices, one per task, so the page answers input
// between slices instead of stalling on thousands of rows at once.
export function progressive(total: () => number, step = 150) {
	let shown = $state(step);
	$effect(() => {
		if (shown >= total()) return;
		const timer = setTimeout(() => (shown += step), 0);
		return () => clearTimeout(timer);
	});
	return {
		get count() {
			return shown;
		},
		reset() {
			shown = step;
		}
	};
}
