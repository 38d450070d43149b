// A real assistant session with `larkostra mcp`: the official MCP TypeScript SDK
// client spawns the program over stdio, initializes with each protocol version,
// lists and calls the tools and cancels a call. A raw session first checks that
// standard output carries nothing but reply lines and that the end of input
// ends the program with status 0.
//
// A music call that lasts longer than the client's timeout survives through
// progress notifications when, and only when, the client asked for them.
//
// Last, the input ends while the music engine works on generated models: the
// program must exit with status 0 at once and leave no engine behind.
//
//   node session.mjs <path of the larkostra program> <path of make_music_models>
import { spawn, execFileSync } from 'node:child_process';
import {
  mkdtempSync, mkdirSync, writeFileSync, rmSync, readdirSync, readFileSync, statSync, existsSync, linkSync, copyFileSync,
  chmodSync, symlinkSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { InitializeResultSchema, EmptyResultSchema } from '@modelcontextprotocol/sdk/types.js';

const program = process.argv[2];
const makeMusicModels = process.argv[3];
assert.ok(program && makeMusicModels, 'usage: node session.mjs <larkostra> <make_music_models>');

const root = mkdtempSync(join(tmpdir(), 'larkostra-mcp-'));
const dataDir = join(root, 'xdg', 'com.larkostra.app');

// One speech pack and one music pack, each installed as its single small file.
function pack(id, kind, section) {
  return {
    id, kind, name: id, author: 'Test', released: '2026-01-01', licence: 'MIT', restricted: false,
    pageUrl: '', parameters: '1M', precision: 'fp32', languages: ['en-us'], recommendedMemory: 1,
    ...section, sources: [], files: [{ path: 'model.onnx', size: 4, sha256: null }],
  };
}
const catalog = {
  packs: [
    pack('tiny-voice', 'voice', { voice: { family: 'kitten', file: 'model.onnx' } }),
    pack('tiny-music', 'music', { music: { lm: 'lm.gguf', dit: 'dit.gguf', steps: 8, guidance: false, graphicsMemory: 1 } }),
  ],
};
writeFileSync(join(root, 'catalog.json'), JSON.stringify(catalog));
for (const id of ['tiny-voice', 'tiny-music']) {
  mkdirSync(join(dataDir, 'models', id), { recursive: true });
  writeFileSync(join(dataDir, 'models', id, 'model.onnx'), 'onnx');
}
const env = {
  XDG_DATA_HOME: join(root, 'xdg'),
  HOME: join(root, 'home'),
  LARKOSTRA_CATALOG: join(root, 'catalog.json'),
};

// Raw lines in, every output line checked, exit status at the end of input.
async function rawSession() {
  const child = spawn(program, ['mcp'], { env: { ...env, PATH: process.env.PATH }, stdio: ['pipe', 'pipe', 'pipe'] });
  let out = '';
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.resume();
  const lines = [
    '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}}',
    '{"jsonrpc":"2.0","method":"notifications/initialized"}',
    '{"jsonrpc":"2.0","id":2,"method":"tools/list"}',
    'not json',
    '{"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"list_recordings","arguments":{}}}',
    '{"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"generate_speech","arguments":{"text":"Hello"}}}',
    '{"jsonrpc":"2.0","id":5,"method":"ping"}',
    // Runs the music engine program, whose output must never reach ours.
    '{"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"generate_music","arguments":{"prompt":"p"}}}',
  ];
  child.stdin.end(lines.join('\n') + '\n');
  const status = await new Promise((resolve) => child.on('close', (code, signal) => resolve({ code, signal })));
  assert.deepEqual(status, { code: 0, signal: null }, 'exit status at the end of input');
  assert.ok(out.endsWith('\n'), 'output ends with a whole line');
  const replies = out.slice(0, -1).split('\n').map((l) => JSON.parse(l));
  for (const r of replies) {
    assert.equal(r.jsonrpc, '2.0');
    assert.ok('id' in r && ('result' in r || 'error' in r), `a reply: ${JSON.stringify(r)}`);
  }
  const byId = new Map(replies.map((r) => [JSON.stringify(r.id), r]));
  assert.equal(byId.get('1').result.protocolVersion, '2024-11-05');
  assert.equal(byId.get('2').result.tools.length, 6);
  assert.equal(byId.get('null').error.code, -32700);
  assert.deepEqual(byId.get('5').result, {});
  // The calls may or may not have ended before the input did; answers that did
  // come are whole and right.
  if (byId.has('3')) assert.deepEqual(byId.get('3').result, { content: [{ text: '[]', type: 'text' }], isError: false });
  for (const id of ['4', '6']) if (byId.has(id)) assert.equal(byId.get(id).result.isError, true);
  assert.equal(replies.length, 4 + ['3', '4', '6'].filter((id) => byId.has(id)).length);
}

async function sdkSession() {
  const transport = new StdioClientTransport({ command: program, args: ['mcp'], env, stderr: 'pipe' });
  transport.stderr?.resume();
  const client = new Client({ name: 'larkostra-test', version: '1.0.0' });
  const errors = [];
  client.onerror = (e) => errors.push(e);
  await client.connect(transport);
  assert.equal(client.getServerVersion()?.name, 'larkostra');
  assert.equal(client.getServerVersion()?.title, 'Larkostra');
  assert.deepEqual(client.getServerCapabilities(), { tools: {} });
  assert.match(client.getInstructions() ?? '', /^Generates speech, instrumental music, songs and mixes/);

  for (const [asked, answered] of [
    ['2025-06-18', '2025-06-18'], ['2025-03-26', '2025-03-26'], ['2024-11-05', '2024-11-05'], ['2099-01-01', '2025-06-18'],
  ]) {
    const r = await client.request({
      method: 'initialize',
      params: { protocolVersion: asked, capabilities: {}, clientInfo: { name: 'larkostra-test', version: '1.0.0' } },
    }, InitializeResultSchema);
    assert.equal(r.protocolVersion, answered, `initialize ${asked}`);
  }
  await client.request({ method: 'ping' }, EmptyResultSchema);

  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((t) => t.name),
    ['list_voices', 'generate_speech', 'generate_music', 'generate_song', 'create_mix', 'list_recordings']);
  const speech = tools.find((t) => t.name === 'generate_speech');
  assert.deepEqual(speech.inputSchema.required, ['text']);
  assert.deepEqual(speech.inputSchema.properties.speed, { default: 1, maximum: 1.5, minimum: 0.5, type: 'number' });
  assert.equal(tools.find((t) => t.name === 'generate_song').inputSchema.properties.language.enum.length, 9);

  const text = (r) => { assert.equal(r.content.length, 1); assert.equal(r.content[0].type, 'text'); return r.content[0].text; };
  const calls = [
    ['list_recordings', {}, false, '[]'],
    // The installed speech pack's own voice table, in table order.
    ['list_voices', { language: 'en-us' }, false,
      '[{"id":"en-us-1","language":"en-us","model":"tiny-voice","name":"Bella"},{"id":"en-us-0","language":"en-us","model":"tiny-voice","name":"Jasper"},{"id":"en-us-3","language":"en-us","model":"tiny-voice","name":"Luna"},{"id":"en-us-2","language":"en-us","model":"tiny-voice","name":"Bruno"},{"id":"en-us-5","language":"en-us","model":"tiny-voice","name":"Rosie"},{"id":"en-us-4","language":"en-us","model":"tiny-voice","name":"Hugo"},{"id":"en-us-7","language":"en-us","model":"tiny-voice","name":"Kiki"},{"id":"en-us-6","language":"en-us","model":"tiny-voice","name":"Leo"}]'],
    // The speech engine runs and refuses the pack's four-byte model files.
    ['generate_speech', { text: 'Hello there' }, true, 'Generation failed. (model)'],
    ['generate_speech', { text: 'Hello', model: 'no-such-pack' }, true,
      'Check the arguments: one of them is not supported. (request)'],
    // The music engine runs and refuses the pack's four-byte model files.
    ['generate_music', { prompt: 'calm piano', seconds: 20 }, true, 'Generation failed. (model)'],
    ['generate_song', { prompt: 'folk', lyrics: '[Verse]\nla la' }, true, 'Generation failed. (model)'],
    ['generate_music', { prompt: 'calm piano', seconds: 20.5 }, true,
      'Check the arguments: invalid type: floating point `20.5`, expected u32'],
    ['create_mix', { voice: 1, music: 2 }, true, 'The recording was not found, or is of another kind. (missing)'],
    ['create_mix', { voice: 1 }, true, 'Check the arguments: missing field `music`'],
  ];
  for (const [name, args, isError, want] of calls) {
    const r = await client.callTool({ name, arguments: args });
    assert.equal(r.isError, isError, name);
    assert.equal(text(r), want, name);
  }
  await assert.rejects(client.callTool({ name: 'no_such_tool', arguments: {} }), (e) => e.code === -32602);

  // A cancelled call: the client gives up at once and sends the cancel; the
  // session goes on.
  const abort = new AbortController();
  const pending = client.callTool({ name: 'generate_music', arguments: { prompt: 'slow' } }, undefined, { signal: abort.signal });
  abort.abort('user stopped it');
  await assert.rejects(pending);
  const after = await client.callTool({ name: 'list_recordings', arguments: {} });
  assert.equal(text(after), '[]');

  await client.close();
  // The server answers a cancelled call too; the client drops that late reply as
  // unknown. Anything else the client complained about is a fault.
  const real = errors.filter((e) => !/unknown message ID/i.test(String(e?.message ?? e)));
  assert.deepEqual(real, []);
}

