// What sticks out of its card on the current page, as lines a person can read;
// empty when everything fits. Every element drawn inside a card stays inside it;
// inside a part of the card that scrolls, it stays within that part's width.
// Self-contained: the browser flows and the real window's tests run it in the page.
export function overflowing() {
	const out = [];
	const main = document.querySelector('main');
	if (main.scrollWidth > main.clientWidth) out.push(`${location.pathname}: main ${main.scrollWidth} > ${main.clientWidth}`);
	const span = (b) => `${Math.round(b.left)}..${Math.round(b.right)} x ${Math.round(b.top)}..${Math.round(b.bottom)}`;
	for (const card of document.querySelectorAll('main [data-slot="card"]')) {
		const c = card.getBoundingClientRect();
		for (const e of card.querySelectorAll('*')) {
			const b = e.getBoundingClientRect();
			if ((b.width === 0 && b.height === 0) || !e.checkVisibility()) continue;
			let clip = e.parentElement;
			while (clip !== card && getComputedStyle(clip).overflowY === 'visible') clip = clip.parentElement;
			const box = clip === card ? c : clip.getBoundingClientRect();
			const across = b.left < box.left - 0.5 || b.right > box.right + 0.5;
			const down = clip === card && (b.top < box.top - 0.5 || b.bottom > box.bottom + 0.5);
			if (across || down) {
				const text = (e.innerText ?? '').trim().slice(0, 30);
				out.push(`${location.pathname}: <${e.tagName.toLowerCase()} class="${e.className}"> "${text}" ${span(b)} outside ${span(box)}`);
			}
		}
	}
	return out;
}
