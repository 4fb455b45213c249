'use strict';
// Headless Chromium through an administrator's first sign-in and a member's own password:
//   node ui_first_steps_browser.js <server origin> <admin name> <admin password> <screenshot dir>
// The administrator signs in on a server without spaces: the chat page shows the way to the
// management page and the console, and every page's header links all three. A member registered
// with an invite changes her password on the chat page and signs in with the new one. Prints one
// JSON line of what the browser saw, page errors in "errors" (ui_browser.js).

const { runInChromium, shooter } = require('./ui_browser');

const [server, adminName, adminPassword, shots] = process.argv.slice(2);
const PHONE = { width: 390, height: 844 };

runInChromium(async (browser, result, watch) => {
  const shot = shooter(shots);
  const overflow = (page) => page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  const visibleLinks = (page, selector) => page.$$eval(selector, (links) => links
    .filter((a) => a.offsetParent !== null).map((a) => [a.textContent.trim(), a.getAttribute('href')]));
  const signIn = async (page, name, password) => {
    await page.goto(server + '/login');
    await page.fill('input[name=name]', name);
    await page.fill('input[name=password]', password);
    await Promise.all([page.waitForURL(server + '/'), page.click('button[type=submit]')]);
  };

  // The administrator's first page: the empty chat page.
  const admin = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = watch(await admin.newPage());
  await signIn(page, adminName, adminPassword);
  await page.waitForSelector('body[data-ready=yes]');
  result.chatHeader = await visibleLinks(page, '.topbar .account a');
  result.firstSteps = await visibleLinks(page, '#no-spaces-admin a');
  result.memberText = await page.isVisible('#no-spaces');
  result.favicon = await page.evaluate(async () => {
    const reply = await fetch(document.querySelector('link[rel=icon]').href);
    return [reply.status, reply.headers.get('content-type')];
  });
  await shot(page, 'first-chat-desktop');
  await page.setViewportSize(PHONE);
  result.phone = { chat: await overflow(page), steps: await page.isVisible('#no-spaces-admin a[href="/manage?tab=spaces"]') };
  await shot(page, 'first-chat-phone');
  await page.setViewportSize({ width: 1280, height: 800 });

  // From there to the console, then to the management page, each header with the three links.
  await Promise.all([page.waitForURL(server + '/agent'), page.click('.topbar a[href="/agent"]')]);
  await page.waitForSelector('header.bar');
  result.consoleHeader = await visibleLinks(page, 'header.bar nav a');
  const roles = () => page.evaluate(() => [document.querySelector('#tabs').getAttribute('role'),
    ...[...document.querySelectorAll('#tabs button')].map((b) => b.getAttribute('role'))]);
  result.consoleTabs = await roles();
  await Promise.all([page.waitForURL(server + '/manage'), page.click('header.bar a[href="/manage"]')]);
  await page.waitForSelector('header.bar');
  result.manageHeader = await visibleLinks(page, 'header.bar nav a');
  result.manageTabs = await roles();
  await page.click('#password-open');
  await page.waitForSelector('#password-dialog[open]');
  await page.setViewportSize(PHONE);
  result.phone.passwordDialog = await overflow(page);
  await shot(page, 'password-dialog-phone');
  await page.keyboard.press('Escape');

  // A member's own password, changed on the chat page.
  const invite = await page.evaluate(async () => (await fetch('/api/admin/invites', {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}',
  })).json());
  const member = await browser.newContext({ viewport: PHONE });
  const chat = watch(await member.newPage());
  await chat.goto(invite.url);
  await chat.fill('input[name=name]', 'nina');
  await chat.fill('input[name=password]', 'first-pass');
  await chat.fill('input[name=confirm]', 'first-pass');
  await Promise.all([chat.waitForURL((url) => url.pathname === '/' || url.pathname === '/chat'),
    chat.click('button[type=submit]')]);
  await chat.waitForSelector('body[data-ready=yes]');
  result.memberHeader = await visibleLinks(chat, '.topbar .account a');
  const change = async (old, fresh, confirm) => {
    await chat.fill('#password-form input[name=oldPassword]', old);
    await chat.fill('#password-form input[name=newPassword]', fresh);
    await chat.fill('#password-form input[name=confirm]', confirm);
    await chat.evaluate(() => { document.querySelector('#password-message').textContent = ''; });
    await chat.click('#password-form button[type=submit]');
    await chat.waitForFunction(() => document.querySelector('#password-message').textContent !== '');
    return chat.textContent('#password-message');
  };
  await chat.click('#password-open');
  result.mismatch = await change('first-pass', 'second-pass', 'other-pass');
  result.wrongOld = await change('not-it', 'second-pass', 'second-pass');
  result.changed = await change('first-pass', 'second-pass', 'second-pass');
  result.changedPhone = await overflow(chat);
  await shot(chat, 'password-changed-phone');
  result.stillSignedIn = (await member.request.get(server + '/api/auth/me')).status();

  const fresh = watch(await (await browser.newContext()).newPage());
  await fresh.goto(server + '/login');
  await fresh.fill('input[name=name]', 'nina');
  await fresh.fill('input[name=password]', 'first-pass');
  await fresh.click('button[type=submit]');
  await fresh.waitForFunction(() => document.querySelector('#login-message').textContent !== '');
  result.oldRefused = await fresh.textContent('#login-message');
  await fresh.fill('input[name=password]', 'second-pass');
  await Promise.all([fresh.waitForURL(server + '/'), fresh.click('button[type=submit]')]);
  result.newLanded = fresh.url();
});
