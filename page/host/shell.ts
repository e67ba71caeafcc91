// The shell's built-in operations in typed form: the own window, HTTP through the host,
// opening URLs and launch at login. Which of them a window may use is the host's decision.

import { encodeBase64, HostError, type HostBridge } from './bridge';

export interface WindowState {
  label: string;
  title: string;
  visible: boolean;
  focused: boolean;
  x: number;
  y: number;
  width: number;
  height: number;
  scaleFactor: number;
  /** Whether the desktop shows the window's transparent parts (a compositor runs). */
  composited: boolean;
  /** Whether another window covers this one completely. */
  covered: boolean;
}

export class HostWindow {
  constructor(private readonly bridge: HostBridge) {}

  show(): Promise<void> {
    return this.bridge.operation('window.show');
  }
  hide(): Promise<void> {
    return this.bridge.operation('window.hide');
  }
  setAlwaysOnTop(alwaysOnTop: boolean): Promise<void> {
    return this.bridge.operation('window.setAlwaysOnTop', { alwaysOnTop });
  }
  /** Inner size in logical pixels. */
  setSize(width: number, height: number): Promise<void> {
    return this.bridge.operation('window.setSize', { width, height });
  }
  /** Position in physical pixels. */
  setPosition(x: number, y: number): Promise<void> {
    return this.bridge.operation('window.setPosition', { x, y });
  }
  startDragging(): Promise<void> {
    return this.bridge.operation('window.startDragging');
  }
  state(): Promise<WindowState> {
    return this.bridge.operation('window.state');
  }
}

export interface HostRequest {
  method?: string;
  url: string;
  headers?: Record<string, string> | [string, string][];
  body?: string | Uint8Array;
  signal?: AbortSignal;
  /** The host ends the request when nothing has moved for this long; the page gives up on the
   *  whole exchange `deadlineMarginMs` later. Without it the host's default (30 s) applies. */
  timeoutMs?: number;
  deadlineMarginMs?: number;
}

export interface HostResponse {
  status: number;
  statusText: string;
  url: string;
  headers: [string, string][];
  body: Uint8Array;
}

interface Head {
  rid: number;
  status: number;
  statusText: string;
  url: string;
  headers: [string, string][];
}

/** An HTTP request through the host; the body is read to the end, within the deadline. */
export async function hostFetch(bridge: HostBridge, request: HostRequest): Promise<HostResponse> {
  if (request.timeoutMs === undefined) return exchange(bridge, request, undefined);
  const deadline = request.timeoutMs + (request.deadlineMarginMs ?? 2_000);
  const expired = new AbortController();
  const timer = setTimeout(() => expired.abort(), deadline);
  const outer = request.signal;
  const passOn = () => expired.abort();
  outer?.addEventListener('abort', passOn, { once: true });
  try {
    return await Promise.race([
      exchange(bridge, { ...request, signal: expired.signal }, request.timeoutMs),
      new Promise<never>((_, reject) =>
        expired.signal.addEventListener('abort', () => reject(new HostError(outer?.aborted ? 'cancelled' : `no answer within ${deadline / 1000} s`)), { once: true }),
      ),
    ]);
  } finally {
    clearTimeout(timer);
    outer?.removeEventListener('abort', passOn);
  }
}

async function exchange(bridge: HostBridge, request: HostRequest, timeoutMs: number | undefined): Promise<HostResponse> {
  const headers = Array.isArray(request.headers) ? request.headers : Object.entries(request.headers ?? {});
  const body =
    request.body === undefined
      ? undefined
      : typeof request.body === 'string'
        ? { text: request.body }
        : { base64: encodeBase64(request.body) };
  const signal = request.signal;
  if (signal?.aborted) throw new HostError('cancelled');

  const head = await bridge.operation<Head>('http.fetch', {
    method: request.method ?? 'GET',
    url: request.url,
    headers,
    ...(body ? { body } : {}),
    ...(timeoutMs !== undefined ? { timeoutMs } : {}),
  });
  const cancel = () => void bridge.operation('http.cancel', { rid: head.rid }).catch(() => undefined);
  // A head that arrives after the deadline still has its request ended at the host.
  if (signal?.aborted) {
    cancel();
    throw new HostError('cancelled');
  }
  signal?.addEventListener('abort', cancel, { once: true });
  try {
    const chunks: Uint8Array[] = [];
    let total = 0;
    for (;;) {
      if (signal?.aborted) throw new HostError('cancelled');
      const chunk = await bridge.operation<{ data: string; done: boolean }>('http.readBody', { rid: head.rid });
      if (chunk.data) {
        const bytes = Uint8Array.from(atob(chunk.data), (c) => c.charCodeAt(0));
        chunks.push(bytes);
        total += bytes.length;
      }
      if (chunk.done) break;
    }
    const joined = new Uint8Array(total);
    let offset = 0;
    for (const chunk of chunks) {
      joined.set(chunk, offset);
      offset += chunk.length;
    }
    return { status: head.status, statusText: head.statusText, url: head.url, headers: head.headers, body: joined };
  } finally {
    signal?.removeEventListener('abort', cancel);
  }
}

/** Opens the program's menu (the tray's) at the pointer: the pet window's way to it. */
export function popupMenu(bridge: HostBridge): Promise<void> {
  return bridge.operation<void>('menu.popup');
}

/** What the host says of itself and the desktop it runs on. */
export interface AppInfo {
  name: string;
  version: string;
  identifier: string;
  label: string;
  /** False where the desktop has no notification area: the menu is then the pet window's own. */
  trayAvailable: boolean;
  /** A Wayland session, where the program runs through XWayland with what that limits. */
  xwayland?: boolean;
}

export function appInfo(bridge: HostBridge): Promise<AppInfo> {
  return bridge.operation<AppInfo>('app.info');
}

export function openUrl(bridge: HostBridge, url: string): Promise<void> {
  return bridge.operation('opener.openUrl', { url });
}

/** The desktop's pairing secrets in the system's credential store (pet window only). */
export function pairingSecrets(bridge: HostBridge) {
  return {
    read: () => bridge.operation<{ available: boolean; value?: string | null }>('secrets.read'),
    write: (value: string) => bridge.operation<void>('secrets.write', { value }),
    remove: () => bridge.operation<void>('secrets.remove'),
  };
}

export const launchAtLogin = {
  isEnabled: (bridge: HostBridge) => bridge.operation<boolean>('autostart.isEnabled'),
  enable: (bridge: HostBridge) => bridge.operation<void>('autostart.enable'),
  disable: (bridge: HostBridge) => bridge.operation<void>('autostart.disable'),
};
