// Registration in the real program under WebDriver: the page's form asks for a code, the
// account is created and signed in, and the login form is filled with it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { BINARY, clearKeychain, waitFor } from './support/app.mjs';
import { Driver } from './support/webdriver.mjs';
import { startRelay } from './support/relay.mjs';

test('a registration from the page signs the new account in and fills the login form', async (t) => {
  clearKeychain();
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-e2e-register-'));
  const relay = await startRelay({ username: 'alice', password: 'correct horse', payUrl: '' });
  let driver = null;
  let session = null;
  // The program ends with the session; the relay and the folder go after it.
  t.after(async () => {
    if (session) await session.delete().catch(() => {});
    if (driver) await driver.stop();
    await relay.stop();
    fs.rmSync(home, { recursive: true, force: true });
    clearKeychain();
  });
  const env = {
    ...process.env,
    HOME: home,
    VELMORA_DEFAULT_BASE_URL: relay.base,
    VELMORA_RELEASE_API_URL: 'http://127.0.0.1:9/releases/latest',
  };
  delete env.XDG_CONFIG_HOME;
  driver = await Driver.start(env);
  session = await driver.newSession(BINARY);

  const value = (id) => session.execute(`return document.getElementById(${JSON.stringify(id)}).value`);
  const setValue = (id, text) =>
    session.execute(
      `const e = document.getElementById(arguments[0]); e.value = arguments[1]; e.dispatchEvent(new Event('input', { bubbles: true }));`,
      [id, text]);

  const email = 'newuser+tag@example.com';
  const password = '八个中文字符正好'; // 8 characters, 24 bytes
  // The start-up status follows the settings message that gives the page its base address.
  await waitFor('the start-up messages', async () =>
    (await session.execute("return document.getElementById('codex-pill').textContent")) === 'Linux Shell 启动器就绪');
  await session.click('[data-action="open-register"]');
  await setValue('reg-username', '新用户');
  await setValue('reg-password', password);
  await setValue('reg-password2', password);
  await setValue('reg-email', email);
  await session.click('#send-code-btn');
  const sent = await waitFor('the code request', () => relay.requestsTo('/api/verification')[0]);
  assert.equal(sent.target, '/api/verification?email=newuser%2Btag%40example.com');
  await setValue('reg-code', relay.codes.get(email));
  await session.click('#register-submit-btn');

  await waitFor('the login form to be filled', async () => (await value('username')) === '新用户');
  assert.equal(await value('password'), password);
  const [registered] = relay.requestsTo('/api/user/register');
  assert.equal(
    registered.raw,
    JSON.stringify({ email, password, username: '新用户', verification_code: relay.codes.get(email) }));
  const logins = relay.requestsTo('/api/user/login');
  assert.deepEqual(logins.map((r) => r.body), [{ password, username: '新用户' }]);
  const settings = JSON.parse(fs.readFileSync(path.join(home, '.config', 'top.halvorin.velmora', 'settings.json'), 'utf8'));
  assert.deepEqual(settings, { baseUrl: relay.base, username: '新用户', debugPort: 9230 });
});
