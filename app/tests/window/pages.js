const byText = (selector, text) =>
  [...document.querySelectorAll(selector)].find(e => e.innerText.trim() === text && e.offsetParent !== null);
const trigger = label => document.querySelector(`[data-slot="select-trigger"][aria-label="${label}"]`);
const resize = async (width, height) => {
  await shell('test_resize', {width, height});
  if (!await waitFor(() => innerWidth === width && innerHeight === height)) throw new Error('no resize');
  await painted();
};
const makeClone = async name => {
  const n = 24000 * 6, samples = new Float32Array(n);
  for (let i = 0; i < n; ++i) samples[i] = 0.3 * Math.sin(2 * Math.PI * 220 * i / 24000) * (0.6 + 0.4 * Math.sin(i / 2000));
  await fetch('/__ipc/check_sample', {method: 'POST', headers: {'content-type': 'application/octet-stream'}, body: samples.buffer});
  return (await call('create_clone', {name, consent: 'own'})).status;
};
// A point of the page on the screen, and its colour as the screenshot must show it.
const onScreen = (x, y, colour) => [Math.round(screenX + x), Math.round(screenY + y), colour];
let marks = 0;
const screenshot = async (name, expect = []) => {
  const nav = document.querySelector('nav a[aria-current="page"]').getBoundingClientRect();
  // The current page's navigation item: the screen shows this state, not an older one.
  expect = [onScreen(nav.left + 6, nav.top + nav.height / 2, '5d20e1'), ...expect];
  return shell('test_mark', {shot: name, expect, wait: HOME + '/mark-' + (++marks)});
};
