// The local service over HTTP: pairing from code to confirmed, the pet state, the dictation
// API with real speech recognition, the write-up, settings, usage, models, quota and limits.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createRequire } from 'node:module';
import { sleep, waitFor } from './harness.mjs';
import { paired, startService } from './service.mjs';

const WebSocket = createRequire(new URL('../../page/package.json', import.meta.url))('ws');

/** Speech from espeak-ng as a 16 kHz mono 16-bit WAV; silence of the same length. */
function wavFiles() {
  const folder = mkdtempSync(join(tmpdir(), 'pelmar-speech-'));
  execFileSync('espeak-ng', ['-w', join(folder, 'raw.wav'), 'please write a short note to the team about the meeting tomorrow']);
  execFileSync('sox', [join(folder, 'raw.wav'), '-r', '16000', '-c', '1', '-b', '16', join(folder, 'speech.wav')]);
  execFileSync('sox', ['-n', '-r', '16000', '-c', '1', '-b', '16', join(folder, 'silence.wav'), 'trim', '0', '2']);
  execFileSync('sox', [join(folder, 'raw.wav'), '-r', '44100', '-c', '2', '-b', '16', join(folder, 'stereo.wav')]);
  const speech = join(folder, 'speech.wav');
  execFileSync('sox', [speech, speech, speech, join(folder, 'long.wav')]);
  const read = (name) => readFileSync(join(folder, `${name}.wav`));
  return { speech: read('speech'), silence: read('silence'), stereo: read('stereo'), long: read('long') };
}

let service;
let data;
let audio;

before(async () => {
  data = mkdtempSync(join(tmpdir(), 'pelmar-service-'));
  service = await startService(data, '--free-words', '60');
  audio = wavFiles();
});

after(async () => {
  await service?.stop();
});

describe('pairing', () => {
  test('from a code to a confirmed desktop, checked against the poll token', async () => {
    const start = await service.call('POST', '/api/desktop/pair/start', { json: { name: 'Pelmar Desktop' } });
    assert.equal(start.status, 200);
    assert.match(start.json.pairCode, /^[A-HJ-NP-Z2-9]{6}$/);
    assert.match(start.json.deviceId, /^[0-9a-f]{32}$/);
    assert.ok(start.json.token.length >= 40 && start.json.pollToken.length >= 40);
    const status = (pollToken, deviceId = start.json.deviceId) => service.call('POST', '/api/desktop/pair/status', { json: { deviceId, pollToken } });
    assert.deepEqual((await status(start.json.pollToken)).json, { status: 'pending' });
    assert.equal((await status('wrong')).status, 401);
    assert.equal((await status(start.json.pollToken, 'nobody')).status, 404);
    assert.equal((await service.call('GET', '/api/desktop/state', { token: start.json.token })).status, 401, 'not paired yet');
    assert.equal((await service.call('POST', '/pets/pair', { json: { code: 'ZZZZZZ' } })).status, 404);
    assert.equal((await service.call('POST', '/pets/pair', { json: { code: start.json.pairCode } })).status, 200);
    assert.deepEqual((await status(start.json.pollToken)).json, { status: 'paired' });
    assert.deepEqual((await service.call('GET', '/api/desktop/state', { token: start.json.token })).json, { pet: null });
    assert.equal((await service.call('GET', '/api/desktop/state', { token: 'made-up' })).status, 401);
    assert.match((await service.call('GET', '/pets')).text, /<form method=post action="\/pets\/pair">/);
  });

  test('codes expire', async () => {
    const shortLived = await startService(mkdtempSync(join(tmpdir(), 'pelmar-service-')), '--code-lifetime-ms', '200');
    try {
      const start = await shortLived.call('POST', '/api/desktop/pair/start', { json: {} });
      const status = () => shortLived.call('POST', '/api/desktop/pair/status', { json: { deviceId: start.json.deviceId, pollToken: start.json.pollToken } });
      await sleep(250);
      assert.equal((await status()).status, 410);
      assert.equal((await shortLived.call('POST', '/pets/pair', { json: { code: start.json.pairCode } })).status, 410);
      // Expired for as long as it was valid, the pairing is forgotten at the next one's start:
      // its code no longer matches anything.
      await sleep(250);
      assert.equal((await shortLived.call('POST', '/api/desktop/pair/start', { json: {} })).status, 200);
      assert.equal((await status()).status, 404);
      assert.equal((await shortLived.call('POST', '/pets/pair', { json: { code: start.json.pairCode } })).status, 404);
      // The expired code and the forgotten one counted as wrong codes: eight more reach the
      // limit of ten a minute.
      for (let i = 0; i < 8; i++) assert.equal((await shortLived.call('POST', '/pets/pair', { json: { code: 'ZZZZZZ' } })).status, 404);
      assert.equal((await shortLived.call('POST', '/pets/pair', { json: { code: 'ZZZZZZ' } })).status, 429);
    } finally {
      await shortLived.stop();
    }
  });
});

