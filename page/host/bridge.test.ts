import { describe, expect, it, vi } from 'vitest';
import { connectHost, HostError, hostFetch, isInsideHost, pageKindFor } from './index';
import { HostBridge, decodeBase64, encodeBase64 } from './bridge';
import { FakeHostObject } from './fake-host';

function bridgeWith(label = 'main') {
  const host = new FakeHostObject(label);
  return { host, bridge: new HostBridge(host) };
}

describe('commands', () => {
  it('sends the name and JSON arguments and resolves with the result', async () => {
    const { host, bridge } = bridgeWith();
    host.responder = () => ({ ok: true, value: { enabled: true, hotkey: { kind: 'chord', chord: 'Ctrl+Win' }, shortcut: null } });
    const status = await bridge.invoke('dictation_status');
    expect(host.calls).toEqual([{ kind: 'invoke', id: 1, name: 'dictation_status', args: {} }]);
    expect(status).toEqual({ enabled: true, hotkey: { kind: 'chord', chord: 'Ctrl+Win' }, shortcut: null });
  });

  it.each([
    ['a text error', 'no microphone', 'no microphone'],
    ['an object error', { code: 'no-mic', message: 'No microphone found' }, 'No microphone found'],
    ['an error of no known shape', 42, 'the host refused the call'],
  ])('rejects with %s, keeping the value', async (_, value, message) => {
    const { host, bridge } = bridgeWith();
    host.responder = () => ({ ok: false, value });
    const error = await bridge.invoke('dictation_start_audio').catch((e: unknown) => e);
    expect(error).toBeInstanceOf(HostError);
    expect((error as HostError).message).toBe(message);
    expect((error as HostError).value).toEqual(value);
  });

  it('matches answers to calls by id, whatever their order', async () => {
    const { host, bridge } = bridgeWith();
    host.responder = () => undefined;
    const first = bridge.invoke('dictation_paste', { text: 'a' });
    const second = bridge.invoke('dictation_status');
    host.answer(2, true, 'second');
    host.answer(1, true, 'first');
    host.answer(99, true, 'stray');
    await expect(first).resolves.toBe('first');
    await expect(second).resolves.toBe('second');
  });
});

describe('events', () => {
  it('asks the host once per name and stops when the last listener goes', async () => {
    const { host, bridge } = bridgeWith();
    const seen: unknown[] = [];
    const stopA = await bridge.listen('dictation:hotkey', (p) => seen.push(['a', p]));
    const stopB = await bridge.listen('dictation:hotkey', (p) => seen.push(['b', p]));
    host.eventArrived.fire('dictation:hotkey', JSON.stringify({ action: 'arm', mode: 'talk', handsFree: false }));
    host.eventArrived.fire('dictation:enabled', 'true');
    stopA();
    host.eventArrived.fire('dictation:hotkey', '"again"');
    stopB();
    host.eventArrived.fire('dictation:hotkey', '"gone"');
    expect(seen).toEqual([
      ['a', { action: 'arm', mode: 'talk', handsFree: false }],
      ['b', { action: 'arm', mode: 'talk', handsFree: false }],
      ['b', 'again'],
    ]);
    await Promise.resolve();
    expect(host.calls.map((c) => [c.name, c.args])).toEqual([
      ['event.listen', { event: 'dictation:hotkey' }],
      ['event.unlisten', { event: 'dictation:hotkey' }],
    ]);
  });

  it('emits to all windows or to one label', async () => {
    const { host, bridge } = bridgeWith();
    await bridge.emit('pelmar:test', { n: 1 });
    await bridge.emitTo('pill', 'dictation:pill', { phase: 'idle' });
    expect(host.calls.map((c) => [c.name, c.args])).toEqual([
      ['event.emit', { event: 'pelmar:test', payload: { n: 1 } }],
      ['event.emitTo', { target: 'pill', event: 'dictation:pill', payload: { phase: 'idle' } }],
    ]);
  });
});

describe('frames channels', () => {
  it('travel as channel references and deliver bytes in order to their own handler', async () => {
    const { host, bridge } = bridgeWith();
    const first: number[][] = [];
    const second: number[][] = [];
    const a = bridge.createFramesChannel((bytes) => first.push([...bytes]));
    const b = bridge.createFramesChannel((bytes) => second.push([...bytes]));
    await bridge.invoke('dictation_start_audio', { device: null, frames: a });
    expect(host.calls[0]?.args).toEqual({ device: null, frames: { __pelmarChannel: a.id } });
    host.framesArrived.fire(a.id, encodeBase64(new Uint8Array([1, 2, 3])));
    host.framesArrived.fire(b.id, encodeBase64(new Uint8Array([9])));
    host.framesArrived.fire(a.id, encodeBase64(new Uint8Array([4])));
    a.close();
    host.framesArrived.fire(a.id, encodeBase64(new Uint8Array([5])));
    expect(first).toEqual([[1, 2, 3], [4]]);
    expect(second).toEqual([[9]]);
  });

  it('base64 round-trips large buffers', () => {
    const bytes = new Uint8Array(3204 * 10).map((_, i) => (i * 7) & 0xff);
    expect(decodeBase64(encodeBase64(bytes))).toEqual(bytes);
  });

  it.each([
    [[], ''],
    [[0xff], '/w=='],
    [[0xfb, 0xff], '+/8='],
    [[0, 0x10, 0x83], 'ABCD'],
    [[0x66, 0x6f, 0x6f, 0x62], 'Zm9vYg=='],
    [[0x66, 0x6f, 0x6f, 0x62, 0x61], 'Zm9vYmE='],
  ])('base64 of %j is %s, padded as the standard says', (bytes, text) => {
    expect(encodeBase64(new Uint8Array(bytes))).toBe(text);
  });
});

