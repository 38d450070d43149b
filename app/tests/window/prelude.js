// Helpers every window test script gets. The scripts run at document start as
// the body of an async function, so this sees the page's event dispatcher
// arrive and records every event delivered to it.
const events = [];
let pageDispatcher;
Object.defineProperty(window, '__larkostra_event', {
  configurable: true,
  get() { return (name, payload) => { events.push([name, payload]); if (pageDispatcher) pageDispatcher(name, payload); }; },
  set(f) { pageDispatcher = f; },
});
// Waits for a condition of the page. The deadline only keeps a broken run from
// hanging: a wait that reaches it answers false and the test reports what it saw.
const waitFor = async (test, ms = 60000) => {
  for (const until = Date.now() + ms; Date.now() < until; await new Promise(r => setTimeout(r, 25)))
    if (await test()) return true;
  return false;
};
// The page drawn as it is now: two animation frames.
const painted = () => new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));
const shell = async (op, args) => {
  const res = await fetch('/__shell/' + op, {method: 'POST', body: JSON.stringify(args ?? {})});
  return res.json();
};
// The page as a user drives it: by the texts it shows.
const shown = (selector, label) =>
  [...document.querySelectorAll(selector)].find(e => e.textContent.trim() === label && e.offsetParent !== null);
const go = async label => {
  const link = await waitFor(() => shown('nav a', label), 10000) && shown('nav a', label);
  if (!link) throw new Error('no link ' + label);
  link.click();
  if (!await waitFor(() => location.pathname === link.getAttribute('href'), 10000)) throw new Error('not at ' + label);
};
const type = (field, value) => {
  field.focus();
  field.value = value;
  field.dispatchEvent(new Event('input', {bubbles: true}));
};
const call = async (name, args) => {
  const res = await fetch('/__ipc/' + name, {method: 'POST', headers: {'content-type': 'application/json'},
                                           body: JSON.stringify(args ?? {})});
  return {status: res.status, type: res.headers.get('content-type'), text: await res.text()};
};
