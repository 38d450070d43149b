// Where the keyboard focus goes when the control that held it goes away: a
// button replaced by another, a row deleted, a form closed. Left on the page's
// body, the focus would send a keyboard user back to the top of the page.

/**
 * Whether nothing holds the focus: the page's body has it, or an element no
 * longer in the page, or the page's start (`focusPageStart`), where the page
 * itself put it to keep the keyboard's place and which its next move may take.
 */
export function focusLost(): boolean {
	const active = document.activeElement;
	return !active || active === document.body || !active.isConnected || active === pageStart();
}

/** Focuses the first candidate that is in the page and can take the focus; true when one did. */
export function focusFirst(...candidates: (Element | null | undefined)[]): boolean {
	for (const candidate of candidates) {
		if (!(candidate instanceof HTMLElement) || !candidate.isConnected) continue;
		if (candidate instanceof HTMLButtonElement && candidate.disabled) continue;
		candidate.focus();
		if (document.activeElement === candidate) return true;
	}
	return false;
}

/**
 * Focuses an element that is not a control, such as a heading: it takes the
 * focus from a script without becoming a Tab stop.
 */
export function focusQuietly(element: Element | null | undefined): boolean {
	if (!(element instanceof HTMLElement) || !element.isConnected) return false;
	if (!element.hasAttribute('tabindex')) element.tabIndex = -1;
	return focusFirst(element);
}

/** The page's main heading. */
export function pageHeading(): HTMLElement | null {
	return document.querySelector<HTMLElement>('main h1');
}

/**
 * Where the page starts for the keyboard: its main heading when it is drawn,
 * else (a page whose heading is only read out) the main region.
 */
export function pageStart(): HTMLElement | null {
	const heading = pageHeading();
	if (heading && !heading.classList.contains('visually-hidden')) return heading;
	return document.querySelector<HTMLElement>('main');
}

/** Puts the focus where the page starts, so the next Tab goes into the page. */
export function focusPageStart(): boolean {
	return focusQuietly(pageStart());
}
