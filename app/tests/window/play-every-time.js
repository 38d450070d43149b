await loaded;
// What the page's audio elements report, as it happens: source errors count
// the reloads the players took.
let sourceErrors = 0, told = [];
for (const name of ['error', 'stalled', 'emptied', 'loadedmetadata', 'playing'])
  addEventListener(name, e => {
    if (!(e.target instanceof HTMLAudioElement)) return;
    if (name === 'error') sourceErrors++;
    told.push(`${name} ${e.target.readyState}/${e.target.networkState}`);
  }, true);
// Starts a row's Play `times` times: each start plays (its time moves) or shows
// its error; then it is closed. Answers what the starts came to.
const startMany = async (title, times) => {
  const find = () => [...document.querySelectorAll('[data-recording]')].find(e => e.querySelector('h2')?.textContent === title);
  const seen = {starts: 0, played: 0, failed: [], reloads: 0};
  for (let i = 0; i < times; ++i) {
    if (!await waitFor(() => find()?.querySelector('button[aria-label="Play"]'))) return {...seen, page: document.body.innerText};
    const row = find();
    const before = sourceErrors;
    told = [];
    row.querySelector('button[aria-label="Play"]').click();
    seen.starts++;
    const alert = () => row.querySelector('[role="alert"]')?.textContent ?? null;
    const audio = () => row.querySelector('audio');
    await waitFor(() => audio()?.currentTime > 0.25 || alert());
    if (audio()?.currentTime > 0.25) seen.played++;
    else seen.failed.push({start: i, alert: alert(), code: audio()?.error?.code ?? null, told});
    seen.reloads += sourceErrors - before;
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
