await loaded;
// What the page's audio elements report, as it happens: each new source is a
// load, so the loads after the first of a start are the reloads it took.
let loads = 0, told = [];
for (const name of ['loadstart', 'error', 'stalled', 'emptied', 'loadedmetadata', 'playing'])
  addEventListener(name, e => {
    if (!(e.target instanceof HTMLAudioElement)) return;
    if (name === 'loadstart') loads++;
    told.push(`${name} ${e.target.readyState}/${e.target.networkState}`);
  }, true);
// Starts a row's Play `times` times: each start plays (its time moves) or shows
// its error; then it is closed. Each is judged by its own player and its own
// alert: an alert left from the start before goes when Play is pressed again.
const startMany = async (title, times) => {
  const find = () => [...document.querySelectorAll('[data-recording]')].find(e => e.querySelector('h2')?.textContent === title);
  const seen = {starts: 0, played: 0, failed: [], reloads: 0, most: 0};
  for (let i = 0; i < times; ++i) {
    if (!await waitFor(() => find()?.querySelector('button[aria-label="Play"]'))) return {...seen, page: document.body.innerText};
    const row = find();
    const left = row.querySelector('[role="alert"]');
    const before = loads;
    told = [];
    row.querySelector('button[aria-label="Play"]').click();
    seen.starts++;
    const alert = () => row.querySelector('[role="alert"]')?.textContent ?? null;
    const audio = () => row.querySelector('audio');
    if (!await waitFor(() => audio() && !left?.isConnected)) return {...seen, page: document.body.innerText};
    await waitFor(() => audio().currentTime > 0.25 || alert());
    if (audio().currentTime > 0.25) seen.played++;
    else seen.failed.push({start: i, alert: alert(), code: audio().error?.code ?? null, told});
    const reloads = Math.max(0, loads - before - 1);
    seen.reloads += reloads;
    seen.most = Math.max(seen.most, reloads);
    row.querySelector('button[aria-label="Close"]')?.click();
    await waitFor(() => !row.querySelector('audio'));
  }
  return seen;
};
await go('Library');
const r = {};
r.short = await startMany('Thirty seconds', PLAYS);
r.long = await startMany('Four minutes', PLAYS);
return r;
