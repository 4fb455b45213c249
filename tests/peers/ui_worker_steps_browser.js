'use strict';
// Headless Chromium on qvcenter's console while a worker set up by the README's steps connects:
//   node ui_worker_steps_browser.js <server origin> <admin name> <admin password> <screenshot dir> <agent id>
// The administrator signs in and opens the console's agents; the worker's row shows among the
// online agents, under the name its configuration's "agentName" gave it, with its model. Prints
// one JSON line of what the browser saw, page errors in "errors" (ui_browser.js).

const { runInChromium, shooter } = require('./ui_browser');

const [server, adminName, adminPassword, shots, agentId] = process.argv.slice(2);

runInChromium(async (browser, result, watch) => {
  const shot = shooter(shots);
  const admin = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = watch(await admin.newPage());
  await page.goto(server + '/login');
  await page.fill('input[name=name]', adminName);
  await page.fill('input[name=password]', adminPassword);
  await Promise.all([page.waitForURL(server + '/'), page.click('button[type=submit]')]);
  await page.goto(server + '/agent');
  const row = page.locator(`#online tr[data-agent="${agentId}"]`);
  await row.waitFor();
  result.cells = await row.locator('td').allTextContents();
  await shot(page, 'worker-steps-online');
});
