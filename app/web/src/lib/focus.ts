// Where the keyboard focus goes when the control that held it goes away: a
// button replaced by another, a row deleted, a form closed. Left on the page's
// body, the focus would send a keyboard user back to the top of the page.

/** Whether nothing holds the focus: the page's body has it, or an element no longer in the page. */
export function focusLost(): boolean {
	const active = document.activeElement;
	return !active || active === document.body || !active.isConnected;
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
