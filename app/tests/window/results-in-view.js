await loaded;
await document.fonts.ready;
const r = {pages: []};
await waitFor(() => document.querySelector('main'));
const main = document.querySelector('main');
const rounded = b => [b.left, b.top, b.width, b.height].map(Math.round);
const scrolls = e => e.scrollHeight > e.clientHeight;
// A studio's result card: its box, and whether it lies whole inside the main
// area as it is shown, with nothing scrolled.
const result = () => {
  const card = byText('button', 'Export')?.closest('[data-slot="card"]');
  if (!card) return {alert: document.querySelector('main [role="alert"]')?.textContent ?? document.body.innerText};
  const c = card.getBoundingClientRect(), m = main.getBoundingClientRect();
  return {
    card: rounded(c),
    editor: rounded(main.querySelector('textarea').getBoundingClientRect()),
    inView: main.scrollTop === 0 && c.top >= m.top && c.bottom <= m.bottom &&
            [...card.querySelectorAll('button, .player')].every(e => e.getBoundingClientRect().bottom <= m.bottom),
    scrolls: scrolls(main),
  };
};
const sizes = [[1020, 640], [1120, 720]];
const atEverySize = async measure => {
  const seen = {};
  for (const [width, height] of sizes) {
    await resize(width, height);
    seen[width + 'x' + height] = await measure();
  }
  return seen;
};
const finish = async () => {
  const generate = () => { const b = byText('button', 'Generate'); return b && !b.disabled && b; };
  if (!await waitFor(generate)) return false;
  generate().click();
  return waitFor(() => byText('button', 'Export') || document.querySelector('main [role="alert"]'), 900000);
};

await resize(1020, 640);
await go('Voice Studio');
await waitFor(() => document.querySelector('textarea[aria-label="Script"]'));
type(document.querySelector('textarea[aria-label="Script"]'), 'A fresh take, in view.');
await finish();
r.speech = await atEverySize(result);

await go('Music Studio');
await waitFor(() => document.querySelector('textarea[aria-label="Description"]'));
byText('[role="radio"]', 'Instrumental').click();
type(document.querySelector('textarea[aria-label="Description"]'), 'calm piano');
const length = document.querySelector('input[type=range][aria-label="Length"]');
length.value = length.min;
length.dispatchEvent(new Event('input', {bubbles: true}));
await finish();
r.music = await atEverySize(result);

// Lists of two entries show whole, with no scroll bar.
const listOf = async label => {
  trigger(label).click();
  const list = () => document.querySelector('[data-slot="select-content"]');
  await waitFor(() => list()?.style.maxHeight);
  const seen = [list().children.length, list().scrollHeight > list().clientHeight];
  trigger(label).dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));
  await waitFor(() => !list());
  return seen;
};
document.querySelector('[role="switch"]').click();
await waitFor(() => trigger('Processor'));
r.tempoList = await listOf('Tempo');
r.processorList = await listOf('Processor');

// Every page at both sizes, Advanced on: the main area scrolls only for a list
// taller than it, the document never, and nothing inside scrolls beside it.
const lists = '[data-recording], [data-clone], [data-model]';
const visit = async (label, ready, then, name = label) => {
  await go(label);
  await waitFor(ready);
  if (then) await then();
  await painted();
  const rows = [...main.querySelectorAll(lists)].map(e => e.getBoundingClientRect());
  const list = rows.length ? Math.round(rows[rows.length - 1].bottom - rows[0].top) : 0;
  const inner = [...main.querySelectorAll('*')].filter(e =>
      ['auto', 'scroll'].includes(getComputedStyle(e).overflowY) && scrolls(e));
  // Controls of a scrolling panel are never cut at its sides.
  const cut = [...main.querySelectorAll('aside [data-slot="slider"], aside label')].filter(e => {
    const b = e.getBoundingClientRect(), p = e.closest('aside [data-slot="card"]').getBoundingClientRect();
    return b.left < p.left || b.right > p.right;
  }).map(e => e.getAttribute('aria-label') || e.textContent.trim());
  r.pages.push({
    page: name + ' ' + innerWidth + 'x' + innerHeight,
    scrolls: scrolls(main) ? main.scrollHeight - main.clientHeight : 0,
    list, window: main.clientHeight,
    document: document.documentElement.scrollHeight > innerHeight,
    inner: scrolls(main) ? inner.map(e => e.className) : [],
    editors: [...main.querySelectorAll('.editor-text')].map(e => Math.round(e.getBoundingClientRect().height)),
    cut,
  });
};
for (const [width, height] of sizes) {
  await resize(width, height);
  await visit('Home', () => byText('button', 'Generate'));
  // The two quick cards put their fields and their buttons on the same lines.
  const cards = [...main.querySelectorAll('.quick [data-slot="card"]')];
  r['home-' + width + 'x' + height] = cards.map(c => [
    Math.round(c.querySelector('textarea').getBoundingClientRect().top),
    Math.round([...c.querySelectorAll('button')].pop().getBoundingClientRect().top)]);
  await visit('Voice Studio', () => trigger('Language'));
  await visit('My Voices', () => document.querySelector('h1'));
  await visit('Music Studio', () => trigger('Key'));
  await visit('Music Studio', () => trigger('Key'), async () => {
    byText('[role="radio"]', 'Song').click();
    await waitFor(() => document.querySelector('textarea[aria-label="Lyrics"]'));
  }, 'Music Studio song');
  byText('[role="radio"]', 'Instrumental').click();
  await visit('Mix', () => trigger('Voice'));
  await visit('Library', () => document.querySelector('[data-recording]'));
  await visit('Models', () => document.querySelector('[data-model]'));
  await visit('Settings', () => byText('button', 'Copy Command'));
  await visit('About', () => document.querySelector('main h1'));
}

// A pack whose size the catalog does not know shows no size.
await go('Models');
await waitFor(() => document.querySelector('[data-model="unsized-music"]'));
const unsized = document.querySelector('[data-model="unsized-music"]');
r.unsized = {
  size: unsized.querySelector('.size').textContent.trim(),
  details: [...unsized.querySelectorAll('dt')].map(e => e.textContent.trim()),
};
return r;
