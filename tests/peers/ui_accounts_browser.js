'use strict';
// Headless Chromium through qvcenter's sign-in and registration pages:
//   node ui_accounts_browser.js <server origin> <admin name> <admin password> <screenshot dir>
// Prints one JSON line of what the browser saw; the test checks it. Console and page errors are
// collected in "errors" (ui_browser.js).

const { runInChromium, shooter } = require('./ui_browser');

const [server, adminName, adminPassword, shots] = process.argv.slice(2);

runInChromium(async (browser, result, watch) => {
  const shot = shooter(shots);
  const messageAfterSubmit = async (page, selector) => {
    await page.waitForFunction((s) => document.querySelector(s).textContent !== '', selector);
    return page.textContent(selector);
  };
  // A wrong password shows the server's text and stays on the page.
  const admin = await browser.newContext();
  let page = await admin.newPage();
  watch(page);
  await page.goto(server + '/login?next=' + encodeURIComponent('/agent?tab=tasks'));
  await page.fill('input[name=name]', adminName);
  await page.fill('input[name=password]', 'wrong-password');
  await page.click('button[type=submit]');
  result.wrongPassword = await messageAfterSubmit(page, '#login-message');
  await shot(page, 'login-wrong-password');

  // The right one goes on to ?next=.
  await page.fill('input[name=password]', adminPassword);
  await Promise.all([page.waitForURL(server + '/agent?tab=tasks'), page.click('button[type=submit]')]);
  result.afterLogin = page.url();
  result.me = await page.evaluate(async () => (await fetch('/api/auth/me')).json());

  // An invite made by the administrator, redeemed in another browser.
  const invite = await page.evaluate(async () => {
    const r = await fetch('/api/admin/invites', {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}',
    });
    return r.json();
  });
  result.inviteUrl = invite.url;
  const guest = await browser.newContext();
  page = await guest.newPage();
  watch(page);
  await page.goto(invite.url);
  result.codeFilled = await page.inputValue('input[name=code]');
  await page.fill('input[name=name]', 'carol');
  await page.fill('input[name=password]', 'secret1');
  await page.fill('input[name=confirm]', 'secret2');
  await page.click('button[type=submit]');
  result.mismatch = await messageAfterSubmit(page, '#register-message');
  await page.fill('input[name=confirm]', 'secret1');
  await shot(page, 'register');
  await Promise.all([page.waitForURL((url) => url.pathname === '/' || url.pathname === '/chat'),
    page.click('button[type=submit]')]);
  result.registered = await page.evaluate(async () => (await fetch('/api/auth/me')).json());
  // The invite is used up: a second registration with it is refused with the server's text.
  const again = await browser.newContext();
  page = await again.newPage();
  watch(page);
  await page.goto(invite.url);
  await page.fill('input[name=name]', 'dave');
  await page.fill('input[name=password]', 'secret1');
  await page.fill('input[name=confirm]', 'secret1');
  await page.click('button[type=submit]');
  result.reusedInvite = await messageAfterSubmit(page, '#register-message');

  // A next= that leaves the site is not followed, in any of the forms the URL parser reads as
  // another host (it drops tabs and newlines and takes "\" for "/"): carol lands on "/".
  const away = await browser.newContext();
  page = await away.newPage();
  watch(page);
  result.foreignNext = [];
  for (const next of ['//example.invalid/', '/\t/example.invalid/', '/\n/example.invalid/', '/\\example.invalid/',
    '/\t\\example.invalid/']) {
    await page.goto(server + '/login?next=' + encodeURIComponent(next));
    await page.fill('input[name=name]', 'carol');
    await page.fill('input[name=password]', 'secret1');
    await Promise.all([page.waitForURL((url) => url.pathname === '/'), page.click('button[type=submit]')]);
    result.foreignNext.push({ next, landed: page.url() });
  }

  // Failures until the address is banned: the page shows the wait and holds the button.
  const banned = await browser.newContext();
  page = await banned.newPage();
  watch(page);
  await page.goto(server + '/login');
  await page.fill('input[name=name]', 'carol');
  await page.fill('input[name=password]', 'not-it');
  for (let i = 0; i < 8; ++i) {
    await page.click('button[type=submit]');
    await page.waitForFunction(() => document.querySelector('#login-message').textContent !== '');
    if (await page.evaluate(() => Boolean(document.querySelector('button[type=submit]').dataset.ban))) break;
    await page.evaluate(() => { document.querySelector('#login-message').textContent = ''; });
  }
  result.banMessage = await page.textContent('#login-message');
  result.banButton = await page.textContent('button[type=submit]');
  result.banButtonDisabled = await page.isDisabled('button[type=submit]');
  await shot(page, 'login-banned');
  // A reload keeps the wait.
  await page.reload();
  await page.waitForFunction(() => document.querySelector('button[type=submit]').dataset.ban === 'on');
  result.banAfterReload = await page.textContent('button[type=submit]');
});
