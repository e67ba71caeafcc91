// The local service started for a test: its own port and data folder, a small HTTP caller,
// and a desktop paired the way a user pairs one.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { freePort, waitFor } from './harness.mjs';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const SERVICE = process.env.PELMAR_SERVICE_BINARY ?? join(root, 'build/dev/service/pelmar-service');

export async function startService(data, ...args) {
  return startServiceAt(await freePort(), data, ...args);
}

/** The service on a given port, such as 8787, where the development build of the companion looks for it. */
export async function startServiceAt(port, data, ...args) {
  const child = spawn(SERVICE, ['--port', String(port), '--data', data, ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (d) => (output += d));
  child.stderr.on('data', (d) => (output += d));
  await waitFor('the service', () => output.includes('listening'));
  const base = `http://127.0.0.1:${port}`;
  const call = async (method, path, { token, json, body, headers = {}, redirect = 'follow' } = {}) => {
    const response = await fetch(base + path, {
      method,
      redirect,
      headers: { ...(token ? { authorization: `Bearer ${token}` } : {}), ...(json ? { 'content-type': 'application/json' } : {}), ...headers },
      ...(json ? { body: JSON.stringify(json) } : body !== undefined ? { body } : {}),
    });
    const bytes = Buffer.from(await response.arrayBuffer());
    const text = bytes.toString('utf8');
    let parsed = null;
    try {
      parsed = JSON.parse(text);
    } catch {}
    return { status: response.status, json: parsed, text, location: response.headers.get('location'), type: response.headers.get('content-type'), bytes };
  };
  /** Posts a form as the service's pages do; the reply's redirect is not followed. */
  const form = (path, fields, headers = {}) =>
    call('POST', path, { body: new URLSearchParams(fields).toString(), headers: { 'content-type': 'application/x-www-form-urlencoded', ...headers }, redirect: 'manual' });
  const ended = (signal) => new Promise((r) => (child.exitCode !== null || child.signalCode !== null ? r() : (child.once('exit', r), child.kill(signal))));
  return { base, pid: child.pid, call, form, output: () => output, stop: () => ended('SIGTERM'), kill: () => ended('SIGKILL') };
}

/** Starts a pairing and confirms its code as the form on /pets does; answers /pair/start's reply. */
export async function paired(service) {
  const start = await service.call('POST', '/api/desktop/pair/start', { json: { name: 'Pelmar Desktop' } });
  assert.equal((await service.call('POST', '/pets/pair', { body: `code=${start.json.pairCode.toLowerCase()}` })).status, 200);
  return start.json;
}

/** Pairs the companion whose pet page is `main` as a user does: the code the pet window shows,
 *  typed into the service's pet page; resolves once the window says it is paired. */
export async function pairThroughPetWindow(service, main) {
  let code = null;
  await waitFor('the pairing code', async () => (code = /code ([A-Z2-9]{6})/.exec((await main.evaluate(`document.querySelector('.pet-description')?.textContent ?? ''`)) ?? '')?.[1]));
  assert.equal((await service.form('/pets/pair', { code })).status, 303);
  await waitFor('the pairing', async () => (await main.evaluate(`document.querySelector('.pet-heading')?.textContent`)) === 'No pet linked yet');
}
