// Serves a built front end the way the window does: a path without a file of
// its own falls back to the page document, so client routes survive a reload.
import { createServer } from 'node:http';
import { readFile, stat } from 'node:fs/promises';
import { extname, join, normalize } from 'node:path';

const types = {
	'.html': 'text/html; charset=utf-8',
	'.js': 'text/javascript',
	'.css': 'text/css',
	'.json': 'application/json',
	'.woff2': 'font/woff2',
	'.ico': 'image/x-icon'
};

async function isFile(path) {
	try {
		return (await stat(path)).isFile();
	} catch {
		return false;
	}
}

/** Starts a server for root on 127.0.0.1 and answers its origin and a closer. */
export async function serve(root) {
	const server = createServer(async (req, res) => {
		const url = new URL(req.url ?? '/', 'http://127.0.0.1');
		let path = decodeURIComponent(url.pathname);
		if (path.endsWith('/')) path = path.slice(0, -1);
		path = normalize(path).replace(/^(\.\.[/\\])+/, '');
		const tries = path === '' ? ['index.html'] : [path, `${path}.html`, `${path}/index.html`, 'index.html'];
		for (const candidate of tries) {
			const file = join(root, candidate);
			if (!file.startsWith(root) || !(await isFile(file))) continue;
			res.writeHead(200, { 'content-type': types[extname(file)] ?? 'application/octet-stream' });
			res.end(await readFile(file));
			return;
		}
		res.writeHead(404).end();
	});
	await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
	const { port } = /** @type {import('node:net').AddressInfo} */ (server.address());
	return { origin: `http://127.0.0.1:${port}`, close: () => new Promise((r) => server.close(r)) };
}
