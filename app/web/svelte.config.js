import adapter from '@sveltejs/adapter-static';

// The window serves these files from memory, so the build is one static page
// whose fallback document renders every route on the client.
const out = process.env.LARKOSTRA_WEB_OUT || 'build';
// The build stamp (build time in ms) names the client's globals, so every load
// of this file during one build must agree on it.
process.env.LARKOSTRA_WEB_STAMP ||= String(Date.now());

/** @type {import('@sveltejs/kit').Config} */
export default {
	kit: {
		adapter: adapter({ pages: out, assets: out, fallback: 'index.html', strict: true }),
		paths: { relative: false },
		version: { name: process.env.LARKOSTRA_WEB_STAMP, pollInterval: 3_600_000 },
		output: { bundleStrategy: 'split' }
	}
};
