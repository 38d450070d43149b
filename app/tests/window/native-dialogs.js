await loaded;
const r = {};
await shell('test_dialog_answer', {path: HOME + '/music/a.wav'});
r.open = await shell('test_dialog', {kind: 'open', folder: HOME + '/music'});
await shell('test_dialog_answer', {path: 'accept'});
r.save = await shell('test_dialog', {kind: 'save', folder: HOME + '/music', name: 'Take 1.wav'});
// The folder dialog of the save-folder command, through the command itself.
await shell('test_dialog_answer', {path: HOME + '/picked'});
r.change = (await call('change_save_folder')).text;
r.folder = JSON.parse((await call('save_folder')).text).path;
await shell('test_dialog_answer', {});
r.dismissed = (await call('change_save_folder')).text;
r.dialogs = await shell('test_dialogs');
return r;
