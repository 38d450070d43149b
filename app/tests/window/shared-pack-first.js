// The first of two windows on one data folder: starts the download of a pack
// and waits until it has installed.
await loaded;
const r = {};
const final = () => events.find(e => e[0] === 'models://status' && e[1].id === 'gamma' && e[1].state !== 'downloading');
const asked = await call('download_pack', {id: 'gamma'});
r.download = [asked.status, asked.text];
await shell('test_mark', {started: true});
await waitFor(() => final(), 170000);
r.final = final() ? final()[1] : null;
return r;
