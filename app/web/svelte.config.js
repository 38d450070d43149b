import adapter from '@sveltejs/adapter-static';

// The window serves these files from memory, so the build is one static page
// whose fallback document renders every route on the client.
const out = process.env.LARKOSTRA_WEB_OUT || 'build';

/** @type {import('@sveltejs/kit').Config} */
export default {
	kit: {
		adapter: adapter({ pages: out, assets: out, fallback: 'index.html', strict: true }),
		paths: { relative: false },
		version: { name: String(Date.now()), pollInterval: 3_600_000 },
		output: { bundleStrategy: 'split' }
	}
};
