// Bundles the page into one document, one script and one stylesheet.
// Usage: node build.mjs [--out DIR] [--service-base URL]
// (defaults: dist, and the local service at http://127.0.0.1:8787)
import { build } from 'esbuild';
import { copyFile, mkdir } from 'node:fs/promises';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const outIndex = process.argv.indexOf('--out');
const out = resolve(outIndex > 0 ? process.argv[outIndex + 1] : join(here, 'dist'));
const baseIndex = process.argv.indexOf('--service-base');
const serviceBase = baseIndex > 0 ? process.argv[baseIndex + 1] : 'http://127.0.0.1:8787';

await mkdir(out, { recursive: true });
await build({
  entryPoints: { app: join(here, 'main.tsx') },
  bundle: true,
  format: 'iife',
  target: ['chrome100'],
  minify: true,
  sourcemap: false,
  jsx: 'automatic',
  jsxImportSource: 'preact',
  // The service base URL is a setting of the build, the same one the host is built with.
  define: { __PELMAR_SERVICE_BASE__: JSON.stringify(serviceBase) },
  outdir: out,
  logLevel: 'warning',
});
await build({
  entryPoints: { app: join(here, 'style.css') },
  bundle: true,
  minify: true,
  outdir: out,
  logLevel: 'warning',
});
await copyFile(join(here, 'index.html'), join(out, 'index.html'));
