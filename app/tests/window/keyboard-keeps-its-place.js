// Real keys on the controls whose action takes them away or changes what they
// do: each time the focus lands on the control that comes next, never on the
// page's body. Every case records where the focus went, in words.
await loaded;
await document.fonts.ready;
const r = {};
const announcer = () => document.getElementById('svelte-announcer')?.textContent.trim() ?? null;
const focused = () => document.activeElement;
const clipPlay = () => document.querySelector('.clip-card button[aria-label="Play"]');
// Waits for the focus to leave the page's body once the page has settled, then says where it is.
const settled = async (done, ms) => {
  await waitFor(done, ms);
  await waitFor(() => focused() !== document.body, 5000);
  await painted();
  return where();
};

// The live region names each page it changes to.
r.announced = [];
for (const label of ['Voice Studio', 'Music Studio', 'Library', 'Models', 'My Voices', 'Home']) {
  await go(label);
  await waitFor(() => announcer() === label, 10000);
  r.announced.push(announcer());
}

// A studio's job started with Return on its button, and cancelled with Return
// on Cancel when asked: where the focus is while it runs and once it ended.
const running = () => shown('button', 'Cancel');
const runJob = async (label, cancel) => {
  const start = await waitFor(() => shown('button', label) && !shown('button', label).disabled) && shown('button', label);
  if (!start) return {page: document.body.innerText};
  const clip = clipPlay();
  start.focus();
  await press('Return');
  const seen = {};
  seen.running = await settled(running, 30000);
  if (cancel) await press('Return');
  seen.ended = await settled(() => !running(), 900000);
  seen.newTake = clipPlay() !== null && clipPlay() !== clip;
  seen.onTake = focused() === clipPlay();
  seen.alert = document.querySelector('main [role="alert"]')?.textContent ?? null;
  return seen;
};

// Voice Studio: Generate, then Preview, which makes no take. (The test voices
// speak a long script faster than a Cancel arrives; a composing music model
// takes its time, so the Music Studio shows Cancel.)
await go('Voice Studio');
const script = await editor('Script');
type(script, 'Hello from the keyboard.');
r.voiceGenerate = await runJob('Generate', false);
type(script, 'A short preview.');
r.voicePreview = await runJob('Preview', false);

// Music Studio: Cancel, then a whole instrumental of the shortest length.
await go('Music Studio');
type(await editor('Description'), 'calm piano');
const length = document.querySelector('input[type=range][aria-label="Length"]');
length.value = length.min;
length.dispatchEvent(new Event('input', {bubbles: true}));
r.musicCancel = await runJob('Generate', true);
r.musicGenerate = await runJob('Generate', false);

// Library: the filters are one radio group, one Tab stop, moved with the arrows.
await go('Library');
await waitFor(() => document.querySelectorAll('[data-recording]').length > 3);
const radios = () => [...document.querySelectorAll('[role="radiogroup"] [role="radio"]')];
radios().find(e => e.getAttribute('aria-checked') === 'true').focus();
r.filters = {};
r.filters.start = where();
r.filters.moves = await press('Right', 'Right', 'Right', 'Right', 'Left', 'Home', 'End', 'Down', 'Up');
r.filters.checked = radios().filter(e => e.getAttribute('aria-checked') === 'true').map(e => e.innerText.trim());
r.filters.tabStops = radios().map(e => e.tabIndex);
r.filters.rows = [...document.querySelectorAll('[data-recording] h2')].map(e => e.textContent.trim());
r.filters.tab = await press('Tab');
r.filters.inRow = Boolean(focused()?.closest('[data-recording]'));
r.filters.back = await press('shift+Tab');

