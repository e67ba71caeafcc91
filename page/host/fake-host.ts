// An in-memory stand-in for the host's bridge object, for the page's unit tests. It records
// every call and lets a test answer, emit events and send frames the way the host does.

import type { HostObject, HostSignal } from './transport';

type Handler = (...args: never[]) => void;

class FakeSignal<F extends Handler> implements HostSignal<F> {
  handlers: F[] = [];
  connect(handler: F): void {
    this.handlers.push(handler);
  }
  disconnect(handler: F): void {
    this.handlers = this.handlers.filter((h) => h !== handler);
  }
  fire(...args: Parameters<F>): void {
    for (const handler of this.handlers) handler(...args);
  }
}

export interface RecordedCall {
  kind: 'invoke' | 'operation';
  id: number;
  name: string;
  args: unknown;
}

export class FakeHostObject implements HostObject {
  readonly replied = new FakeSignal<(callId: number, ok: boolean, json: string) => void>();
  readonly eventArrived = new FakeSignal<(name: string, payloadJson: string) => void>();
  readonly framesArrived = new FakeSignal<(channel: number, base64: string) => void>();
  readonly calls: RecordedCall[] = [];
  /** Answers calls as they come; return undefined to leave a call pending. */
  responder: (call: RecordedCall) => { ok: boolean; value: unknown } | undefined = () => ({ ok: true, value: null });

  constructor(readonly label: string) {}

  invoke(callId: number, command: string, argsJson: string): void {
    this.record({ kind: 'invoke', id: callId, name: command, args: JSON.parse(argsJson) });
  }

  operation(callId: number, name: string, argsJson: string): void {
    this.record({ kind: 'operation', id: callId, name, args: JSON.parse(argsJson) });
  }

  answer(callId: number, ok: boolean, value: unknown): void {
    this.replied.fire(callId, ok, JSON.stringify(value));
  }

  private record(call: RecordedCall): void {
    this.calls.push(call);
    const answer = this.responder(call);
    // The real host answers asynchronously, over the web channel.
    if (answer) queueMicrotask(() => this.answer(call.id, answer.ok, answer.value));
  }
}
