import type { Bridge } from '$lib/bridge';
import { toErrorCode } from '$lib/errors';
import type { Kind, ModelsLocation, Pack, PackStatus, SystemInfo } from '$lib/types';
import type { PreferencesStore } from './preferences.svelte';

export class ModelsStore {
	catalog = $state<Pack[]>([]);
	packs = $state<Record<string, PackStatus>>({});
	system = $state<SystemInfo | null>(null);
	graphics = $state<string | null>(null);
	location = $state<ModelsLocation | null>(null);
	locationError = $state<string | null>(null);
	cloning = $derived(this.catalog.find((p) => p.voice?.family === 'pocket') ?? null);

	// Answers may arrive after events that are newer than them. Every event
	// advances a clock; a listing carries the clock of the moment it was
	// asked for and never replaces what a later event said.
	#clock = 0;
	#packSeen: Record<string, number> = {};
	#locationSeen = -1;
	#systemAsked = 0;
	#systemApplied = 0;
	#started = false;
	readonly #bridge: Bridge;
	readonly #preferences: PreferencesStore;

	constructor(bridge: Bridge, preferences: PreferencesStore) {
		this.#bridge = bridge;
		this.#preferences = preferences;
	}

	async init(): Promise<void> {
		if (!this.#bridge.inAppShell() || this.#started) return;
		this.#started = true;
		this.#bridge.listen('models://status', (payload) => this.#status(payload as PackStatus));
		this.#bridge.listen('models://location', (payload) => {
			this.#locationSeen = ++this.#clock;
			this.location = payload as ModelsLocation;
		});
		await this.#loadLocation().catch(() => {});
		try {
			const catalog = await this.#bridge.invoke<Pack[]>('list_models');
			if (Array.isArray(catalog)) this.catalog = catalog;
		} catch {
			/* the catalog is built in; nothing to show without it */
		}
		await this.#listPacks('all').catch(() => {});
		await this.refreshSystem();
	}

	async refreshSystem(): Promise<void> {
		if (!this.#bridge.inAppShell()) return;
		const asked = ++this.#systemAsked;
		try {
			const info = await this.#bridge.invoke<SystemInfo>('system_info');
			if (asked > this.#systemApplied) {
				this.#systemApplied = asked;
				this.system = info;
			}
		} catch {
			/* keeps the last known figures */
		}
	}

	async loadGraphics(): Promise<void> {
		if (!this.#bridge.inAppShell()) return;
		try {
			const name = await this.#bridge.invoke<string | null>('graphics_name');
			this.graphics = typeof name === 'string' ? name : null;
		} catch {
			this.graphics = null;
		}
	}

	download(id: string) {
		return this.#packCommand('download_pack', id);
	}
	pause(id: string) {
		return this.#packCommand('pause_pack', id);
	}
	remove(id: string) {
		return this.#packCommand('remove_pack', id);
	}

	changeLocation() {
		return this.#locationCommand('change_models_location');
	}
	restoreLocation() {
		return this.#locationCommand('restore_models_location');
	}

	find(id: string): Pack | null {
		return this.catalog.find((p) => p.id === id) ?? null;
	}
	isInstalled(id: string): boolean {
		return this.packs[id]?.state === 'installed';
	}
	installed(kind: Kind): Pack[] {
		return this.catalog.filter((p) => p.kind === kind && this.isInstalled(p.id));
	}
	recommended(kind: Kind): Pack | null {
		return this.catalog.find((p) => p.kind === kind) ?? null;
	}
	/** The preferred installed model, else the first installed one. */
	selected(kind: Kind): Pack | null {
		const installed = this.installed(kind);
		const preferred = this.#preferences.model(kind);
		return installed.find((p) => p.id === preferred) ?? installed[0] ?? null;
	}

	async #packCommand(command: string, id: string): Promise<void> {
		if (this.packs[id]) this.packs[id].error = null;
		try {
			await this.#bridge.invoke(command, { id });
		} catch (error) {
			const code = toErrorCode('models', error);
			if (this.packs[id]) this.packs[id].error = code;
		}
	}

	async #locationCommand(command: string): Promise<void> {
		this.locationError = null;
		try {
			await this.#bridge.invoke(command);
		} catch (error) {
			this.locationError = toErrorCode('models', error);
		}
		await this.refreshSystem();
	}

	async #loadLocation(): Promise<void> {
		const asked = this.#clock;
		const location = await this.#bridge.invoke<ModelsLocation>('models_location');
		if (asked >= this.#locationSeen) {
			this.#locationSeen = asked;
			this.location = location;
		}
	}

	// "all" stores every status; "sizes" copies only what other packs still
	// need to download, which changes when packs that share files come or go.
	async #listPacks(what: 'all' | 'sizes'): Promise<void> {
		const asked = this.#clock;
		const list = await this.#bridge.invoke<PackStatus[]>('list_packs');
		for (const status of Array.isArray(list) ? list : []) {
			const seen = this.#packSeen[status.id] ?? -1;
			if (asked < seen) continue;
			if (what === 'all') {
				this.#packSeen[status.id] = asked;
				this.packs[status.id] = status;
			} else if (this.packs[status.id]) {
				this.packs[status.id].downloadBytes = status.downloadBytes;
			}
		}
	}

	#status(status: PackStatus): void {
		const changed = this.packs[status.id]?.state !== status.state;
		this.#packSeen[status.id] = ++this.#clock;
		this.packs[status.id] = status;
		if (!changed || this.system === null) return;
		this.refreshSystem();
		if (status.state === 'installed' || status.state === 'available') this.#listPacks('sizes').catch(() => {});
	}
}
