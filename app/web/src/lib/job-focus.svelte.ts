import { tick, untrack } from 'svelte';
import { focusFirst, focusLost } from './focus';

/** A studio's job as its page shows it; the elements are those on screen now. */
export interface ShownJob<K extends string> {
	/** The kind of job running, or null while none is. */
	running: () => K | null;
	/** The take the page shows: a job that ends with another one made it. */
	take: () => unknown;
	/**
	 * The control that holds the focus while the job runs: its Cancel, or on a
	 * page with none the start button, which stays (disabled) meanwhile.
	 */
	cancelButton: () => HTMLElement | undefined;
	startButton: (kind: K) => HTMLElement | undefined;
	/** Focuses the take's Play button; false when it could not. */
	focusTake: () => boolean;
}

/**
 * A studio's start buttons give way to Cancel while its job runs and come back
 * when it ends, so the focus on either button is lost each time. When a job
 * starts with the focus lost, Cancel takes it; when it ends with the focus
 * lost or still on the control that held it meanwhile, the new take's Play
 * button does, or else (cancelled, failed, a preview) the button that started
 * it. A focus the user moved elsewhere is left alone.
 * Called while a page's component is set up.
 */
export function followJob<K extends string>(job: ShownJob<K>): void {
	let running: K | null = null;
	let takeAtStart: unknown = undefined;
	$effect(() => {
		const kind = job.running();
		untrack(() => {
			if (kind !== null) {
				if (running !== null) return;
				running = kind;
				takeAtStart = job.take();
				void tick().then(() => {
					if (focusLost()) focusFirst(job.cancelButton());
				});
				return;
			}
			if (running === null) return;
			const ended = running;
			const made = job.take() !== takeAtStart;
			const holder = job.cancelButton();
			running = null;
			void tick().then(() => {
				if (!focusLost() && (!holder || document.activeElement !== holder)) return;
				if (made && job.focusTake()) return;
				focusFirst(job.startButton(ended));
			});
		});
	});
}