describe('dictation', () => {
  test('transcribes speech and hears nothing in silence; bad bodies get a 400 with a text', async () => {
    const { token } = await paired(service);
    const session = await service.call('POST', '/api/dictation/session', { token, json: { language: 'en' } });
    assert.equal(session.status, 200);
    assert.equal(session.json.maxSeconds, 300);
    const transcribe = (body) => service.call('POST', `/api/dictation/session/${session.json.id}/transcribe`, { token, body, headers: { 'content-type': 'audio/wav', 'x-part-index': '0' } });
    const started = Date.now();
    const speech = await transcribe(audio.speech);
    const took = Date.now() - started;
    assert.equal(speech.status, 200);
    assert.ok(speech.json.transcript.split(' ').length >= 3, `heard: ${speech.json.transcript}`);
    assert.deepEqual((await transcribe(audio.silence)).json, { transcript: '' });
    console.log(`# ${(audio.speech.length - 44) / 32000} s of speech transcribed in ${took} ms`);
    for (const [body, why] of [[audio.stereo, /16 kHz mono 16-bit/], [Buffer.from('not audio'), /not a WAV/], [Buffer.alloc(5 * 1024 * 1024), /too long/]]) {
      const bad = await transcribe(body);
      assert.equal(bad.status, 400);
      assert.match(bad.json.error, why);
    }
    assert.equal((await service.call('POST', '/api/dictation/session/unknown/transcribe', { token, body: audio.speech })).status, 404);
    assert.equal((await service.call('POST', `/api/dictation/session/${session.json.id}/transcribe`, { body: audio.speech })).status, 401);
  });

  test('finishes as JSON and as a form with the tail, writes up by style and turns "send it" into submit', async () => {
    const { token } = await paired(service);
    assert.equal((await service.call('PUT', '/api/dictation/settings', { token, json: { voiceSend: true, language: 'en', terms: ['Pelmar'], future: { kept: 1 } } })).status, 200);
    const me = await service.call('GET', '/api/desktop/me', { token });
    assert.deepEqual(me.json.dictation.settings.future, { kept: 1 });
    assert.equal(me.json.dictation.quota.plan, 'free');

    const styles = [
      ['verbatim', 'um so i think we are ready', 'um so i think we are ready'],
      ['clean', 'um so i think we are ready', 'So I think we are ready.'],
      ['casual', 'um so i think we are ready', 'so I think we are ready'],
      ['formal', "i don't think it's ready", 'I do not think it is ready.'],
      ['prompt', 'uh fix the failing test', 'Fix the failing test'],
    ];
    for (const [style, transcript, text] of styles) {
      const session = await service.call('POST', '/api/dictation/session', { token, json: {} });
      const finish = await service.call('POST', `/api/dictation/session/${session.json.id}/finish`, { token, json: { transcript, audioSeconds: 2, style } });
      assert.equal(finish.json.text, text, style);
      assert.equal(finish.json.style, style);
      assert.equal(finish.json.submit, false);
    }
    const session = await service.call('POST', '/api/dictation/session', { token, json: {} });
    const form = new FormData();
    form.append('audio', new Blob([audio.speech], { type: 'audio/wav' }), 'tail.wav');
    form.append('meta', JSON.stringify({ transcript: 'hello team send it', audioSeconds: 4, style: 'clean' }));
    const finish = await fetch(`${service.base}/api/dictation/session/${session.json.id}/finish`, { method: 'POST', headers: { authorization: `Bearer ${token}` }, body: form });
    const result = await finish.json();
    assert.equal(finish.status, 200);
    assert.match(result.raw, /^hello team send it \w+/, 'the tail is transcribed after the transcript');
    assert.equal(result.submit, false, '"send it" counts only at the very end');
    assert.equal(result.words, result.text.split(' ').length);

    const sendIt = await service.call('POST', '/api/dictation/session', { token, json: {} });
    const sent = await service.call('POST', `/api/dictation/session/${sendIt.json.id}/finish`, { token, json: { transcript: 'ship the release send it', audioSeconds: 2 } });
    assert.deepEqual([sent.json.text, sent.json.submit], ['Ship the release.', true]);

    // The output script: from the request, else from the account's settings.
    const outputs = [
      [{ output: 'devanagari' }, 'meet the team', 'मीट थे टीम'],
      [{ output: 'english' }, 'meet the team', 'meet the team'],
      [{ output: 'as-spoken' }, 'hello', 'hello'],
      [{}, 'singing bird', 'सिंगिंग बिर्ड'],
    ];
    const kept = { voiceSend: true, language: 'en', terms: ['Pelmar'], future: { kept: 1 } };
    await service.call('PUT', '/api/dictation/settings', { token, json: { ...kept, output: 'devanagari' } });
    for (const [options, transcript, text] of outputs) {
      const session = await service.call('POST', '/api/dictation/session', { token, json: {} });
      const finish = await service.call('POST', `/api/dictation/session/${session.json.id}/finish`, { token, json: { transcript, style: 'verbatim', ...options } });
      assert.deepEqual([finish.json.text, finish.json.raw, finish.json.words], [text, transcript, transcript.split(' ').length], JSON.stringify(options));
    }
    await service.call('PUT', '/api/dictation/settings', { token, json: kept });
  });

  test('models, usage, and the free plan running out', async () => {
    const { token } = await paired(service);
    const models = (await service.call('GET', '/api/dictation/models', { token })).json.models;
    for (const role of ['transcribe', 'cleanup']) assert.equal(models.filter((m) => m.role === role && m.isDefault).length, 1);
    assert.ok(models.some((m) => m.paid));
    let usage = (await service.call('GET', '/api/dictation/usage', { token })).json;
    assert.equal(usage.wordsLimit, 60);
    // Use up the rest of the week's words, then one more dictation is refused.
    const long = Array(60).fill('word').join(' ');
    const session = await service.call('POST', '/api/dictation/session', { token, json: {} });
    const refused = await service.call('POST', `/api/dictation/session/${session.json.id}/finish`, { token, json: { transcript: long, audioSeconds: 20 } });
    assert.equal(refused.status, 402);
    assert.match(refused.json.error, /free words/);
    assert.ok(!Number.isNaN(Date.parse(refused.json.resetsAt)));
    usage = (await service.call('GET', '/api/dictation/usage', { token })).json;
    const fill = Array(usage.wordsLimit - usage.wordsUsed).fill('w').join(' ');
    const last = await service.call('POST', '/api/dictation/session', { token, json: {} });
    assert.equal((await service.call('POST', `/api/dictation/session/${last.json.id}/finish`, { token, json: { transcript: fill, audioSeconds: 5, style: 'verbatim' } })).status, 200);
    const none = await service.call('POST', '/api/dictation/session', { token, json: {} });
    assert.equal(none.status, 402);
    assert.equal(typeof none.json.resetsAt, 'string');
  });

  test('bad input gets a 4xx with a text and changes nothing; data survives a restart', async () => {
    const { token } = await paired(service);
    for (const [method, path, body] of [
      ['PUT', '/api/dictation/settings', '[1,2]'],
      ['PUT', '/api/dictation/settings', '{"x":"' + 'a'.repeat(70 * 1024) + '"}'],
      ['POST', '/api/dictation/session', 'not json'],
      ['POST', '/api/desktop/pair/status', '{'],
    ]) {
      const reply = await service.call(method, path, { token, body, headers: { 'content-type': 'application/json' } });
      assert.ok(reply.status >= 400 && reply.status < 500, `${method} ${path}: ${reply.status}`);
      assert.equal(typeof reply.json.error, 'string');
    }
    assert.deepEqual((await service.call('GET', '/api/desktop/me', { token })).json.dictation.settings.future, { kept: 1 });

    await service.stop();
    service = await startService(data, '--free-words', '60');
    assert.deepEqual((await service.call('GET', '/api/desktop/state', { token })).json, { pet: null }, 'the pairing survived');
    assert.deepEqual((await service.call('GET', '/api/desktop/me', { token })).json.dictation.settings.future, { kept: 1 });
  });
});

