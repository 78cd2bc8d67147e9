import { defineConfig } from 'vitest/config';

// The end-to-end tests: the built page (PAGE_DIST) in Debian's chromium with a fake native bridge.
export default defineConfig({
  test: {
    environment: 'node',
    include: ['tests/e2e/**/*.e2e.js'],
    testTimeout: 60000,
    hookTimeout: 60000,
    fileParallelism: false,
  },
});
