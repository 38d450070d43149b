const editor = async label => {
  const find = () => document.querySelector(`textarea[aria-label="${label}"]`);
  return await waitFor(find) && find();
};
// Generates on the studio page shown and waits for the take (or an error).
const generateTake = async ms => {
  const generate = () => { const b = shown('button', 'Generate'); return b && !b.disabled && b; };
  if (!await waitFor(generate)) return {page: document.body.innerText};
  generate().click();
  const r = {};
  const alert = () => document.querySelector('main [role="alert"]');
  r.busy = await waitFor(() => shown('button', 'Cancel') || shown('button', 'Export') || alert());
  await waitFor(() => shown('button', 'Export') || alert(), ms);
  r.done = Boolean(shown('button', 'Export'));
  r.alert = document.querySelector('[role="alert"]')?.textContent ?? null;
  return r;
};
const generateThenList = async ms => {
  const r = await generateTake(ms);
  if (r.page === undefined) r.rows = await libraryRows();
  return r;
};
const libraryRows = async () => {
  await go('Library');
  await waitFor(() => document.querySelector('[data-recording]'));
  const listed = JSON.parse((await call('list_recordings')).text);
  return [...document.querySelectorAll('[data-recording]')].map(row => ({
    title: row.querySelector('h2')?.textContent.trim(),
    line: row.querySelector('.names p')?.textContent.trim(),
    playable: !row.querySelector('button[aria-label="Play"]')?.disabled,
    durationMs: listed.find(e => String(e.id) === row.dataset.recording)?.durationMs ?? 0,
  }));
};