// Deleting: confirmed from the keyboard (Tab from Keep to Delete, Return).
const titleOf = row => row?.querySelector('h2')?.textContent.trim() ?? null;
const rowNamed = title => [...document.querySelectorAll('[data-recording], [data-clone]')].find(e => titleOf(e) === title);
const deleteRow = async row => {
  const title = titleOf(row);
  row.querySelector('button[aria-label="Delete"]').focus();
  await press('Return');
  await waitFor(dialog);
  await press('Tab', 'Return');
  return settled(() => !rowNamed(title) && !dialog(), 30000);
};
// The only Mix recording, with the Mix filter on: the list's heading, with its ring.
r.deleteOnly = await deleteRow(document.querySelector('[data-recording]'));
r.deleteOnlyRing = await ringOf();
r.nothingLeft = document.querySelector('main')?.innerText.includes('Nothing here yet.');
byText('[role="radio"]', 'All').click();
await waitFor(() => document.querySelectorAll('[data-recording]').length > 3);
const rows = () => [...document.querySelectorAll('[data-recording]')];
// A row in the middle: the one after it; the last row: the one before it.
r.deleteMiddle = {expected: 'page ' + titleOf(rows()[2]), seen: await deleteRow(rows()[1])};
r.deleteLast = {expected: 'page ' + titleOf(rows().at(-2)), seen: await deleteRow(rows().at(-1))};

// Renaming: Enter puts the focus on the renamed row, Escape back on Rename.
const renamed = rows()[0];
renamed.querySelector('button[aria-label="Rename"]').focus();
await press('Return');
await waitFor(() => renamed.querySelector('input'));
type(renamed.querySelector('input'), 'Renamed from the keyboard');
await press('Return');
r.renameEnter = {
  seen: await settled(() => titleOf(renamed) === 'Renamed from the keyboard' && !renamed.querySelector('input'), 30000),
  onRow: focused() === renamed.querySelector('h2'),
};
renamed.querySelector('button[aria-label="Rename"]').focus();
await press('Return');
await waitFor(() => renamed.querySelector('input'));
await press('Escape');
r.renameEscape = await settled(() => !renamed.querySelector('input'), 30000);

// My Voices: New Voice starts at its Name field; a deleted voice gives way to the next.
await go('My Voices');
const newVoice = await waitFor(() => shown('button', 'New Voice')) && shown('button', 'New Voice');
newVoice.focus();
await press('Return');
await waitFor(() => byText('h2', 'New Voice'));
await waitFor(() => focused()?.tagName === 'INPUT', 5000);
r.newVoice = [focused()?.tagName, focused()?.labels?.[0]?.textContent.trim() ?? null];
byText('button', 'Cancel').click();
r.clonesMade = [await makeClone('First voice'), await makeClone('Second voice')];
// Listed when the page is shown again.
await go('Home');
await go('My Voices');
await waitFor(() => document.querySelectorAll('[data-clone]').length === 2, 30000);
const clones = () => [...document.querySelectorAll('[data-clone]')];
r.deleteClone = {expected: 'page ' + titleOf(clones()[1]), seen: await deleteRow(clones()[0])};
r.deleteLastClone = await deleteRow(document.querySelector('[data-clone]'));

// Models: Resume and Retry keep the focus on the card's button as the download fails.
await go('Models');
const card = () => document.querySelector('[data-model="tune"]');
const action = () => card()?.querySelector('.buttons button:last-child');
const failed = () => card()?.querySelector('[role="alert"]') && card().dataset.state !== 'downloading';
await waitFor(() => action()?.innerText.trim() === 'Resume' && !action().disabled);
r.models = {before: action()?.innerText.trim()};
action().focus();
await press('Return');
r.models.resume = await settled(() => card()?.dataset.state === 'downloading' || failed(), 30000);
r.models.failed = await settled(failed, 120000);
r.models.retry = await press('Return');
r.models.again = await settled(() => card()?.dataset.state === 'downloading' || failed(), 30000);
await waitFor(failed, 120000);
r.models.after = where();
r.models.card = {
  state: card()?.dataset.state,
  badges: [...card().querySelectorAll('.badges [data-slot="badge"]')].map(e => e.innerText.trim()),
  message: card().querySelector('[role="alert"]')?.textContent.trim() ?? null,
  buttons: [...card().querySelectorAll('.buttons button')].map(e => e.innerText.trim()),
};
return r;
