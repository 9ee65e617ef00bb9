// Shared launcher for page tests: Debian's Chromium driven by playwright-core.
import { chromium } from 'playwright-core';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

export const repoRoot = join(dirname(fileURLToPath(import.meta.url)), '..', '..', '..');

const chromiumArgs = [
  '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--disable-quic',
];

// Starts a headless Chromium with a fresh profile; returns { browser, close }.
export async function launchBrowser() {
  const profile = mkdtempSync(join(tmpdir(), 'velmora-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM_BIN || '/usr/bin/chromium',
    headless: true,
    args: chromiumArgs,
    viewport: { width: 480, height: 760 },
  });
  // Playwright's own 30 s limit for a click, a fill or a page load is one a busy machine can
  // exceed; every wait of the page tests has a minute or more.
  context.setDefaultTimeout(120000);
  return {
    context,
    async newPage() { return context.newPage(); },
    async close() {
      await context.close().catch(() => {});
      rmSync(profile, { recursive: true, force: true });
    },
  };
}
