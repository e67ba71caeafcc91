import { defineConfig } from 'vitest/config';

export default defineConfig({
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  test: {
    include: ['host/**/*.test.ts', 'engine/**/*.test.ts', 'pet/**/*.test.ts', 'pill/**/*.test.ts'],
    environment: 'node',
  },
});
