// Every route is drawn in the page; nothing is rendered ahead of time.
export const ssr = false;
export const prerender = false;
export const trailingSlash = 'ignore';
