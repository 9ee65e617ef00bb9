import { test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser } from './support/browser.mjs';

test('headless Chromium renders and evaluates a page', async () => {
  const browser = await launchBrowser();
  try {
    const page = await browser.newPage();
    await page.setContent('<title>x</title><p id="p">你好</p>');
    assert.equal(await page.textContent('#p'), '你好');
  } finally {
    await browser.close();
  }
});
