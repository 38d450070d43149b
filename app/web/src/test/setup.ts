// The stores run against a window object; Node's own globals stand in for it.
const g = globalThis as Record<string, unknown>;
g.window ??= globalThis;
