await loaded;
await document.fonts.ready;
const r = {};
// Opens a confirmation from the keyboard, goes round it backwards and then with
// four Tabs (back on the cancel button), then ends it
// with `end` (Escape, or Return on the button the focus reached).
const confirmation = async (opener, end) => {
  opener.focus();
  const seen = {opener: where(opener)};
  seen.open = (await press('Return'), await waitFor(dialog)) && dialog().querySelector('h2').textContent;
  seen.first = where();
  seen.backwards = await press('shift+Tab', 'shift+Tab');
  seen.tabs = await press('Tab', 'Tab', 'Tab', 'Tab');
  seen.ended = (await press(end), await waitFor(() => !dialog())) && where();
  seen.back = document.activeElement === opener;
  return seen;
};

await go('Models');
await waitFor(() => byText('[data-model] button', 'Remove'));
r.models = await confirmation(byText('[data-model] button', 'Remove'), 'Escape');

await go('Library');
await waitFor(() => document.querySelector('[data-recording] button[aria-label="Delete"]'));
const rows = document.querySelectorAll('[data-recording]').length;
// Four Tabs end on Keep again: Return keeps the recording.
r.library = await confirmation(document.querySelector('[data-recording] button[aria-label="Delete"]'), 'Return');
r.libraryKept = document.querySelectorAll('[data-recording]').length === rows;

// Return on a row's Play: the same button turns into Close and keeps the focus.
const row = [...document.querySelectorAll('[data-recording]')].find(e => e.querySelector('h2')?.textContent === 'Short hello');
const play = row.querySelector('button[aria-label="Play"]');
play.focus();
await press('Return');
await waitFor(() => row.querySelector('audio'));
r.playing = [where(), document.activeElement === play];
await press('Return');
await waitFor(() => !row.querySelector('audio'));
r.stopped = [where(), document.activeElement === play];

r.created = await makeClone('A voice to keep');
await go('My Voices');
await waitFor(() => document.querySelector('[data-clone] button[aria-label="Delete"]'));
r.voices = await confirmation(document.querySelector('[data-clone] button[aria-label="Delete"]'), 'Escape');
r.window = await shell('test_window');
return r;
