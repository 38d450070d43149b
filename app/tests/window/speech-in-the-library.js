await loaded;
const r = {};
await go('Voice Studio');
const script = await editor('Script');
if (!script) return {page: document.body.innerText};
type(script, 'Hello from the window.');
return {...r, ...await generateThenList(120000)};
