// The second of two windows on one data folder: asks for the pack that the
// first one is downloading, then waits until it reads as installed.
await loaded;
const r = {};
const state = async () => JSON.parse((await call('list_packs')).text).find(p => p.id === 'gamma');
r.before = await state();
const asked = await call('download_pack', {id: 'gamma'});
r.download = [asked.status, asked.text];
r.during = await state();
await shell('test_mark', {asked: true, wait: HOME + '/released'});
await waitFor(async () => (await state()).state === 'installed', 170000);
r.after = await state();
r.statuses = events.filter(e => e[0] === 'models://status').map(e => e[1]);
return r;
