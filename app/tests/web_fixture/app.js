// A minimal page for the shell's own tests: a title bar with the window buttons,
// the event dispatcher and the ready call.
const post = (op) => fetch(`/__shell/${op}`, { method: "POST", body: "{}" });

export function start(root) {
  root.innerHTML = `
    <header class="bar" data-drag>
      <span class="title">Larkostra</span>
      <button data-op="minimize" aria-label="Minimize">–</button>
      <button data-op="toggle_maximize" aria-label="Maximize">□</button>
      <button data-op="close" aria-label="Close">×</button>
    </header>
    <main><p id="events">Waiting for events</p></main>`;
  for (const b of root.querySelectorAll("button[data-op]"))
    b.addEventListener("click", () => post(b.dataset.op));

  const bar = root.querySelector("[data-drag]");
  let down = null;
  bar.addEventListener("mousedown", (e) => {
    if (e.button === 0 && !e.target.closest("button")) down = { x: e.screenX, y: e.screenY };
  });
  bar.addEventListener("dblclick", (e) => {
    if (!e.target.closest("button")) post("toggle_maximize");
  });
  addEventListener("mouseup", () => (down = null));
  addEventListener("mousemove", (e) => {
    if (!down || !(e.buttons & 1)) return;
    if (Math.hypot(e.screenX - down.x, e.screenY - down.y) > 3) {
      down = null;
      post("start_dragging");
    }
  });

  const seen = [];
  window.__larkostra_event = (name, payload) => {
    seen.push(name);
    root.querySelector("#events").textContent = `${seen.length} events, last ${name}`;
    dispatchEvent(new CustomEvent("larkostra-event", { detail: { name, payload } }));
  };
  if (window.__LARKOSTRA_SHELL__) post("ready");
}
