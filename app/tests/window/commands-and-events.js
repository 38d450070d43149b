await loaded;
const r = {};
// Events emitted while the page was loading wait for its ready call.
r.early = await waitFor(() => events.filter(e => e[0] === 'test://early').length === 5);

r.prefs = await call('read_preferences');
const models = await call('list_models');
r.models = [models.status, models.type, Array.isArray(JSON.parse(models.text))];
r.unknown = await call('Speak', {});
r.badArg = await call('read_take', {id: 'x'});
// Bodies as written, not as JSON.stringify would write them.
const raw = async (name, body) => {
  const res = await fetch('/__ipc/' + name, {method: 'POST', headers: {'content-type': 'application/json'}, body});
  return [res.status, await res.text()];
};
r.keyTwice = await raw('create_mix', '{"request":{"voice":1,"voice":2,"music":3,"volume":0.5,"intro":2,"outro":3}}');
r.nulBody = await raw('list_recordings', '{}\u0000x');

const n = 24000 * 6, samples = new Float32Array(n);
for (let i = 0; i < n; ++i) samples[i] = 0.3 * Math.sin(2 * Math.PI * 220 * i / 24000);
const checked = await fetch('/__ipc/check_sample', {method: 'POST',
  headers: {'content-type': 'application/octet-stream'}, body: samples.buffer});
const summary = await checked.json();
r.sample = [checked.status, checked.headers.get('content-type'), summary.durationMs > 5000, summary.peaks.length];
const wav = await fetch('/__ipc/read_sample', {method: 'POST', headers: {'content-type': 'application/json'}, body: '{}'});
const bytes = await wav.arrayBuffer();
r.wav = [wav.status, wav.headers.get('content-type'), String.fromCharCode(...new Uint8Array(bytes, 0, 4)), bytes.byteLength > 200000];

// A blob made of the WAV bytes plays.
const audio = document.createElement('audio');
audio.src = URL.createObjectURL(new Blob([bytes], {type: 'audio/wav'}));
document.body.append(audio);
r.played = await new Promise(done => {
  audio.addEventListener('timeupdate', () => { if (audio.currentTime > 0.3) done('playing'); });
  audio.addEventListener('error', () => done('error ' + (audio.error && audio.error.code)));
  audio.play().catch(e => done('play failed: ' + e));
  setTimeout(() => done('timeout'), 60000);  // only against a hang
});
audio.pause();

// Answers come as each command ends, many at once.
const many = await Promise.all(Array.from({length: 16}, (_, i) => call(i % 2 ? 'system_info' : 'list_recordings')));
r.concurrent = many.map(m => m.status);

await shell('test_emit', {name: 'test://tick', count: 400});
await waitFor(() => events.filter(e => e[0] === 'test://tick').length === 400);
const ticks = events.filter(e => e[0] === 'test://tick').map(e => e[1]);
r.ticks = [ticks.length, ticks.every((v, i) => v === i)];
r.order = events.slice(0, 5).map(e => e[0] + ' ' + e[1]);
// A stream emitted from load start on crosses the ready call: whole and in order.
await waitFor(() => events.filter(e => e[0] === 'test://stream').length >= 400);
const stream = events.filter(e => e[0] === 'test://stream').map(e => e[1]);
r.stream = [stream.length, stream.every((v, i) => v === i)];
try { await navigator.clipboard.writeText('Larkostra'); r.clipboard = 'written'; } catch (e) { r.clipboard = String(e); }
return r;
