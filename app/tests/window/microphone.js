await loaded;
const r = {};
const stream = await navigator.mediaDevices.getUserMedia(
    {audio: {echoCancellation: false, noiseSuppression: false, autoGainControl: false}});
r.tracks = stream.getAudioTracks().length;
const recorder = new MediaRecorder(stream);
const chunks = [];
recorder.ondataavailable = e => chunks.push(e.data);
// Data every quarter of a second: six of them are a recording of 1.5 s.
recorder.start(250);
await waitFor(() => chunks.length >= 6);
await new Promise(done => { recorder.onstop = done; recorder.stop(); });
stream.getTracks().forEach(t => t.stop());
const blob = new Blob(chunks, {type: recorder.mimeType});
r.recorded = blob.size > 1000;
const context = new AudioContext({sampleRate: 24000});
const audio = await context.decodeAudioData(await blob.arrayBuffer());
r.decoded = [audio.sampleRate, audio.numberOfChannels >= 1, audio.duration > 0.5];
return r;
