declare global {
	interface Window {
		__LARKOSTRA_SHELL__?: Readonly<{ platform: string }>;
		__larkostra_event?: (name: string, payload: unknown) => void;
	}
	namespace App {}
}
export {};
