// The run command's look at port 8787: it uses the local service, starts one on a free port,
// and refuses any other program rather than attaching the companion to it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync } from 'node:fs';
import { createServer } from 'node:http';
import { createServer as createTcpServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { freePort } from './harness.mjs';
import { startService } from './service.mjs';

const script = join(resolve(dirname(fileURLToPath(import.meta.url)), '../..'), 'scripts/service-port.sh');
const look = (port) => execFileSync('bash', ['-c', `source '${script}'; service_on_port ${port}`], { encoding: 'utf8' }).trim();
const listening = (server) => new Promise((r) => server.listen(0, '127.0.0.1', () => r(server.address().port)));

test('what answers on the port: the local service, nothing, or another program', async () => {
  const service = await startService(mkdtempSync(join(tmpdir(), 'pelmar-run-')));
  const web = createServer((request, response) => response.end(request.url === '/local-service' ? '{"service":"something-else"}' : 'hello'));
  const raw = createTcpServer((socket) => socket.end('SSH-2.0-OpenSSH\r\n'));
  try {
    const cases = [
      ['the local service', Number(new URL(service.base).port), 'ours'],
      ['nothing', await freePort(), 'free'],
      ['another web server', await listening(web), 'other'],
      ['a program that is not HTTP', await listening(raw), 'other'],
    ];
    for (const [name, port, expected] of cases) assert.equal(look(port), expected, name);
  } finally {
    web.close();
    raw.close();
    await service.stop();
  }
});
