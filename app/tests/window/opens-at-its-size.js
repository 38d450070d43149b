await loaded;
const r = {};
await waitFor(() => events.length >= 5);
r.size = [innerWidth, innerHeight];
r.shellGlobal = window.__LARKOSTRA_SHELL__;
r.version = await shell('app_version');
r.window = await shell('test_window');
await document.fonts.ready;
await painted();
// The test takes screenshots until the page shows on the screen, then answers.
r.screenshot = await shell('test_mark', {screenshot: true, wait: HOME + '/mark-screenshot'});
await shell('test_resize', {width: 600, height: 400});
// Held at the minimum size: the wait ends when the view stops there.
await waitFor(() => innerWidth === 1020 && innerHeight === 640, 10000);
r.shrunk = [innerWidth, innerHeight];
await shell('test_resize', {width: 1120, height: 720});
await waitFor(() => innerWidth === 1120 && innerHeight === 720);
if (WM) {
  await shell('toggle_maximize');
  await waitFor(() => innerWidth > 1500);
  r.maximized = [innerWidth, innerHeight, (await shell('test_window')).maximized];
  await shell('toggle_maximize');
  await waitFor(() => innerWidth === 1120 && innerHeight === 720);
  r.restored = [innerWidth, innerHeight, (await shell('test_window')).maximized];
  const seen = [], focus = [];
  document.addEventListener('visibilitychange', () => seen.push(document.visibilityState));
  addEventListener('blur', () => focus.push('blur'));
  addEventListener('focus', () => focus.push('focus'));
  r.focusedAtStart = document.hasFocus();
  await shell('minimize');
  r.iconified = await waitFor(async () => (await shell('test_window')).iconified);
  await waitFor(() => document.visibilityState === 'hidden');
  // Brought back as a task bar would; the window manager may still be busy
  // with the minimize and drop the request, so ask again until it is back.
  for (let i = 0; i < 10 && document.visibilityState !== 'visible'; ++i) {
    await shell('test_present');
    await waitFor(() => document.visibilityState === 'visible', 2000);
  }
  await waitFor(() => seen.length >= 2 && focus.length >= 2);
  r.visibility = seen;
  r.focus = [focus[0], focus[focus.length - 1]];  // WebKit may repeat a focus
}
// A press in the title bar and a move with the button held drag the window.
await waitFor(async () => (await shell('test_window')).active);
await painted();
const start = [screenX, screenY];
// A press that reaches the view before its first paint settles is lost on a
// busy machine: try the gesture again rather than fail on the first one. The
// mark is answered once the gesture has ended.
for (let i = 0; i < 3; i++) {
  await shell('test_mark', {drag: true, wait: HOME + '/mark-drag-' + i});
  if (await waitFor(() => screenX !== start[0] || screenY !== start[1], 10000)) break;
}
// The window manager moves the window with the last motion of the gesture.
await waitFor(() => screenX - start[0] === 50 && screenY - start[1] === 80, 10000);
r.dragged = [screenX - start[0], screenY - start[1]];
return r;
