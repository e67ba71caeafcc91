// The page's single way to the host. Outside the host (a plain browser) there is no bridge:
// `connectHost` answers null and every caller skips its host operation.

import { DEADLINE_MARGIN_MS, requestTimeoutMs } from '../engine/request-timeouts';
import type { Transport } from '../engine/service-client';
import { HostBridge } from './bridge';
import { hostFetch, HostWindow, type HostRequest, type HostResponse } from './shell';
import { connectHostObject, isInsideHost } from './transport';

export { HostBridge, HostError, CHANNEL_KEY, type FramesChannel, type Unlisten } from './bridge';
export { appInfo, hostFetch, openUrl, launchAtLogin, pairingSecrets, popupMenu, type AppInfo, type HostRequest, type HostResponse, type WindowState } from './shell';
export { isInsideHost };

export interface Host {
  bridge: HostBridge;
  window: HostWindow;
  /** HTTP through the host, limited to the service's API. */
  fetch(request: HostRequest): Promise<HostResponse>;
}

export async function connectHost(scope: unknown = globalThis): Promise<Host | null> {
  const object = await connectHostObject(scope);
  if (!object) return null;
  const bridge = new HostBridge(object);
  return { bridge, window: new HostWindow(bridge), fetch: (request) => hostFetch(bridge, request) };
}

/** Told `true` when the screen is locked or blanked, `false` when it is back. */
export const SESSION_LOCK_EVENT = 'session:locked';
/** Told `true` when another window covers this one completely, `false` when it shows again. */
export const WINDOW_COVERED_EVENT = 'window:covered';

export type PageKind = 'pet' | 'pill';

/** Inside the host in the window labelled "pill" the page is the pill; otherwise the pet. */
export function pageKindFor(host: Host | null): PageKind {
  return host?.bridge.label === 'pill' ? 'pill' : 'pet';
}

/** The HTTP transport of the engine and the pairing loop inside the host, each request within
 *  its kind's time (request-timeouts.ts). */
export function hostTransport(host: Host): Transport {
  return async (request) => {
    const reply = await host.fetch({
      method: request.method,
      url: request.url,
      headers: request.headers,
      ...(request.body !== undefined ? { body: request.body } : {}),
      timeoutMs: request.timeoutMs ?? requestTimeoutMs(request.url),
      deadlineMarginMs: DEADLINE_MARGIN_MS,
    });
    return { status: reply.status, body: reply.body, headers: reply.headers };
  };
}