/** Speaks one live protocol with `audio` (a WAV body) and answers the final transcript. */
async function streamOver(spec, audio, { chunkBytes = 3200, paced = false } = {}) {
  const socket = new WebSocket(spec.url);
  const pcm = audio.subarray(44);
  const messages = [];
  let closed = null;
  let endedAt = 0;
  const done = new Promise((resolve) => {
    socket.on('message', (data) => {
      const message = JSON.parse(String(data));
      messages.push(message);
      if (message.finished || message.serverContent?.inputTranscription) resolve();
    });
    socket.on('close', (code, reason) => {
      closed = { code, reason: String(reason) };
      resolve();
    });
  });
  await Promise.race([new Promise((r) => socket.once('open', r)), done]);
  if (closed) return { finalText: undefined, messages, closed };
  if (spec.provider === 'soniox') {
    socket.send(JSON.stringify(spec.config));
    for (let at = 0; at < pcm.length; at += chunkBytes) {
      socket.send(pcm.subarray(at, at + chunkBytes));
      if (paced) await sleep((chunkBytes / 32000) * 1000); // as a microphone delivers it
    }
    endedAt = Date.now();
    socket.send(JSON.stringify({ type: 'finalize' }));
    socket.send(Buffer.alloc(0));
  } else {
    socket.send(JSON.stringify({ setup: spec.setup }));
    await Promise.race([new Promise((resolve) => socket.on('message', (d) => JSON.parse(String(d)).setupComplete && resolve())), done]);
    if (closed) return { finalText: undefined, messages, closed };
    for (let at = 0; at < pcm.length; at += chunkBytes) {
      socket.send(JSON.stringify({ realtimeInput: { audio: { data: pcm.subarray(at, at + chunkBytes).toString('base64'), mimeType: 'audio/pcm;rate=16000' } } }));
    }
    socket.send(JSON.stringify({ realtimeInput: { audioStreamEnd: true } }));
  }
  await done;
  socket.close();
  const last = messages.at(-1) ?? {};
  const finalText = spec.provider === 'soniox'
    ? (last.tokens ?? []).filter((t) => t.is_final && t.text !== '<fin>').map((t) => t.text).join('')
    : last.serverContent?.inputTranscription?.text;
  return { finalText, messages, closed, afterEndMs: Date.now() - endedAt };
}