describe('HTTP through the host', () => {
  it('sends the request and reads the body to the end', async () => {
    const { host, bridge } = bridgeWith();
    const chunks = [encodeBase64(new TextEncoder().encode('{"pet":')), encodeBase64(new TextEncoder().encode('null}'))];
    host.responder = (call) => {
      if (call.name === 'http.fetch') {
        return { ok: true, value: { rid: 7, status: 200, statusText: 'OK', url: 'http://s/api/desktop/state', headers: [['content-type', 'application/json']] } };
      }
      if (call.name === 'http.readBody') {
        const data = chunks.shift() ?? '';
        return { ok: true, value: { data, done: chunks.length === 0 } };
      }
      return { ok: true, value: null };
    };
    const response = await hostFetch(bridge, {
      method: 'PUT',
      url: 'http://s/api/desktop/state',
      headers: { authorization: 'Bearer t' },
      body: new Uint8Array([0, 255]),
    });
    expect(host.calls[0]).toMatchObject({
      name: 'http.fetch',
      args: { method: 'PUT', url: 'http://s/api/desktop/state', headers: [['authorization', 'Bearer t']], body: { base64: 'AP8=' } },
    });
    expect(response.status).toBe(200);
    expect(new TextDecoder().decode(response.body)).toBe('{"pet":null}');
  });

  it('cancels the request when its signal aborts', async () => {
    const { host, bridge } = bridgeWith();
    const controller = new AbortController();
    host.responder = (call) => {
      if (call.name === 'http.fetch') return { ok: true, value: { rid: 3, status: 200, statusText: 'OK', url: 'u', headers: [] } };
      if (call.name === 'http.readBody') {
        controller.abort();
        return { ok: false, value: 'cancelled' };
      }
      return { ok: true, value: null };
    };
    await expect(hostFetch(bridge, { url: 'u', signal: controller.signal })).rejects.toThrow('cancelled');
    expect(host.calls.map((c) => c.name)).toContain('http.cancel');
  });

  it('passes the timeout to the host and gives up at its own deadline when the host never answers', async () => {
    vi.useFakeTimers();
    try {
      for (const stage of ['head', 'body'] as const) {
        const { host, bridge } = bridgeWith();
        host.responder = (call) => {
          if (call.name === 'http.fetch') return stage === 'head' ? undefined : { ok: true, value: { rid: 4, status: 200, statusText: 'OK', url: 'u', headers: [] } };
          if (call.name === 'http.readBody') return undefined; // a body that never comes
          return { ok: true, value: null };
        };
        const outcome = hostFetch(bridge, { url: 'u', timeoutMs: 1000, deadlineMarginMs: 500 }).catch((e: unknown) => e);
        await vi.advanceTimersByTimeAsync(1499);
        expect(host.calls[0]).toMatchObject({ name: 'http.fetch', args: { timeoutMs: 1000 } });
        await vi.advanceTimersByTimeAsync(1);
        const error = await outcome;
        expect(error).toBeInstanceOf(HostError);
        expect((error as HostError).message).toBe('no answer within 1.5 s');
        if (stage === 'body') expect(host.calls.map((c) => c.name)).toContain('http.cancel');
      }
    } finally {
      vi.useRealTimers();
    }
  });

  it('fails before sending anything when already aborted', async () => {
    const { host, bridge } = bridgeWith();
    const controller = new AbortController();
    controller.abort();
    await expect(hostFetch(bridge, { url: 'u', signal: controller.signal })).rejects.toThrow('cancelled');
    expect(host.calls).toEqual([]);
  });
});

describe('start-up decision', () => {
  it('is the pet page outside the host and in any window but the pill', async () => {
    expect(isInsideHost({})).toBe(false);
    expect(await connectHost({})).toBeNull();
    expect(pageKindFor(null)).toBe('pet');
    expect(pageKindFor({ bridge: new HostBridge(new FakeHostObject('main')) } as never)).toBe('pet');
    expect(pageKindFor({ bridge: new HostBridge(new FakeHostObject('pill')) } as never)).toBe('pill');
  });

  it('connects through the web channel when the host injected it', async () => {
    const object = new FakeHostObject('pill');
    const scope = {
      qt: { webChannelTransport: {} },
      QWebChannel: class {
        objects = { pelmar: object };
        constructor(_transport: unknown, ready: (channel: { objects: Record<string, unknown> }) => void) {
          queueMicrotask(() => ready(this));
        }
      },
    };
    expect(isInsideHost(scope)).toBe(true);
    const host = await connectHost(scope);
    expect(host?.bridge.label).toBe('pill');
    expect(pageKindFor(host)).toBe('pill');
  });
});
