// The wire between a page and the host: the bridge object the host publishes over Qt's web
// channel. Calls carry an id and JSON text; answers, events and frames arrive as signals.

export interface HostSignal<F extends (...args: never[]) => void> {
  connect(handler: F): void;
  disconnect(handler: F): void;
}

export interface HostObject {
  readonly label: string;
  invoke(callId: number, command: string, argsJson: string): void;
  operation(callId: number, name: string, argsJson: string): void;
  replied: HostSignal<(callId: number, ok: boolean, json: string) => void>;
  eventArrived: HostSignal<(name: string, payloadJson: string) => void>;
  framesArrived: HostSignal<(channel: number, base64: string) => void>;
}

interface WebChannel {
  objects: Record<string, unknown>;
}

type WebChannelConstructor = new (transport: unknown, ready: (channel: WebChannel) => void) => WebChannel;

interface HostGlobals {
  qt?: { webChannelTransport?: unknown };
  QWebChannel?: WebChannelConstructor;
}

/** True when the page runs inside the host, which injects the web channel before any script. */
export function isInsideHost(scope: unknown = globalThis): boolean {
  const globals = scope as HostGlobals;
  return Boolean(globals.qt?.webChannelTransport) && typeof globals.QWebChannel === 'function';
}

/** Resolves with the host's bridge object, or null outside the host. */
export function connectHostObject(scope: unknown = globalThis): Promise<HostObject | null> {
  if (!isInsideHost(scope)) return Promise.resolve(null);
  const globals = scope as Required<HostGlobals>;
  return new Promise((resolve) => {
    new globals.QWebChannel(globals.qt.webChannelTransport, (channel) => {
      resolve((channel.objects.pelmar as HostObject | undefined) ?? null);
    });
  });
}
