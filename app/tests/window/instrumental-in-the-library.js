await loaded;
const r = {};
// Bytes as a player meets ones it cannot play: while `spoiled` is above 0, each
// object URL made of WAV bytes points at bytes that are no audio instead.
const objectUrl = URL.createObjectURL.bind(URL);
let spoiled = Infinity;
URL.createObjectURL = blob => {
  if (!(blob instanceof Blob && blob.type === 'audio/wav' && spoiled > 0)) return objectUrl(blob);
  spoiled--;
  return objectUrl(new Blob([new Uint8Array(48000).fill(120)], {type: 'audio/wav'}));
};
let sourceErrors = 0;
addEventListener('error', e => { if (e.target instanceof HTMLAudioElement) sourceErrors++; }, true);
// Presses the take's Play: it plays (its time moves) or its error shows. The
// source errors are counted from the press, or from `before` when given.
const playTake = async (before = sourceErrors) => {
  const card = document.querySelector('.clip-card');
  const button = card?.querySelector('button[aria-label="Play"]');
  if (!button) return {page: document.body.innerText};
  // An error line from an earlier press goes when it plays again.
  const shown = card.querySelector('[role="alert"]');
  button.click();
  const alert = () => card.querySelector('[role="alert"]')?.textContent ?? null;
  const audio = card.querySelector('audio');
  await waitFor(() => audio.currentTime > 0.25 || (alert() && card.querySelector('[role="alert"]') !== shown));
  const seen = {moved: audio.currentTime > 0.25, alert: alert(), errors: sourceErrors - before,
                button: card.querySelector('.player button').getAttribute('aria-label'),
                elsewhere: document.querySelectorAll('main [role="alert"]').length - (alert() ? 1 : 0)};
  if (seen.moved) card.querySelector('button[aria-label="Pause"]').click();
  return seen;
};

await go('Music Studio');
const description = await editor('Description');
if (!description) return {page: document.body.innerText};
shown('button', 'Instrumental').click();
await waitFor(() => shown('button', 'Instrumental').getAttribute('aria-checked') === 'true');
r.instrumental = shown('button', 'Instrumental').getAttribute('aria-checked');
type(description, 'calm piano');
// The shortest length the page offers.
const length = document.querySelector('input[type=range][aria-label="Length"]');
length.value = length.min;
length.dispatchEvent(new Event('input', {bubbles: true}));
await waitFor(() => length.getAttribute('aria-valuetext') !== '0:30');
r.length = length.getAttribute('aria-valuetext');
Object.assign(r, await generateTake(900000));
if (r.page !== undefined || !r.done) return r;
// The take's bytes cannot play, however often they are loaded; then they can;
// then, shown again, they play once two more loads have failed (counted from
// the visit: its first load fails before or after the press).
r.unplayable = await playTake();
spoiled = 0;
r.again = await playTake();
spoiled = 2;
await go('Home');
const visit = sourceErrors;
await go('Music Studio');
await waitFor(() => document.querySelector('.clip-card button[aria-label="Play"]'));
r.reloaded = await playTake(visit);
URL.createObjectURL = objectUrl;
r.rows = await libraryRows();
return r;
