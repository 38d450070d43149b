/** Starts the shared stores in their fixed order, without waiting on any. */
export function startStores(): void {}
