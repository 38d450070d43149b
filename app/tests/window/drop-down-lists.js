await loaded;
await document.fonts.ready;
await resize(1020, 640);
const r = {};
// Opens a list and tells what is seen of it: the entries it shows, each inside
// the window and not covered by anything, and the current one among them; a
// screenshot must show the current entry highlighted and the top shown entry
// on the list's own colour.
const open = async (label, name) => {
  trigger(label).click();
  if (!await waitFor(() => document.querySelector('[data-slot="select-content"]'))) return 'not open';
  // Placed by the page as it opens: then drawn.
  await waitFor(() => document.querySelector('[data-slot="select-content"]').style.maxHeight !== '');
  await painted();
  const list = document.querySelector('[data-slot="select-content"]').getBoundingClientRect();
  const items = [...document.querySelectorAll('[data-slot="select-item"]')];
  const inView = e => {
    const b = e.getBoundingClientRect();
    return b.top >= 0 && b.bottom <= innerHeight && b.left >= 0 && b.right <= innerWidth &&
           document.elementFromPoint(b.left + b.width / 2, b.top + b.height / 2)?.closest('li') === e;
  };
  const shown = items.filter(e => { const b = e.getBoundingClientRect(); return b.top >= list.top && b.bottom <= list.bottom; });
  const current = items.find(e => e.getAttribute('aria-selected') === 'true');
  const top = shown.find(e => e !== current), mark = current.getBoundingClientRect();
  const expect = [onScreen(mark.right - 6, mark.top + mark.height / 2, 'efe9fd')];
  if (top) {
    const b = top.getBoundingClientRect();
    expect.push(onScreen(b.right - 6, b.top + b.height / 2, 'ffffff'));
  }
  await screenshot(name, expect);
  const seen = {
    shown: shown.length >= Math.min(items.length, 5) && shown.every(inView),
    current: [current.innerText.trim(), shown.includes(current) && inView(current)],
  };
  trigger(label).dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));
  await waitFor(() => !document.querySelector('[data-slot="select-content"]'));
  return seen;
};
const pick = async (label, option) => {
  trigger(label).click();
  await waitFor(() => byText('[data-slot="select-item"]', option));
  byText('[data-slot="select-item"]', option).click();
  await waitFor(() => trigger(label).innerText.trim() === option);
};
await go('Voice Studio');
if (!await waitFor(() => trigger('Language'))) return {page: document.body.innerText};
// Advanced on: the panel holds more and scrolls.
const advanced = document.querySelector('[role="switch"]');
if (advanced.getAttribute('aria-checked') !== 'true') advanced.click();
await waitFor(() => advanced.getAttribute('aria-checked') === 'true');
await painted();
r.voiceModel = await open('Model', 'voice-model-list');
r.language = await open('Language', 'voice-language-list');
await go('Music Studio');
if (!await waitFor(() => trigger('Key'))) return {page: document.body.innerText};
await pick('Key', 'B minor');
r.key = await open('Key', 'music-key-list');
return r;
