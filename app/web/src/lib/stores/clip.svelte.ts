import { revokeUrl, type Bridge } from '$lib/bridge';
import type { Clip } from '$lib/types';
import { exportFileName } from './helpers';

/** What the voice, music and mix stores share: their latest clip. */
export class ClipHolder {
	clip = $state<Clip | null>(null);
	error = $state<string | null>(null);
	exported = $state(false);

	protected readonly bridge: Bridge;

	constructor(bridge: Bridge) {
		this.bridge = bridge;
	}

	/** The old clip's audio is released once the new one is in place. */
	protected replaceClip(clip: Clip): void {
		const old = this.clip;
		this.clip = clip;
		this.exported = false;
		if (old && old.url !== clip.url) revokeUrl(old.url);
	}

	forget(id: number): void {
		if (this.clip?.id !== id) return;
		revokeUrl(this.clip.url);
		this.clip = null;
	}

	async export(): Promise<void> {
		const clip = this.clip;
		if (!clip) return;
		this.error = null;
		try {
			this.exported = await this.bridge.invoke<boolean>('export_recording', {
				id: clip.id,
				name: exportFileName(clip.title) + '.wav'
			});
		} catch {
			this.error = 'output';
		}
	}
}