// The children of a process, from every one of its threads.
function childrenOf(pid) {
  const out = [];
  for (const tid of readdirSync(`/proc/${pid}/task`)) {
    const text = readFileSync(`/proc/${pid}/task/${tid}/children`, 'utf8').trim();
    if (text) out.push(...text.split(/\s+/).map(Number));
  }
  return out;
}
// Dead, or only waiting to be reaped.
function gone(pid) {
  if (!existsSync(`/proc/${pid}/stat`)) return true;
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3) === 'Z';
  } catch {
    return true;
  }
}
// Waits until `done()` holds, looking every few milliseconds. The limit only
// guards against a hang.
async function waitFor(done, what, limit = 120000) {
  const end = Date.now() + limit;
  while (!done()) {
    if (Date.now() > end) assert.fail(`still waiting: ${what}`);
    await new Promise((r) => setTimeout(r, 10));
  }
}

async function endOfInputDuringCompose() {
  const xdg = join(root, 'xdg-compose');
  const folder = join(xdg, 'com.larkostra.app', 'models', 'generated-music');
  mkdirSync(folder, { recursive: true });
  execFileSync(makeMusicModels, [folder]);
  const files = readdirSync(folder).sort().map((f) => ({ path: f, size: statSync(join(folder, f)).size, sha256: null }));
  const musicPack = {
    ...pack('generated-music', 'music', { music: { lm: 'lm.gguf', dit: 'dit.gguf', steps: 8, guidance: false, graphicsMemory: 1 } }),
    files,
  };
  writeFileSync(join(root, 'catalog-compose.json'), JSON.stringify({ packs: [musicPack] }));
  const child = spawn(program, ['mcp'], {
    env: { XDG_DATA_HOME: xdg, HOME: join(root, 'home-compose'), LARKOSTRA_CATALOG: join(root, 'catalog-compose.json'), PATH: process.env.PATH },
    stdio: ['pipe', 'pipe', 'ignore'],
  });
  let out = '';
  const isProgress = (line) => JSON.parse(line).method === 'notifications/progress';
  const lines = () => out.split('\n').filter((l) => l);
  // The engine is at work once it reports progress.
  let working;
  const heard = new Promise((resolve) => { working = resolve; });
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (d) => {
    out += d;
    if (out.endsWith('\n') && lines().some(isProgress)) working();
  });
  const closed = new Promise((resolve) => child.on('close', (code, signal) => resolve({ code, signal })));
  child.stdin.write('{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"generate_music","arguments":{"prompt":"calm piano","seconds":60},"_meta":{"progressToken":"compose"}}}\n');
  const first = await Promise.race([heard.then(() => 'progress'), closed.then(() => 'closed')]);
  assert.equal(first, 'progress', 'the music engine reports progress before anything ends');
  const engines = childrenOf(child.pid);
  assert.ok(engines.length > 0, 'the music engine runs');
  child.stdin.end();
  const status = await closed;
  assert.deepEqual(status, { code: 0, signal: null }, 'exit status at the end of input');
  assert.deepEqual(lines().filter((l) => !isProgress(l)), [], 'the abandoned call is not answered');
  // Had the program waited for the call, the take would be in the library now.
  const recordings = join(xdg, 'com.larkostra.app', 'recordings');
  const saved = existsSync(recordings) ? readdirSync(recordings).filter((f) => f.endsWith('.wav')) : [];
  assert.deepEqual(saved, [], 'exit without waiting for the call');
  for (const pid of engines) await waitFor(() => gone(pid), `engine ${pid} to go`);
}

