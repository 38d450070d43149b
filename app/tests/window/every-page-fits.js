await loaded;
await document.fonts.ready;
const r = {overflow: [], shots: []};
const long = 'A script long enough to fill its field. '.repeat(40);
// A clip in the voice studio, Advanced on.
await go('Voice Studio');
if (!await waitFor(() => document.querySelector('textarea[aria-label="Script"]'))) return {page: document.body.innerText};
type(document.querySelector('textarea[aria-label="Script"]'), 'A clip with a title long enough to be cut somewhere along the card.');
await waitFor(() => byText('button', 'Generate') && !byText('button', 'Generate').disabled);
byText('button', 'Generate').click();
r.clip = await waitFor(() => byText('button', 'Export'), 90000);
type(document.querySelector('textarea[aria-label="Script"]'), long);
document.querySelector('[role="switch"]').click();
r.created = await makeClone('A cloned voice with a name of forty ch');
const visit = async (label, size, ready) => {
  await go(label);
  await waitFor(ready);
  await painted();
  r.overflow.push(...overflowing());
};
for (const [width, height] of [[1020, 640], [1120, 720]]) {
  await resize(width, height);
  const size = width + 'x' + height;
  await visit('Home', size, () => byText('button', 'Generate'));
  const card = byText('button', 'Generate').closest('[data-slot="card"]').getBoundingClientRect();
  const generate = byText('button', 'Generate').getBoundingClientRect();
  // Nothing of the button in the card's right padding, where it stuck out before.
  await screenshot('home-' + size, [onScreen(card.right - 6, generate.top + generate.height / 2, 'ffffff')]);
  await visit('Voice Studio', size, () => trigger('Language'));
  const controls = document.querySelector('aside [data-slot="card"] > div > div');
  const inner = controls.getBoundingClientRect();
  r['panel-' + size] = {
    // The controls keep clear of the strip where the scroll bar runs.
    clear: [...controls.querySelectorAll('[data-slot="select-trigger"], [data-slot="slider"]')]
             .every(e => e.getBoundingClientRect().right <= inner.right - 12),
    height: controls.clientHeight,
  };
  await screenshot('voice-' + size);
  await visit('Music Studio', size, () => trigger('Key'));
  byText('[role="radio"]', 'Song').click();
  await waitFor(() => document.querySelector('textarea[aria-label="Lyrics"]'));
  await painted();
  r.overflow.push(...overflowing());
  await screenshot('music-' + size);
  await visit('Mix', size, () => trigger('Voice'));
  trigger('Voice').click();
  await waitFor(() => document.querySelector('[data-slot="select-item"]'));
  [...document.querySelectorAll('[data-slot="select-item"]')].find(e => e.innerText.startsWith('A rather long'))?.click();
  await waitFor(() => trigger('Voice').querySelector('.detail') && !document.querySelector('[data-slot="select-content"]'));
  await painted();
  const detail = trigger('Voice').querySelector('.detail'), box = trigger('Voice').getBoundingClientRect();
  const d = detail?.getBoundingClientRect();
  r['mixDuration-' + size] = detail ? [detail.textContent, d.left >= box.left && d.right <= box.right - 16] : null;
  await screenshot('mix-' + size);
  await visit('Library', size, () => document.querySelector('[data-recording]'));
  const row = document.querySelector('[data-recording]');
  const before = row.getBoundingClientRect().height;
  row.querySelector('button[aria-label="Rename"]').click();
  await waitFor(() => row.querySelector('input'));
  r.overflow.push(...overflowing());
  await screenshot('library-' + size);
  r['rename-' + size] = [before, row.getBoundingClientRect().height];
  row.querySelector('input').dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));
  await visit('My Voices', size, () => document.querySelector('[data-clone]'));
  // Advanced is on: every model's card with its details, and the filters.
  await visit('Models', size, () => document.querySelector('[data-model]'));
  await visit('About', size, () => document.querySelector('main h1'));
  await visit('Settings', size, () => byText('button', 'Copy Command'));
  const copy = byText('button', 'Copy Command');
  const width0 = copy.getBoundingClientRect().width;
  copy.click();
  await waitFor(() => copy.innerText.trim() === 'Copied');
  r['copy-' + size] = [copy.innerText.trim(), copy.getBoundingClientRect().width === width0];
}
return r;
