/** Answers are applied only when newer than the last one applied. */
export class Latest {
	#asked = 0;
	#applied = 0;
	ask(): number {
		return ++this.#asked;
	}
	accept(ticket: number): boolean {
		if (ticket <= this.#applied) return false;
		this.#applied = ticket;
		return true;
	}
}