// Speech through the tool with a generated pack and the real speech engine: the
// recording lands in the library, where list_recordings finds it.
async function speakThenList() {
  const data = join(root, 'xdg-speech', 'com.larkostra.app');
  mkdirSync(data, { recursive: true });
  const packs = join(dirname(fileURLToPath(import.meta.url)), '..', 'support', 'speech_packs.py');
  execFileSync('/usr/bin/python3', [packs, data]);
  const transport = new StdioClientTransport({
    command: program, args: ['mcp'], stderr: 'pipe',
    env: { XDG_DATA_HOME: join(root, 'xdg-speech'), HOME: join(root, 'home-speech'), LARKOSTRA_CATALOG: join(data, 'catalog.json') },
  });
  transport.stderr?.resume();
  const client = new Client({ name: 'larkostra-test', version: '1.0.0' });
  await client.connect(transport);
  const spoken = await client.callTool({ name: 'generate_speech', arguments: { text: 'Hello there.', model: 'tone-a' } });
  assert.equal(spoken.isError, false, JSON.stringify(spoken));
  const listed = await client.callTool({ name: 'list_recordings', arguments: {} });
  assert.equal(listed.isError, false);
  const recordings = JSON.parse(listed.content[0].text);
  assert.equal(recordings.length, 1, listed.content[0].text);
  assert.equal(recordings[0].kind, 'voice');
  assert.ok(recordings[0].path && existsSync(recordings[0].path), 'the recording file is there');
  await client.close();
}

