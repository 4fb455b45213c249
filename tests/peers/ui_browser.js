'use strict';
// What the browser scripts of the web UI share: Debian's Chromium through playwright-core (nothing
// is downloaded), pages whose script and policy errors are collected, full-page screenshots, and
// the one JSON line of what the browser saw.

const path = require('path');
const { chromium } = require('playwright-core');

function launch() {
  const args = process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [];
  return chromium.launch({ executablePath: '/usr/bin/chromium', args, timeout: 60000 });
}

// A function that makes a page report its console errors and page errors (a policy refusal
// included) into `errors`. A refused API call logs "Failed to load resource": that is the page's
// expected path, not an error.
function watcher(errors) {
  return (page) => {
    page.on('console', (m) => {
      if (m.type() === 'error' && !m.text().startsWith('Failed to load resource')) errors.push(m.text());
    });
    page.on('pageerror', (e) => errors.push(String(e)));
    page.setDefaultTimeout(30000);
    return page;
  };
}

function shooter(dir) {
  return (page, name) => page.screenshot({ path: path.join(dir, name + '.png'), fullPage: true, animations: 'disabled' });
}

// Runs `main` (which resolves to the result object) and prints the result as one JSON line; a
// failure prints its stack and exits with 1.
function run(main) {
  main().then((result) => {
    process.stdout.write(JSON.stringify(result) + '\n');
  }).catch((error) => {
    process.stderr.write(String(error && error.stack || error) + '\n');
    process.exit(1);
  });
}

// run() around `work(browser, result, watch)`, with the browser launched and closed and the
// watched pages' errors in result.errors.
function runInChromium(work) {
  run(async () => {
    const browser = await launch();
    const result = { errors: [] };
    try {
      await work(browser, result, watcher(result.errors));
    } finally {
      await browser.close();
    }
    return result;
  });
}

// A browser with one page signed in to qvcenter through its own origin, so that the browser holds
// the session cookie: {browser, context, page, login}, login being the status of the sign-in. The
// caller closes the browser.
async function signedInBrowser(server, name, password) {
  const browser = await launch();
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

// Polls `test` (an async function) until it gives a truthy value, which it resolves to; a 60 s guard.
async function until(what, test) {
  for (let i = 0; i < 600; ++i) {
    const value = await test();
    if (value) return value;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  throw new Error('waited in vain for ' + what);
}

module.exports = { launch, watcher, shooter, run, runInChromium, signedInBrowser, until };
