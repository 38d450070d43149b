import { revokeUrl, wavBlobUrl, type Bridge } from '$lib/bridge';
import { toErrorCode } from '$lib/errors';
import type { RecordingSummary, SaveFolderStatus } from '$lib/types';
import { exportFileName } from './helpers';
import { Latest } from './latest';
import type { ClipHolder } from './clip.svelte';

export class LibraryStore {
	recordings = $state<RecordingSummary[]>([]);
	loaded = $state(false);
	loadError = $state<string | null>(null);
	playing = $state<{ id: number; value: string } | null>(null);
	error = $state<{ id: number; value: string } | null>(null);
	exportedId = $state<number | null>(null);
	saveFolder = $state<SaveFolderStatus | null>(null);
	saveFolderError = $state<string | null>(null);
	voices = $derived(this.recordings.filter((r) => r.kind === 'voice' && r.available));
	tracks = $derived(this.recordings.filter((r) => r.kind === 'music' && r.available));

	#listing = new Latest();
	#folder = new Latest();
	// Each play or stop supersedes the reads still in flight.
	#playTicket = 0;
	#started = false;
	readonly #bridge: Bridge;
	readonly #clips: ClipHolder[];

	/** clips: the stores whose clip goes with a deleted recording. */
	constructor(bridge: Bridge, clips: ClipHolder[]) {
		this.#bridge = bridge;
		this.#clips = clips;
	}

	async init(): Promise<void> {
		if (!this.#bridge.inAppShell() || this.#started) return;
		this.#started = true;
		this.#bridge.listen('library://changed', () => this.refresh());
		await this.refresh();
	}

	async refresh(): Promise<void> {
		if (!this.#bridge.inAppShell()) return;
		const ticket = this.#listing.ask();
		try {
			const list = await this.#bridge.invoke<RecordingSummary[]>('list_recordings');
			if (!this.#listing.accept(ticket)) return;
			this.recordings = Array.isArray(list) ? list : [];
			this.loadError = null;
		} catch (error) {
			if (!this.#listing.accept(ticket)) return;
			this.loadError = toErrorCode('library', error);
		}
		this.loaded = true;
	}

	play(id: number): Promise<void> {
		return this.#row(id, async () => {
			this.stop();
			const ticket = this.#playTicket;
			const bytes = await this.#bridge.invokeBytesResult('read_recording', { id });
			if (ticket !== this.#playTicket) return;
			this.playing = { id, value: wavBlobUrl(bytes) };
		});
	}

	/** The playing recording's audio would not play: its row says so. */
	playbackFailed(id: number, reason: unknown): void {
		if (this.playing?.id === id) this.error = { id, value: toErrorCode('library', reason) };
	}

	stop(): void {
		this.#playTicket++;
		revokeUrl(this.playing?.value);
		this.playing = null;
	}

	rename(id: number, title: string): Promise<void> {
		return this.#row(id, () => this.#bridge.invoke('rename_recording', { id, title }));
	}

	export(recording: RecordingSummary): Promise<void> {
		return this.#row(recording.id, async () => {
			this.exportedId = null;
			const name = exportFileName(recording.title) + '.wav';
			if ((await this.#bridge.invoke<boolean>('export_recording', { id: recording.id, name })) === true)
				this.exportedId = recording.id;
		});
	}

	relink(id: number): Promise<void> {
		return this.#row(id, () => this.#bridge.invoke('relink_recording', { id }));
	}

	delete(id: number): Promise<void> {
		return this.#row(id, async () => {
			if (this.playing?.id === id) this.stop();
			await this.#bridge.invoke('delete_recording', { id });
			for (const store of this.#clips) store.forget(id);
		});
	}

	async loadSaveFolder(): Promise<void> {
		if (!this.#bridge.inAppShell()) return;
		const ticket = this.#folder.ask();
		try {
			const status = await this.#bridge.invoke<SaveFolderStatus>('save_folder');
			if (this.#folder.accept(ticket)) this.saveFolder = status;
		} catch (error) {
			if (this.#folder.accept(ticket)) this.saveFolderError = toErrorCode('library', error);
		}
	}

	async changeSaveFolder(): Promise<void> {
		this.saveFolderError = null;
		try {
			if ((await this.#bridge.invoke<boolean>('change_save_folder')) === true) await this.loadSaveFolder();
		} catch (error) {
			this.saveFolderError = toErrorCode('library', error);
		}
	}

	async restoreSaveFolder(): Promise<void> {
		this.saveFolderError = null;
		try {
			await this.#bridge.invoke('restore_save_folder');
			await this.loadSaveFolder();
		} catch (error) {
			this.saveFolderError = toErrorCode('library', error);
		}
	}

	async #row(id: number, operation: () => Promise<unknown>): Promise<void> {
		this.error = null;
		try {
			await operation();
		} catch (error) {
			this.error = { id, value: toErrorCode('library', error) };
		}
		await this.refresh();
	}
}
