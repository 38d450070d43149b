// Real keys on page changes and on the actions that keep their control busy,
// change it, open a file chooser or close a form: where the keyboard focus is
// afterwards, in words, and the ring it shows.
await loaded;
await document.fonts.ready;
const r = {};
const focused = () => document.activeElement;
const at = () => (focused()?.tagName === 'MAIN' ? 'main' : where());
const alert = () => document.querySelector('main [role="alert"]')?.textContent.trim() ?? null;
// Waits for the focus to be where `done` says, then says where it is (the wait
// only guards against a hang: a focus that never gets there is reported).
const settledOn = async (done, ms = 60000) => {
  await waitFor(done, ms);
  await painted();
  return at();
};

// Page changes from the side navigation with Return: the page's heading (the
// main region where the heading is only read out) takes the focus and shows
// its ring, and Tab goes on into the page. My Voices is shown once first, so
// that its list is there and it shows its heading.
await go('My Voices');
await go('Home');
r.pages = {};
for (const label of ['Voice Studio', 'My Voices', 'Music Studio', 'Mix', 'Library', 'Models', 'Settings',
                     'About', 'Home']) {
  const link = shown('nav a', label);
  link.focus();
  await press('Return');
  const seen = {};
  seen.start = await settledOn(() => location.pathname === link.getAttribute('href') &&
                                     focused() !== link && focused() !== document.body, 10000);
  seen.ring = await ringOf();
  if (label === 'Voice Studio') {
    // Two Tabs from the heading to the script (Advanced comes first).
    seen.tabs = await press('Tab', 'Tab');
    seen.onScript = focused()?.matches('textarea[aria-label="Script"]') ?? false;
  } else if (label !== 'About') {
    seen.tabs = await press('Tab');
  }
  seen.inPage = focused() !== document.querySelector('main') && Boolean(focused()?.closest('main'));
  r.pages[label] = seen;
}

// Models, with Advanced on: Tab from Advanced to the first card's
// Favourite star and on to the card's first button; the star's ring is the
// buttons' ring.
await go('Models');
const advanced = document.querySelector('main [role="switch"]');
advanced.focus();
if (advanced.getAttribute('aria-checked') !== 'true') await press('space');
await waitFor(() => document.querySelector('[data-model] .favourite'));
const tabTo = async (test, limit = 12) => {
  for (let i = 0; i < limit && !test(focused()); ++i) await press('Tab');
  return test(focused()) ? focused() : null;
};
const star = await tabTo(e => e?.matches('.favourite'));
r.star = star && {name: where(star), ...await ringOf(star)};
const card = star?.closest('[data-model]');
const button = await tabTo(e => e?.matches('[data-slot="button"]') && card?.contains(e));
r.button = button && {name: where(button), ...await ringOf(button)};

// Mix: Create Mix with Return keeps the focus while the mix is made (the test
// holds the library meanwhile, so the job waits), then the new mix's Play has it.
await go('Mix');
const create = () => shown('button', 'Create Mix') || shown('button', 'Creating mix…');
await waitFor(() => create() && !create().disabled);
const clipPlay = () => document.querySelector('.clip-card button[aria-label="Play"]');
const library = (hold) => shell('test_mark', {library: hold ? 'hold' : 'release', wait: HOME + '/library-' + hold});
r.mix = {};
create().focus();
await library(true);
await press('Return');
await waitFor(() => create()?.innerText.trim() === 'Creating mix…', 30000);
r.mix.during = [at(), focused() === create(), create()?.getAttribute('aria-disabled')];
r.mix.repeat = await press('Return');
await library(false);
r.mix.ended = await settledOn(() => clipPlay() && focused() === clipPlay(), 120000);
r.mix.onTake = focused() === clipPlay();
r.mix.alert = alert();

// My Voices: Cancel on a New Voice form opened from the empty page; then Record
// and Stop with Return on the one button, a recording too short for the check,
// a file too short from the file chooser, the chooser dismissed, and Cancel
// with the check's message on the page.
const voices = {};
const opener = () => shown('button', 'New Voice');
const newVoice = async () => {
  await waitFor(opener);
  opener().focus();
  await press('Return');
  await waitFor(() => byText('h2', 'New Voice'));
  await waitFor(() => focused()?.tagName === 'INPUT', 10000);
};
const cancel = async () => {
  byText('button', 'Cancel').focus();
  await press('Return');
  return settledOn(() => !byText('h2', 'New Voice') && opener() && focused() === opener(), 30000);
};
await go('My Voices');
await newVoice();
voices.cancelledEmpty = await cancel();
await newVoice();
const record = () => shown('button', 'Record') || shown('button', 'Stop');
const choose = () => shown('button', 'Choose File');
record().focus();
await press('Return');
voices.recording = await settledOn(() => record()?.innerText.trim() === 'Stop', 30000);
// Two seconds of the test microphone: far short of 5 seconds.
await waitFor(() => (document.querySelector('.elapsed')?.textContent ?? '').startsWith('0:02'), 30000);
await press('Return');
voices.stopped = await settledOn(() => alert() && focused() === record() && !record().disabled, 60000);
voices.stoppedAlert = alert();
const chooser = async (path) => {
  const before = (await shell('test_dialogs')).length;
  await shell('test_dialog_answer', path ? {path} : {});
  choose().focus();
  // Space acts when the key comes up, so the page has seen the whole press
  // before the chooser takes the keyboard.
  await press('space');
  await waitFor(async () => (await shell('test_dialogs')).length > before, 30000);
  const seen = {dialog: (await shell('test_dialogs')).at(-1)};
  seen.after = await settledOn(() => document.hasFocus() && choose() && focused() === choose() &&
                                     !choose().disabled && (!path || alert()), 60000);
  seen.alert = alert();
  return seen;
};
voices.file = await chooser(HOME + '/short.wav');
voices.dismissed = await chooser(null);
voices.cancelled = await cancel();
r.voices = voices;
return r;