describe('live streams', () => {
  for (const provider of ['soniox', 'live']) {
    test(`the ${provider} protocol transcribes speech and hears nothing in silence`, async () => {
      const live = await startService(mkdtempSync(join(tmpdir(), 'pelmar-service-')), '--stream', provider);
      try {
        const { token } = await paired(live);
        const session = async () => (await live.call('POST', '/api/dictation/session', { token, json: {} })).json;
        const first = await session();
        assert.equal(first.stream.provider, provider);
        assert.match(first.stream.url, /^ws:\/\/127\.0\.0\.1:\d+\/api\/dictation\/stream\//);
        const started = Date.now();
        const speech = await streamOver(first.stream, audio.speech);
        console.log(`# ${provider}: ${(audio.speech.length - 44) / 32000} s of speech streamed and transcribed in ${Date.now() - started} ms`);
        assert.ok(speech.finalText.split(' ').length >= 3, `heard: ${speech.finalText}`);
        if (provider === 'soniox') assert.equal(speech.messages.at(-1).tokens.at(-1).text, '<fin>');
        const quiet = await streamOver((await session()).stream, audio.silence);
        assert.equal(quiet.finalText, '');
        // A stream URL works once, and not without its key.
        const reused = await streamOver(first.stream, audio.silence).catch((e) => ({ error: e }));
        assert.ok(reused.closed || reused.error, 'a used stream URL is refused');
      } finally {
        await live.stop();
      }
    });
  }
});

test('a session left unfinished past its time is forgotten, with its stream, when it is next used and when the next one starts', async () => {
  const live = await startService(mkdtempSync(join(tmpdir(), 'pelmar-service-')), '--stream', 'soniox', '--session-lifetime-ms', '400');
  try {
    const { token } = await paired(live);
    const session = async () => (await live.call('POST', '/api/dictation/session', { token, json: {} })).json;
    const finish = (id) => live.call('POST', `/api/dictation/session/${id}/finish`, { token, json: { transcript: 'hello there', audioSeconds: 1 } });
    // Used past its time, with no other session started meanwhile.
    const abandoned = await session();
    await sleep(600);
    assert.equal((await finish(abandoned.id)).status, 404);
    const stream = await streamOver(abandoned.stream, audio.silence).catch((e) => ({ error: e }));
    assert.ok(stream.closed || stream.error, 'its stream URL is refused');
    // Never used again: gone once the next one starts.
    const left = await session();
    await sleep(600);
    const next = await session();
    assert.equal((await finish(left.id)).status, 404);
    assert.equal((await finish(next.id)).status, 200, 'the new session works');
  } finally {
    await live.stop();
  }
});

describe('timing', () => {
  test('a recording of about ten seconds, uploaded and streamed in both protocols', async () => {
    const seconds = (audio.long.length - 44) / 32000;
    const live = await startService(mkdtempSync(join(tmpdir(), 'pelmar-service-')), '--control');
    try {
      const { token } = await paired(live);
      const session = async (stream) => {
        await live.call('POST', '/control/faults', { json: { stream } });
        return (await live.call('POST', '/api/dictation/session', { token, json: {} })).json;
      };
      const plain = await session('none');
      let started = Date.now();
      const uploaded = await live.call('POST', `/api/dictation/session/${plain.id}/transcribe`, { token, body: audio.long });
      console.log(`# ${seconds.toFixed(1)} s uploaded as one WAV: transcribed in ${Date.now() - started} ms`);
      assert.ok(uploaded.json.transcript.split(' ').length >= 9, uploaded.json.transcript);
      for (const provider of ['soniox', 'live']) {
        const spec = (await session(provider)).stream;
        started = Date.now();
        const streamed = await streamOver(spec, audio.long);
        console.log(`# ${seconds.toFixed(1)} s streamed (${provider}), sent at once: final text ${Date.now() - started} ms after the first byte`);
        assert.ok(streamed.finalText.split(' ').length >= 9, streamed.finalText);
      }
      // As a microphone delivers it: the words are decoded while they arrive.
      const paced = await streamOver((await session('soniox')).stream, audio.long, { paced: true });
      console.log(`# ${seconds.toFixed(1)} s streamed (soniox) at the pace of speech: final text ${paced.afterEndMs} ms after the last audio`);
      assert.ok(paced.finalText.split(' ').length >= 9, paced.finalText);
    } finally {
      await live.stop();
    }
  });
});

describe('recognition beside the event loop', () => {
  let busy;
  let token;
  let longer; // about 30 s of speech: seconds of recognition
  before(async () => {
    busy = await startService(mkdtempSync(join(tmpdir(), 'pelmar-service-')), '--log-timing');
    ({ token } = await paired(busy));
    const samples = audio.long.subarray(44);
    longer = Buffer.concat([audio.long, samples, samples]);
    longer.writeUInt32LE(longer.length - 8, 4);
    longer.writeUInt32LE(longer.length - 44, 40);
  });
  after(() => busy?.stop());

  const session = async () => (await busy.call('POST', '/api/dictation/session', { token, json: {} })).json.id;
  const upload = (id, body, signal) =>
    fetch(`${busy.base}/api/dictation/session/${id}/transcribe`, { method: 'POST', headers: { authorization: `Bearer ${token}`, 'content-type': 'audio/wav' }, body, signal });
  /** Waits until the service logged `event` for session `id`. */
  // The service's own log line for the event: recognition of the long recording under the
  // sanitizers on a loaded machine can take minutes, so the limit is far past it.
  const logged = (event, id) => waitFor(`${event} ${id}`, () => busy.output().split('\n').some((l) => l.startsWith(`timing ${event} `) && l.endsWith(` ${id}`)), 300000);

  test('while a long recording is recognised, other requests and another session\'s part are answered first', async () => {
    const [long, short] = [await session(), await session()];
    const order = [];
    const done = (name) => (reply) => (order.push(name), reply);
    const longReply = upload(long, longer).then(done('long part'));
    await logged('audio-in', long);
    const usage = busy.call('GET', '/api/dictation/usage', { token }).then(done('usage'));
    const shortReply = upload(short, audio.speech).then(done('short part'));
    const replies = await Promise.all([longReply, usage, shortReply]);
    assert.deepEqual(order, ['usage', 'short part', 'long part']);
    assert.deepEqual(replies.map((r) => r.status), [200, 200, 200]);
    assert.ok((await replies[0].json()).transcript.split(' ').length >= 20);
    assert.ok((await replies[2].json()).transcript.split(' ').length >= 3);
  });

  test('a client that gives up during recognition leaves the service serving', async () => {
    const id = await session();
    const giveUp = new AbortController();
    const abandoned = upload(id, longer, giveUp.signal).catch((error) => error.name);
    await logged('audio-in', id);
    giveUp.abort();
    assert.equal(await abandoned, 'AbortError');
    await logged('transcribe-out', id);
    const next = await upload(id, audio.speech);
    assert.equal(next.status, 200);
    assert.ok((await next.json()).transcript.split(' ').length >= 3);
  });

  test('the same finish sent twice at once is written up, and its words counted, once', async () => {
    const id = await session();
    const wordsBefore = (await busy.call('GET', '/api/dictation/usage', { token })).json.wordsUsed;
    const finish = () => {
      const form = new FormData();
      form.append('audio', new Blob([audio.speech], { type: 'audio/wav' }), 'tail.wav');
      form.append('meta', JSON.stringify({ transcript: 'first part', audioSeconds: 5 }));
      return fetch(`${busy.base}/api/dictation/session/${id}/finish`, { method: 'POST', headers: { authorization: `Bearer ${token}` }, body: form });
    };
    const replies = await Promise.all([finish(), finish()]);
    assert.deepEqual(replies.map((r) => r.status).sort(), [200, 404]);
    const written = await replies.find((r) => r.status === 200).json();
    const wordsAfter = (await busy.call('GET', '/api/dictation/usage', { token })).json.wordsUsed;
    assert.equal(wordsAfter - wordsBefore, written.words);
  });
});

describe('faults for tests', () => {
  test('uploads answer the injected status a given number of times', async () => {
    const faulty = await startService(mkdtempSync(join(tmpdir(), 'pelmar-service-')), '--fail-uploads', '2', '--fail-status', '429');
    try {
      const { token } = await paired(faulty);
      const session = (await faulty.call('POST', '/api/dictation/session', { token, json: {} })).json;
      const upload = () => faulty.call('POST', `/api/dictation/session/${session.id}/transcribe`, { token, body: audio.silence });
      assert.deepEqual([(await upload()).status, (await upload()).status, (await upload()).status], [429, 429, 200]);
    } finally {
      await faulty.stop();
    }
  });

  test('a live stream dropped after a while closes with the given reason', async () => {
    const faulty = await startService(mkdtempSync(join(tmpdir(), 'pelmar-service-')), '--stream', 'soniox', '--drop-stream-after-ms', '150', '--close-reason', 'overloaded');
    try {
      const { token } = await paired(faulty);
      const session = (await faulty.call('POST', '/api/dictation/session', { token, json: {} })).json;
      const socket = new WebSocket(session.stream.url);
      const closed = await new Promise((resolve) => socket.on('close', (code, reason) => resolve(String(reason))));
      assert.equal(closed, 'overloaded');
    } finally {
      await faulty.stop();
    }
  });
});
