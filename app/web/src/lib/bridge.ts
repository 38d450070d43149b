// Everything the page asks of the application goes through this module:
// commands are POSTs the shell answers in any order, events arrive through a
// dispatcher the shell calls, and window controls are shell requests.

export type EventHandler = (payload: unknown) => void;

/** True inside the application's window; a plain browser gets no commands. */
export function inAppShell(): boolean {
	return typeof window !== 'undefined' && window.__LARKOSTRA_SHELL__ != null;
}

/** The shell names its platform; a plain browser is judged by its user agent. */
export function isMacOS(): boolean {
	if (typeof window !== 'undefined' && window.__LARKOSTRA_SHELL__) return window.__LARKOSTRA_SHELL__.platform === 'macos';
	return typeof navigator !== 'undefined' && navigator.userAgent.includes('Macintosh');
}

/** A failed command rejects with the bare error code the application sent. */
async function answer(response: Response): Promise<unknown> {
	const type = response.headers.get('content-type') ?? '';
	if (!response.ok) throw await response.text();
	if (type.startsWith('application/octet-stream')) return new Uint8Array(await response.arrayBuffer());
	const text = await response.text();
	return text === '' ? null : JSON.parse(text);
}

function post(path: string, body: BodyInit, type: string): Promise<unknown> {
	// A plain browser has no application behind it: nothing is sent.
	if (!inAppShell()) return Promise.reject('unavailable');
	return fetch(path, { method: 'POST', headers: { 'content-type': type }, body }).then(answer);
}

export function invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
	return post(`/__ipc/${command}`, JSON.stringify(args), 'application/json') as Promise<T>;
}

/** A command whose argument is raw bytes (recorded samples). */
export function invokeBytes<T = unknown>(command: string, bytes: ArrayBuffer | Uint8Array): Promise<T> {
	const body = bytes instanceof Uint8Array ? bytes.slice().buffer : bytes;
	return post(`/__ipc/${command}`, body, 'application/octet-stream') as Promise<T>;
}

/** Raw answers (WAV bytes) of the read commands. */
export async function invokeBytesResult(command: string, args: Record<string, unknown>): Promise<Uint8Array> {
	const value = await invoke(command, args);
	if (value instanceof Uint8Array) return value;
	throw 'unexpected';
}

const listeners = new Map<string, Set<EventHandler>>();

function dispatch(name: string, payload: unknown): void {
	for (const handler of [...(listeners.get(name) ?? [])]) {
		try {
			handler(payload);
		} catch (error) {
			console.error(error);
		}
	}
}

if (typeof window !== 'undefined' && inAppShell()) window.__larkostra_event = dispatch;

/** Subscribes to an application event; the answer unsubscribes. */
export function listen(name: string, handler: EventHandler): () => void {
	let set = listeners.get(name);
	if (!set) listeners.set(name, (set = new Set()));
	set.add(handler);
	return () => set.delete(handler);
}

function shell(op: string): Promise<unknown> {
	if (!inAppShell()) return Promise.resolve(null);
	return post(`/__shell/${op}`, '{}', 'application/json');
}

let readySent = false;

/** Tells the shell the dispatcher and the stores' listeners are in place. */
export function ready(): void {
	if (readySent || !inAppShell()) return;
	readySent = true;
	if (!window.__larkostra_event) window.__larkostra_event = dispatch;
	shell('ready').catch(() => {});
}

export const windowControls = {
	minimize: () => shell('minimize').catch(() => null),
	toggleMaximize: () => shell('toggle_maximize').catch(() => null),
	close: () => shell('close').catch(() => null),
	startDragging: () => shell('start_dragging').catch(() => null)
};

export async function appVersion(): Promise<string | null> {
	if (!inAppShell()) return null;
	const value = await shell('app_version');
	return typeof value === 'string' ? value : null;
}

/** Wraps WAV bytes as an object URL; whoever holds it revokes it when done. */
export function wavBlobUrl(bytes: Uint8Array | ArrayBuffer): string {
	return URL.createObjectURL(new Blob([bytes as BlobPart], { type: 'audio/wav' }));
}

export function revokeUrl(url: string | null | undefined): void {
	if (url) URL.revokeObjectURL(url);
}
