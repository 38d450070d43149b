await loaded;
// WAV bytes with no samples to play: a header promising 30 s of 48 kHz stereo
// with nothing after it, and one whose data chunk is empty. The takes the
// studio reads are answered with them while `serve` holds them.
const header = dataSize => {
  const bytes = new Uint8Array(44), view = new DataView(bytes.buffer);
  const put = (at, text) => [...text].forEach((c, i) => (bytes[at + i] = c.charCodeAt(0)));
  put(0, 'RIFF'); view.setUint32(4, 36 + dataSize, true); put(8, 'WAVE');
  put(12, 'fmt '); view.setUint32(16, 16, true); view.setUint16(20, 1, true); view.setUint16(22, 2, true);
  view.setUint32(24, 48000, true); view.setUint32(28, 192000, true); view.setUint16(32, 4, true);
  view.setUint16(34, 16, true); put(36, 'data'); view.setUint32(40, dataSize, true);
  return bytes;
};
const bad = {'Header only': header(30 * 192000), 'No data': header(0)};
const shellFetch = window.fetch.bind(window);
let serve = null;
window.fetch = async (input, init) => {
  const answer = await shellFetch(input, init);
  if (!serve || !String(input).endsWith('/__ipc/read_recording')) return answer;
  return new Response(serve, {headers: {'content-type': 'application/octet-stream'}});
};
// Presses a Play and follows the player in `place` until the error shows there
// (for at most 10 s): what it said, whether the player ever showed Pause, and
// its button then.
const follow = async (place, play) => {
  let pause = false;
  const look = () => { if (place()?.querySelector('.player button[aria-label="Pause"]')) pause = true; };
  const watch = new MutationObserver(look);
  watch.observe(document.body, {subtree: true, childList: true, attributes: true, attributeFilter: ['aria-label']});
  const alert = () => place()?.querySelector('[role="alert"]')?.textContent ?? null;
  play.click();
  const within = await waitFor(() => alert(), 10000);
  look();
  watch.disconnect();
  return {alert: alert(), within, pause, button: place()?.querySelector('.player button')?.getAttribute('aria-label') ?? null};
};
const r = {library: {}, take: {}};

await go('Library');
for (const title of Object.keys(bad)) {
  const row = () => [...document.querySelectorAll('[data-recording]')].find(e => e.querySelector('h2')?.textContent === title);
  if (!await waitFor(() => row()?.querySelector('button[aria-label="Play"]'))) return {page: document.body.innerText};
  r.library[title] = await follow(row, row().querySelector('button[aria-label="Play"]'));
  row().querySelector('button[aria-label="Close"]')?.click();
}

await go('Voice Studio');
const script = await editor('Script');
if (!script) return {page: document.body.innerText};
for (const title of Object.keys(bad)) {
  serve = bad[title];
  type(script, title);
  const generate = () => { const b = shown('button', 'Generate'); return b && !b.disabled && b; };
  if (!await waitFor(generate)) return {page: document.body.innerText};
  generate().click();
  const card = () => document.querySelector('.clip-card');
  if (!await waitFor(() => card()?.querySelector('h2')?.textContent === title, 120000)) return {page: document.body.innerText};
  serve = null;
  r.take[title] = await follow(card, card().querySelector('.player button[aria-label="Play"]'));
}
return r;
