// Records as the application's commands return them.

export type Kind = 'voice' | 'music';

export interface Preferences {
	advanced: boolean;
	voiceModel: string;
	musicModel: string;
	favourites: string[];
}

export interface Pack {
	id: string;
	kind: Kind;
	name: string;
	author?: string;
	released?: string;
	licence?: string;
	restricted?: boolean;
	pageUrl?: string;
	parameters?: string;
	precision?: string;
	languages?: string[];
	recommendedMemory?: number;
	voice: { family: string; file?: string } | null;
	music: { steps?: number; guidance?: boolean; [key: string]: unknown } | null;
}

export type PackState = 'available' | 'downloading' | 'paused' | 'installed';

export interface PackStatus {
	id: string;
	state: PackState;
	downloadedBytes: number;
	totalBytes: number;
	downloadBytes: number;
	error: string | null;
}

export interface SystemInfo {
	memoryBytes: number;
	freeDiskBytes: number;
	cpuThreads: number;
}

export interface ModelsLocation {
	path: string;
	isDefault: boolean;
	available: boolean;
	movePercent: number | null;
}

export interface SaveFolderStatus {
	path: string;
	isDefault: boolean;
	available: boolean;
}

export type RecordingKind = 'voice' | 'music' | 'song' | 'mix';

export interface RecordingSummary {
	id: number;
	kind: RecordingKind;
	title: string;
	durationMs: number;
	peaks: number[];
	createdMs: number;
	cloned: boolean;
	available: boolean;
}

export interface VoiceInfo {
	id: string;
	model: string;
	name: string;
	language: string;
}

export interface GenerationResult {
	id: number;
	durationMs: number;
	peaks: number[];
}

/** A fresh result with its audio, held by the page that made it. */
export interface Clip extends GenerationResult {
	title: string;
	url: string;
}
