import { uiText } from './text';

export type IconName = 'home' | 'mic' | 'bars' | 'notes' | 'circles' | 'folder' | 'box' | 'gear' | 'info';

export interface NavItem {
	path: string;
	label: string;
	icon: IconName;
}

export const mainNav: NavItem[] = [
	{ path: '/', label: uiText.nav.home, icon: 'home' },
	{ path: '/voice', label: uiText.nav.voice, icon: 'mic' },
	{ path: '/voices', label: uiText.nav.voices, icon: 'bars' },
	{ path: '/music', label: uiText.nav.music, icon: 'notes' },
	{ path: '/mix', label: uiText.nav.mix, icon: 'circles' },
	{ path: '/library', label: uiText.nav.library, icon: 'folder' },
	{ path: '/models', label: uiText.nav.models, icon: 'box' },
	{ path: '/settings', label: uiText.nav.settings, icon: 'gear' }
];

export const footNav: NavItem[] = [{ path: '/about', label: uiText.nav.about, icon: 'info' }];

const trimSlash = (path: string) => (path.endsWith('/') ? path.slice(0, -1) : path);

/** A route is active when both paths match after dropping one trailing "/". */
export function isActive(current: string, route: string): boolean {
	return trimSlash(current) === trimSlash(route);
}

/**
 * The document's title on a route: its page's navigation label, which the
 * router's live region reads out after each page change; the product's name
 * for a route that has no page.
 */
export function pageTitle(path: string): string {
	return [...mainNav, ...footNav].find((item) => isActive(path, item.path))?.label ?? uiText.appName;
}
