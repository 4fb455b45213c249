'use strict';
// What the browser scripts of the UI tests share: Debian's Chromium through playwright-core
// (nothing is downloaded), the collection of page errors, and the one JSON line of results.

const { chromium } = require('playwright-core');

// Runs `work(browser, result, watch)` and prints `result` as one JSON line; exits 1 on a throw.
// `watch(page)` adds the page's console errors other than refused requests, and its page errors
// (a policy refusal included), to result.errors and sets a 30 s guard on its waits.
function runInChromium(work) {
  const main = async () => {
    const args = process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [];
    const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args, timeout: 60000 });
    const result = { errors: [] };
    const watch = (page) => {
      // A refused API call logs "Failed to load resource": that is the page's expected path.
      page.on('console', (m) => {
        if (m.type() === 'error' && !m.text().startsWith('Failed to load resource')) result.errors.push(m.text());
      });
      page.on('pageerror', (e) => result.errors.push(String(e)));
      page.setDefaultTimeout(30000);
    };
    try {
      await work(browser, result, watch);
    } finally {
      await browser.close();
    }
    process.stdout.write(JSON.stringify(result) + '\n');
  };
  main().catch((error) => {
    process.stderr.write(String(error && error.stack || error) + '\n');
    process.exit(1);
  });
}

module.exports = { runInChromium };
