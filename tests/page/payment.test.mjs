// payment.html: posts the order in __SHELL_PAYMENT__ as a form, or refuses an unusable address.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser } from './support/browser.mjs';
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { serveFrontend, origin, frontendDir } from './support/stand-in-shell.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

// Opens payment.html with `order` as its page global (none when undefined); every request to the
// provider's host pay.test is recorded and answered.
async function loadPayment(order) {
  const page = await browser.newPage();
  const posts = [];
  const posted = new Promise((resolve) => {
    page.route((url) => url.hostname === 'pay.test', async (route) => {
      const request = route.request();
      posts.push({ method: request.method(), url: request.url(), body: request.postData() || '' });
      await route.fulfill({ status: 200, contentType: 'text/html', body: '<title>provider</title>付款' });
      resolve();
    });
  });
  await serveFrontend(page);
  if (order !== undefined) {
    await page.addInitScript((value) => { window.__SHELL_PAYMENT__ = JSON.parse(value); }, JSON.stringify(order));
  }
  await page.goto(`${origin}/payment.html`);
  return { page, posts, posted };
}

const fields = { out_trade_no: 'T1', money: 0, name: '充值 & 更多', sign: null, pid: '1001' };

const postedCases = [
  { name: 'https', url: 'https://pay.test/submit.php' },
  { name: 'http in capitals', url: 'HTTP://pay.test/submit.php' },
  { name: 'https in mixed case', url: 'HtTpS://PAY.test/submit.php?x=1' },
];

for (const c of postedCases) {
  test(`an order for ${c.name} is posted with its fields in order`, async () => {
    const { page, posts, posted } = await loadPayment({ fields, url: c.url });
    let timer;
    const refused = new Promise((resolve, reject) => {
      timer = setTimeout(() => reject(new Error('the form was not posted within 60 s')), 60000);
    });
    await Promise.race([posted, refused]).finally(() => clearTimeout(timer));
    assert.equal(posts.length, 1);
    assert.equal(posts[0].method, 'POST');
    assert.equal(new URL(posts[0].url).pathname, '/submit.php');
    assert.equal(posts[0].body, 'out_trade_no=T1&money=0&name=%E5%85%85%E5%80%BC+%26+%E6%9B%B4%E5%A4%9A&sign=&pid=1001');
    await page.close();
  });
}

const refusedCases = [
  { name: 'another scheme', order: { fields, url: 'ftp://pay.test/submit.php' } },
  { name: 'a scheme-relative address', order: { fields, url: '//pay.test/submit.php' } },
  { name: 'a script address', order: { fields, url: 'javascript:location="https://pay.test/"' } },
  { name: 'a leading blank', order: { fields, url: ' https://pay.test/submit.php' } },
  { name: 'no address', order: { fields } },
  { name: 'no order at all', order: undefined },
];

for (const c of refusedCases) {
  test(`an order with ${c.name} is refused`, async () => {
    const { page, posts } = await loadPayment(c.order);
    assert.equal(await page.textContent('.card'), '付款页面地址无效。');
    assert.equal(await page.$$eval('form', (forms) => forms.length), 0);
    assert.deepEqual(posts, []);
    assert.equal(new URL(page.url()).hostname, 'velmora.test');
    await page.close();
  });
}

test('the page reads in Chinese with the waiting text before it posts', async () => {
  const page = await browser.newPage();
  const source = await readFile(join(frontendDir, 'payment.html'), 'utf8');
  const withoutScript = source.replace(/<script>[\s\S]*<\/script>/, '');
  assert.notEqual(withoutScript, source);
  await serveFrontend(page, { '/payment.html': withoutScript });
  await page.goto(`${origin}/payment.html`);
  assert.equal(await page.title(), 'Velmora 安全支付');
  assert.equal(await page.getAttribute('html', 'lang'), 'zh-CN');
  assert.equal(await page.textContent('.card'), '正在安全打开付款页面…');
  await page.close();
});
