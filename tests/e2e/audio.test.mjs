// Microphone capture end to end: a real PulseAudio server with a 1 kHz test source, the real
// host, and a page that receives the frames over the bridge.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { Host, inPage, makeHome, sleep, startDisplay, startPulse } from './harness.mjs';

let display;
let pulse;
let host;
let main;

before(async () => {
  display = await startDisplay();
  const home = makeHome();
  pulse = await startPulse(home);
  host = await Host.start({ display: display.display, home });
  ({ main } = await host.pages());
});

after(async () => {
  await host?.stop();
  pulse?.stop();
  display?.close();
});

test('the host lists the source as the default input device', async () => {
  const devices = await inPage(main, `return host.bridge.invoke('dictation_list_devices');`);
  assert.deepEqual(devices, [{ id: 'pulse:testmic', name: 'Test-Microphone', isDefault: true }]);
});

test('frames arrive ten a second with the tone in them, and stop with the capture', async () => {
  const result = await inPage(
    main,
    `const frames = [];
     const channel = host.bridge.createFramesChannel((bytes) => frames.push({ at: performance.now(), bytes }));
     await host.bridge.invoke('dictation_start_audio', { device: 'pulse:testmic', frames: channel });
     await new Promise((r) => setTimeout(r, 4000));
     await host.bridge.invoke('dictation_stop_audio');
     const atStop = frames.length;
     await new Promise((r) => setTimeout(r, 1000));
     const afterStop = frames.length;
     const steady = frames.slice(3);
     const span = (steady[steady.length - 1].at - steady[0].at) / 1000;
     const stats = steady.map(({ bytes }) => {
       const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
       let crossings = 0, sumSquares = 0, previous = view.getInt16(4, true);
       for (let i = 0; i < 1600; i++) {
         const s = view.getInt16(4 + 2 * i, true);
         if ((s >= 0) !== (previous >= 0)) crossings++;
         previous = s;
         sumSquares += (s / 32767) ** 2;
       }
       return { length: bytes.length, level: view.getFloat32(0, true), rms: Math.sqrt(sumSquares / 1600), crossings };
     });
     return { atStop, afterStop, perSecond: (steady.length - 1) / span, stats };`,
  );
  assert.ok(result.atStop >= 20, `only ${result.atStop} frames in 4 s`);
  assert.ok(result.perSecond > 9 && result.perSecond < 11, `${result.perSecond} frames a second`);
  assert.ok(result.afterStop - result.atStop <= 2, 'frames kept coming after the stop');
  for (const frame of result.stats) {
    assert.equal(frame.length, 3204);
    assert.ok(frame.level > 0.05 && frame.level < 1, `level ${frame.level}`);
    assert.ok(Math.abs(frame.level - frame.rms) < 0.01, `level ${frame.level} against the samples' ${frame.rms}`);
    // A 1 kHz tone crosses zero 200 times in 100 ms.
    assert.ok(Math.abs(frame.crossings - 200) <= 4, `${frame.crossings} zero crossings`);
  }
});

test('a hung sound server holds neither window while the devices are listed', async () => {
  pulse.pause();
  try {
    const listing = inPage(main, `try { return await host.bridge.invoke('dictation_list_devices'); } catch (e) { return e.message; }`);
    await sleep(300);
    const started = Date.now();
    const status = await inPage(main, `return (await host.bridge.invoke('dictation_status')).enabled;`);
    assert.equal(status, true);
    assert.ok(Date.now() - started < 1000, `a main-thread command waited ${Date.now() - started} ms behind the listing`);
    pulse.resume();
    // The listing still ends: with the devices, or the bounded wait's reason.
    const devices = await Promise.race([listing, sleep(8000).then(() => 'still waiting')]);
    assert.notEqual(devices, 'still waiting');
  } finally {
    pulse.resume();
  }
});

test('without a sound server capture fails with "no-mic" at once, saying the server is not running, and the list is empty', async () => {
  pulse.stop();
  await sleep(500);
  const started = Date.now();
  const outcome = await inPage(
    main,
    `const channel = host.bridge.createFramesChannel(() => {});
     try { await host.bridge.invoke('dictation_start_audio', { device: null, frames: channel }); return 'started'; }
     catch (e) { return e.value; }`,
  );
  assert.deepEqual(outcome, {
    code: 'no-mic',
    message: "The sound server isn't running, so there is no microphone to record from. Start PulseAudio or PipeWire, then try again.",
  });
  assert.ok(Date.now() - started < 6000, 'the failure took the whole answer limit');
  assert.deepEqual(await inPage(main, `return host.bridge.invoke('dictation_list_devices');`), []);
});
