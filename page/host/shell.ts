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

/** An HTTP request through the host; the body is read to the end. */
export async function hostFetch(bridge: HostBridge, request: HostRequest): Promise<HostResponse> {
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
  });
  const cancel = () => void bridge.operation('http.cancel', { rid: head.rid }).catch(() => undefined);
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

/** What the host says of itself and the desktop it runs on. */
export interface AppInfo {
  name: string;
  version: string;
  identifier: string;
  label: string;
  /** False where the desktop has no notification area: the menu is then the pet window's own. */
  trayAvailable: boolean;
}

export function appInfo(bridge: HostBridge): Promise<AppInfo> {
  return bridge.operation<AppInfo>('app.info');
}

export function openUrl(bridge: HostBridge, url: string): Promise<void> {
  return bridge.operation('opener.openUrl', { url });
}

export const launchAtLogin = {
  isEnabled: (bridge: HostBridge) => bridge.operation<boolean>('autostart.isEnabled'),
  enable: (bridge: HostBridge) => bridge.operation<void>('autostart.enable'),
  disable: (bridge: HostBridge) => bridge.operation<void>('autostart.disable'),
};
