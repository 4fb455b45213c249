'use strict';
// Debian's headless chromium (nothing is downloaded) with one page signed in to qvcenter through
// its own origin, so that the browser holds the session cookie: {browser, context, page, login},
// login being the status of the sign-in. The caller closes the browser.

const { chromium } = require('playwright-core');

async function signedInBrowser(server, name, password) {
  // Chromium refuses to run as root with its sandbox.
  const args = process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [];
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args, timeout: 60000 });
  const context = await browser.newContext();
  const page = await context.newPage();
  page.setDefaultTimeout(30000);
  await page.goto(server + '/login');
  const login = await page.evaluate(async ([n, p]) => {
    const r = await fetch('/api/auth/login', {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ name: n, password: p }),
    });
    return r.status;
  }, [name, password]);
  return { browser, context, page, login };
}

module.exports = { signedInBrowser };
