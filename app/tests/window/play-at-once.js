await loaded;
const r = {};
// Plays a row: its player is there and its time moves within a few seconds, or
// its error shows; a screenshot is taken, then it is closed.
const playRow = async (selector, title, shot) => {
  const find = () => [...document.querySelectorAll(selector)].find(e => e.querySelector('h2')?.textContent === title);
  if (!await waitFor(() => find()?.querySelector('button[aria-label="Play"]'))) return document.body.innerText;
  const row = find();
  row.querySelector('button[aria-label="Play"]').click();
  if (!await waitFor(() => row.querySelector('audio'))) return 'no player';
  const audio = row.querySelector('audio');
  const alert = () => document.querySelector('main [role="alert"]')?.textContent ?? null;
  // It plays or says why not: the test waits for either.
  await waitFor(() => audio.currentTime > 0.25 || alert());
  const moved = audio.currentTime > 0.25;
  const seen = {moved, button: row.querySelector('.player button').getAttribute('aria-label'), alert: alert()};
  row.scrollIntoView({block: 'center'});
  await painted();
  await screenshot(shot);
  row.querySelector('button[aria-label="Close"]').click();
  await waitFor(() => !row.querySelector('audio'));
  return seen;
};
await go('Library');
r.recording = await playRow('[data-recording]', 'Short hello', 'library-playing');
r.damaged = await playRow('[data-recording]', 'Damaged take', 'library-damaged');
r.created = await makeClone('My own voice');
await go('My Voices');
r.clone = await playRow('[data-clone]', 'My own voice', 'clone-playing');

// Used in the studio, then deleted: the studio speaks with another model.
byText('button', 'Use').click();
await waitFor(() => location.pathname === '/voice');
await waitFor(() => trigger('Model'));
r.inUse = trigger('Model').innerText.trim();
await go('My Voices');
await waitFor(() => document.querySelector('[data-clone] button[aria-label="Delete"]'));
document.querySelector('[data-clone] button[aria-label="Delete"]').click();
await waitFor(() => byText('[role="alertdialog"] button', 'Delete'));
byText('[role="alertdialog"] button', 'Delete').click();
await waitFor(() => !document.querySelector('[data-clone]'));
await go('Voice Studio');
await waitFor(() => trigger('Model'));
r.afterDelete = trigger('Model').innerText.trim();
type(document.querySelector('textarea[aria-label="Script"]'), 'Still speaking.');
r.generate = await waitFor(() => byText('button', 'Generate') && !byText('button', 'Generate').disabled);
await screenshot('voice-after-the-last-clone');
return r;
