import { wavBlobUrl } from '$lib/bridge';
import { toErrorCode } from '$lib/errors';
import type { GenerationResult, RecordingSummary } from '$lib/types';
import { ClipHolder } from './clip.svelte';

export class MixStore extends ClipHolder {
	voiceId = $state<number | null>(null);
	musicId = $state<number | null>(null);
	volume = $state(50);
	intro = $state(2);
	outro = $state(3);
	creating = $state(false);

	async create(voice: RecordingSummary, music: RecordingSummary): Promise<void> {
		if (this.creating) return;
		this.creating = true;
		this.error = null;
		try {
			const request = { voice: voice.id, music: music.id, volume: this.volume / 100, intro: this.intro, outro: this.outro };
			const result = await this.bridge.invoke<GenerationResult>('create_mix', { request });
			const bytes = await this.bridge.invokeBytesResult('read_recording', { id: result.id });
			this.replaceClip({ ...result, title: voice.title, url: wavBlobUrl(bytes) });
		} catch (error) {
			this.error = toErrorCode('mix', error);
		} finally {
			this.creating = false;
		}
	}
}
