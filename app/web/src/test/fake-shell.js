// A stand-in for the desktop shell, for tests in Node and in the browser.
// It must stay one self-contained function: the browser tests hand its
// source to the page as an init script.

/**
 * @param {any} win the window object to install into
 * @param {{platform?: string, answers?: Record<string, unknown>, hold?: string[]}} [config]
 *   answers: command → value, {error: code} or {bytes: number[]}; anything
 *   missing answers null. hold: commands whose calls wait for release().
 */
export function installFakeShell(win, config = {}) {
	const answers = { ...(config.answers ?? {}) };
	const held = new Set(config.hold ?? []);
	const calls = [];
	const waiting = [];
	const realFetch = win.fetch ? win.fetch.bind(win) : null;

	const respond = (answer) => {
		if (answer && typeof answer === 'object' && 'error' in answer)
			return new Response(String(answer.error), {
				status: 400,
				headers: { 'content-type': 'text/plain; charset=utf-8' }
			});
		if (answer && typeof answer === 'object' && 'bytes' in answer)
			return new Response(new Uint8Array(answer.bytes), {
				status: 200,
				headers: { 'content-type': 'application/octet-stream' }
			});
		return new Response(JSON.stringify(answer === undefined ? null : answer), {
			status: 200,
			headers: { 'content-type': 'application/json' }
		});
	};

	win.__LARKOSTRA_SHELL__ = Object.freeze({ platform: config.platform ?? 'linux' });
	win.fetch = async (input, init) => {
		const url = new URL(typeof input === 'string' ? input : input.url, 'larkostra://localhost/');
		const ipc = url.pathname.startsWith('/__ipc/');
		if (!ipc && !url.pathname.startsWith('/__shell/')) {
			if (!realFetch) throw new TypeError('no network in tests');
			return realFetch(input, init);
		}
		const name = url.pathname.slice(ipc ? 7 : 9);
		const type = new Headers(init?.headers).get('content-type') ?? '';
		let args = null;
		if (type.startsWith('application/json')) args = JSON.parse(String(init?.body ?? 'null'));
		else if (init?.body) args = { bytes: Array.from(new Uint8Array(init.body)) };
		const call = { kind: ipc ? 'command' : 'shell', name, args, type };
		calls.push(call);
		if (ipc && held.has(name)) {
			return new Promise((resolve) => waiting.push({ call, answer: (value) => resolve(respond(value)) }));
		}
		if (!ipc) return respond(name === 'app_version' ? '1.0.0' : null);
		const answer = typeof answers[name] === 'function' ? answers[name](args) : answers[name];
		return respond(answer);
	};

	const fake = {
		calls,
		commands: () => calls.filter((c) => c.kind === 'command').map((c) => c.name),
		setAnswer: (name, value) => {
			answers[name] = value;
		},
		hold: (name) => held.add(name),
		unhold: (name) => held.delete(name),
		/** Answers the index-th still waiting call of a command (0 = oldest). */
		release: (name, value, index = 0) => {
			const mine = waiting.filter((w) => w.call.name === name);
			const entry = mine[index];
			if (!entry) throw new Error(`no waiting call of ${name}`);
			waiting.splice(waiting.indexOf(entry), 1);
			entry.answer(value);
		},
		waiting: (name) => waiting.filter((w) => w.call.name === name).length,
		emit: (name, payload) => win.__larkostra_event?.(name, payload)
	};
	win.__fakeShell = fake;
	return fake;
}
