import type { Bridge } from '$lib/bridge';
import type { Kind, Preferences } from '$lib/types';

type Change = (p: Preferences) => Preferences;

const defaults = (): Preferences => ({ advanced: false, voiceModel: '', musicModel: '', favourites: [] });

function fromRecord(value: unknown): Preferences {
	const r = (value && typeof value === 'object' ? value : {}) as Partial<Preferences>;
	return {
		advanced: typeof r.advanced === 'boolean' ? r.advanced : false,
		voiceModel: typeof r.voiceModel === 'string' ? r.voiceModel : '',
		musicModel: typeof r.musicModel === 'string' ? r.musicModel : '',
		favourites: Array.isArray(r.favourites) ? r.favourites.filter((f) => typeof f === 'string') : []
	};
}

export class PreferencesStore {
	preferences = $state<Preferences>(defaults());
	advanced = $derived(this.preferences.advanced);

	// Saves wait for the first read: until it answers, changes are kept and
	// replayed on the record read, and after a failed read nothing is saved so
	// the file on disk is never replaced by defaults.
	#read: 'waiting' | 'reading' | 'loaded' | 'failed' = 'waiting';
	#pending: Change[] = [];
	#saving = false;
	#dirty = false;
	readonly #bridge: Bridge;

	constructor(bridge: Bridge) {
		this.#bridge = bridge;
	}

	async init(): Promise<void> {
		if (!this.#bridge.inAppShell() || this.#read !== 'waiting') return;
		this.#read = 'reading';
		let record: Preferences;
		try {
			record = fromRecord(await this.#bridge.invoke('read_preferences'));
		} catch {
			this.#read = 'failed';
			this.#pending = [];
			return;
		}
		const changes = this.#pending;
		this.#pending = [];
		this.preferences = changes.reduce((p, change) => change(p), record);
		this.#read = 'loaded';
		if (changes.length > 0) this.#save();
	}

	model(kind: Kind): string {
		return kind === 'voice' ? this.preferences.voiceModel : this.preferences.musicModel;
	}

	isFavourite(id: string): boolean {
		return this.preferences.favourites.includes(id);
	}

	setAdvanced(advanced: boolean): void {
		this.#change((p) => ({ ...p, advanced }));
	}

	setModel(kind: Kind, id: string): void {
		this.#change((p) => (kind === 'voice' ? { ...p, voiceModel: id } : { ...p, musicModel: id }));
	}

	toggleFavourite(id: string): void {
		this.#change((p) => ({
			...p,
			favourites: p.favourites.includes(id) ? p.favourites.filter((f) => f !== id) : [...p.favourites, id]
		}));
	}

	#change(change: Change): void {
		this.preferences = change($state.snapshot(this.preferences) as Preferences);
		if (this.#read === 'loaded') this.#save();
		else if (this.#read !== 'failed') this.#pending.push(change);
	}

	// One save at a time, always of the latest record, so saves cannot land
	// out of order.
	async #save(): Promise<void> {
		if (!this.#bridge.inAppShell()) return;
		if (this.#saving) {
			this.#dirty = true;
			return;
		}
		this.#saving = true;
		try {
			do {
				this.#dirty = false;
				const preferences = $state.snapshot(this.preferences);
				await this.#bridge.invoke('save_preferences', { preferences }).catch(() => {});
			} while (this.#dirty);
		} finally {
			this.#saving = false;
		}
	}
}
