// Where the keyboard focus is, in words: inside a confirmation its button's
// text, else the element's name.
const where = (e = document.activeElement) => {
  if (!e || e === document.body) return 'page';
  const name = e.getAttribute('aria-label') || e.innerText?.trim() || e.tagName.toLowerCase();
  return (e.closest('[role="alertdialog"]') ? 'dialog ' : 'page ') + name;
};
// Real key presses through the X server. The test answers the mark once they
// are sent; the page then waits for the last of them to arrive.
let presses = 0, released = 0;
const after = [];
const modifiers = ['Shift', 'Control', 'Alt', 'Meta'];
addEventListener('keyup', e => {
  if (modifiers.includes(e.key)) return;
  released++;
  after.push(where());
}, true);
const press = async (...keys) => {
  const from = released;
  await shell('test_mark', {keys, wait: HOME + '/keys-' + (++presses)});
  await waitFor(() => released >= from + keys.length);
  return after.slice(from);
};
const dialog = () => document.querySelector('[role="alertdialog"]');
// The ring a focused element shows, once its transitions have run: whether it
// counts as focused from the keyboard, and its drawn shadow.
const ringOf = async (e = document.activeElement) => {
  if (!e) return null;
  await Promise.all(e.getAnimations().map(a => a.finished.catch(() => {})));
  return {visible: e.matches(':focus-visible'), ring: getComputedStyle(e).boxShadow};
};
