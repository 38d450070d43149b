import { describe, expect, it, vi } from 'vitest';
import { freshBridge } from '../test/harness';

describe('bridge', () => {
	it('posts JSON arguments and reads JSON, bytes and bare error codes back', async () => {
		const { fake, bridge } = await freshBridge({
			answers: { list_voices: [{ id: 'a' }], read_take: { bytes: [1, 2, 3] }, speak: { error: 'notInstalled' } }
		});
		expect(await bridge.invoke('list_voices')).toEqual([{ id: 'a' }]);
		expect(await bridge.invoke('read_take', { id: 4 })).toEqual(new Uint8Array([1, 2, 3]));
		await expect(bridge.invoke('speak', { request: {} })).rejects.toBe('notInstalled');
		await expect(bridge.invokeBytesResult('list_voices', {})).rejects.toBe('unexpected');
		expect(fake.calls.map((c) => [c.name, c.type, c.args])).toEqual([
			['list_voices', 'application/json', {}],
			['read_take', 'application/json', { id: 4 }],
			['speak', 'application/json', { request: {} }],
			['list_voices', 'application/json', {}]
		]);
	});

	it('sends raw samples as bytes', async () => {
		const { fake, bridge } = await freshBridge({ answers: { check_sample: { durationMs: 5000, peaks: [] } } });
		const samples = new Float32Array([0.5, -0.25]);
		expect(await bridge.invokeBytes('check_sample', new Uint8Array(samples.buffer))).toEqual({ durationMs: 5000, peaks: [] });
		expect(fake.calls[0].type).toBe('application/octet-stream');
		expect(fake.calls[0].args.bytes).toEqual(Array.from(new Uint8Array(samples.buffer)));
	});

	it('hands events to every listener until it unsubscribes, whatever another listener throws', async () => {
		const { fake, bridge } = await freshBridge();
		const seen: unknown[] = [];
		const error = vi.spyOn(console, 'error').mockImplementation(() => {});
		bridge.listen('voice://progress', () => {
			throw new Error('listener failed');
		});
		const stop = bridge.listen('voice://progress', (p) => seen.push(p));
		fake.emit('voice://progress', 0.25);
		fake.emit('music://progress', 0.5);
		stop();
		fake.emit('voice://progress', 0.75);
		expect(seen).toEqual([0.25]);
		expect(error).toHaveBeenCalledTimes(2);
		error.mockRestore();
	});

	it('says ready once and reaches the window controls and the version', async () => {
		const { fake, bridge } = await freshBridge();
		bridge.ready();
		bridge.ready();
		await bridge.windowControls.minimize();
		await bridge.windowControls.toggleMaximize();
		await bridge.windowControls.close();
		await bridge.windowControls.startDragging();
		expect(await bridge.appVersion()).toBe('1.0.0');
		expect(fake.calls.map((c) => [c.kind, c.name, c.args])).toEqual([
			['shell', 'ready', {}],
			['shell', 'minimize', {}],
			['shell', 'toggle_maximize', {}],
			['shell', 'close', {}],
			['shell', 'start_dragging', {}],
			['shell', 'app_version', {}]
		]);
	});
});