// A music call that outlasts the client's timeout: with a progress token the
// server's notifications keep it alive to its end; without one the client
// gives up at its timeout, as it must when nothing arrives. The program runs
// from a folder of its own, beside a scripted music engine that takes over
// six seconds.
async function progressKeepsLongCallsAlive() {
  const folder = join(root, 'bin-scripted');
  mkdirSync(folder);
  try {
    linkSync(program, join(folder, 'larkostra'));
  } catch {
    copyFileSync(program, join(folder, 'larkostra'));
    chmodSync(join(folder, 'larkostra'), 0o755);
  }
  const bin = dirname(resolve(program));
  for (const lib of readdirSync(bin).filter((f) => f.endsWith('.so') || f.includes('.so.')))
    symlinkSync(join(bin, lib), join(folder, lib));
  const engine = join(folder, 'larkostra-music');
  copyFileSync(join(dirname(fileURLToPath(import.meta.url)), 'scripted_music_engine.py'), engine);
  chmodSync(engine, 0o755);
  // A library of its own, with the catalog's music pack installed.
  const xdg = join(root, 'xdg-progress');
  mkdirSync(join(xdg, 'com.larkostra.app', 'models', 'tiny-music'), { recursive: true });
  writeFileSync(join(xdg, 'com.larkostra.app', 'models', 'tiny-music', 'model.onnx'), 'onnx');
  const transport = new StdioClientTransport({
    command: join(folder, 'larkostra'), args: ['mcp'], stderr: 'pipe',
    env: {
      ...env, XDG_DATA_HOME: xdg, HOME: join(root, 'home-progress'), PATH: process.env.PATH,
      SCRIPTED_MUSIC_STEPS: '14', SCRIPTED_MUSIC_STEP_SECONDS: '0.45',
    },
  });
  transport.stderr?.resume();
  const client = new Client({ name: 'larkostra-test', version: '1.0.0' });
  const errors = [];
  client.onerror = (e) => errors.push(e);
  await client.connect(transport);
  const heard = [];
  const done = await client.callTool({ name: 'generate_music', arguments: { prompt: 'slow strings', seconds: 10 } },
    undefined, { timeout: 4000, resetTimeoutOnProgress: true, onprogress: (p) => heard.push(p) });
  assert.equal(done.isError, false, JSON.stringify(done));
  const details = JSON.parse(done.content[0].text);
  assert.ok(existsSync(details.path), 'the recording is in the library');
  assert.ok(heard.length >= 3, `progress heard: ${JSON.stringify(heard)}`);
  for (let i = 1; i < heard.length; ++i) assert.ok(heard[i].progress > heard[i - 1].progress, JSON.stringify(heard));
  assert.ok(heard.every((p) => p.progress >= 0 && p.progress <= 1), JSON.stringify(heard));

  // The same call outlasts the timeout when nothing resets it.
  await assert.rejects(
    client.callTool({ name: 'generate_music', arguments: { prompt: 'slow strings', seconds: 10 } },
      undefined, { timeout: 4000 }),
    (e) => e.code === -32001, 'without a token the call times out');
  await client.close();
  const real = errors.filter((e) => !/unknown message ID/i.test(String(e?.message ?? e)));
  assert.deepEqual(real, [], 'no progress for an unknown token, nothing else amiss');
}

try {
  await rawSession();
  await progressKeepsLongCallsAlive();
  await sdkSession();
  await speakThenList();
  await endOfInputDuringCompose();
  console.log('assistant session passed');
} finally {
  rmSync(root, { recursive: true, force: true });
}
