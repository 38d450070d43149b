await loaded;
const r = {};
await go('Music Studio');
const description = await editor('Description');
if (!description) return {page: document.body.innerText};
shown('button', 'Instrumental').click();
await waitFor(() => shown('button', 'Instrumental').getAttribute('aria-checked') === 'true');
r.instrumental = shown('button', 'Instrumental').getAttribute('aria-checked');
type(description, 'calm piano');
// The shortest length the page offers.
const length = document.querySelector('input[type=range][aria-label="Length"]');
length.value = length.min;
length.dispatchEvent(new Event('input', {bubbles: true}));
await waitFor(() => length.getAttribute('aria-valuetext') !== '0:30');
r.length = length.getAttribute('aria-valuetext');
return {...r, ...await generateThenList(900000)};
