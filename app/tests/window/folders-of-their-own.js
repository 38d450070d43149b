// Folders known by what they are, not by how they are named: save folders
// that are other names of folders the application deletes in, and pack
// folders that are not their packs' own, through the commands the page calls.
await loaded;
const r = {};
r.stored = JSON.parse((await call('save_folder')).text);
r.change = [];
for (const name of ['bound-takes', 'bound-takes/inner', 'bound-pack', 'bound-pack/']) {
  await shell('test_dialog_answer', {path: HOME + '/' + name});
  const c = await call('change_save_folder');
  r.change.push([name, c.status, c.text]);
}
r.after = JSON.parse((await call('save_folder')).text);
const statuses = id => events.filter(e => e[0] === 'models://status' && e[1].id === id).map(e => e[1]);
r.download = [];
for (const id of ['gamma', 'delta']) {
  const d = await call('download_pack', {id});
  r.download.push([id, d.status, d.text, statuses(id).length]);
}
const removed = await call('remove_pack', {id: 'gamma'});
r.remove = [removed.status, removed.text, statuses('gamma')];
return r;
