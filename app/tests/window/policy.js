await loaded;
const r = {}, violations = [];
document.addEventListener('securitypolicyviolation', e => violations.push(e.effectiveDirective));

// Every route is answered with the interface's document and its policy.
const index = await fetch('/'), route = await fetch('/voice/studio');
const indexText = await index.text();
r.route = [route.status, route.headers.get('content-type'), (await route.text()) === indexText];
r.policy = index.headers.get('content-security-policy');
// The policy's hash is that of the document's inline start-up script.
const inline = [...new DOMParser().parseFromString(indexText, 'text/html').querySelectorAll('script:not([src])')];
const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(inline[0].textContent));
r.hash = "'sha256-" + btoa(String.fromCharCode(...new Uint8Array(digest))) + "'";
r.inlineCount = inline.length;

window.__inlineRan = false;
const s = document.createElement('script');
s.textContent = 'window.__inlineRan = true';
document.body.append(s);
// The refusal is reported as a violation; a script that runs runs at once.
await waitFor(() => violations.includes('script-src-elem'));
r.inlineRan = window.__inlineRan;

const d = document.createElement('div');
d.setAttribute('style', 'width: 123px; height: 7px');
document.body.append(d);
r.styleWidth = d.getBoundingClientRect().width;

try { r.remoteFetch = (await fetch('https://example.com/')).status; } catch (e) { r.remoteFetch = 'blocked'; }
const a = new Audio('https://example.com/remote.wav');
r.remoteAudio = await new Promise(done => {
  a.addEventListener('error', () => done('error'));
  a.play().catch(() => {});
  setTimeout(() => done('timeout'), 60000);  // only against a hang
});
r.popup = window.open('https://example.com/') === null;
location.href = 'https://example.com/';
// The shell refuses it; had it let it go, this script would end here.
r.refused = await waitFor(async () => (await shell('test_refused')).includes('https://example.com/'));
r.origin = location.href.slice(0, 'larkostra://localhost'.length);
r.violations = [...new Set(violations)].sort();
return r;
