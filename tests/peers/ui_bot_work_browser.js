'use strict';
// Headless Chromium through the management page's bot form, then the bot at work:
//   node ui_bot_work_browser.js <server origin> <admin name> <admin password> <screenshot dir>
// The administrator makes a bot on the page (the agent's models and tools as offered), tries the
// same name again, puts the bot in a space and mentions it; the test's model has it write its
// site's first page, which the page's site link then opens, and the usage page counts the task.
// Prints one JSON line of what the
// browser saw, page errors in "errors" (ui_browser.js).

const { runInChromium, shooter, until } = require('./ui_browser');

const [server, adminName, adminPassword, shots] = process.argv.slice(2);
const PHONE = { width: 390, height: 844 };

runInChromium(async (browser, result, watch) => {
  const shot = shooter(shots);
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const page = watch(await context.newPage());
  await page.goto(server + '/login?next=' + encodeURIComponent('/manage?tab=bots'));
  await page.fill('input[name=name]', adminName);
  await page.fill('input[name=password]', adminPassword);
  await Promise.all([page.waitForURL(server + '/manage?tab=bots'), page.click('button[type=submit]')]);

  // The one online agent is chosen, with its models and its tools, every tool ticked.
  await page.waitForSelector('#bot-tools input[name=tool]');
  const form = await page.evaluate(() => {
    const f = document.querySelector('#bot-form');
    return {
      agent: f.elements.agentId.value,
      models: [...f.elements.model.options].map((o) => o.value),
      tools: [...document.querySelectorAll('#bot-tools input[name=tool]')].map((box) => [box.value, box.checked]),
      memory: f.elements.memory.checked,
    };
  });
  result.form = form;
  await page.fill('#bot-form input[name=name]', '建站');
  await page.fill('#bot-form input[name=dir]', 'bots/site');
  await page.click('#bot-form button[type=submit]');
  await page.waitForSelector('#bots tr[data-bot="建站"]');
  result.made = await page.textContent('#bot-form-message');
  result.siteHref = await page.getAttribute('#bots tr[data-bot="建站"] a.site', 'href');
  await shot(page, 'manage-bot-made');

  // The same name again: the page says so in words.
  await page.fill('#bot-form input[name=name]', '建站');
  await page.fill('#bot-form input[name=dir]', 'bots/other');
  await page.click('#bot-form button[type=submit]');
  // The message is emptied while the form is sent: wait for the answer's own text.
  await page.waitForFunction(() => {
    const text = document.querySelector('#bot-form-message').textContent;
    return text !== '' && !text.includes('已建好');
  });
  result.duplicate = await page.textContent('#bot-form-message');

  // The bot as stored, in a space, mentioned; its model writes the site's page.
  const bots = await page.evaluate(async () => (await fetch('/api/admin/bots')).json());
  const bot = bots.bots.find((b) => b.name === '建站');
  result.stored = { tools: bot.tools, memory: bot.memory, model: bot.model, agentId: bot.agentId };
  const channelId = await page.evaluate(async (userId) => {
    const post = (url, body) => fetch(url, {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
    }).then((r) => r.json());
    const space = await post('/api/admin/spaces', { name: '建站组' });
    await post('/api/admin/space/members', { spaceId: space.id, add: [{ id: userId }] });
    const detail = await (await fetch('/api/admin/space/detail?id=' + encodeURIComponent(space.id))).json();
    return detail.channels[0].id;
  }, bot.userId);
  await until('the bot online', () => page.evaluate(async (userId) =>
    (await (await fetch('/api/admin/bots')).json()).bots.some((b) => b.userId === userId && b.online), bot.userId));
  await page.evaluate(async ([id, userId]) => {
    await fetch('/api/messages', {
      method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ channelId: id, text: '@建站 做个首页', mentions: [{ kind: 'bot', id: userId, name: '建站' }] }),
    });
  }, [channelId, bot.userId]);
  result.reply = await until('the bot reply', () => page.evaluate(async ([id, userId]) => {
    const got = await (await fetch('/api/messages?channelId=' + encodeURIComponent(id) + '&limit=50')).json();
    const reply = (got.messages || []).find((m) => m.senderId === userId || m.userId === userId);
    return reply ? reply.text : '';
  }, [channelId, bot.userId]));

  // The site link of the bot's row opens the page it wrote.
  await page.click('#bots-refresh');
  await page.waitForSelector('#bots tr[data-bot="建站"] a.site');
  const [site] = await Promise.all([context.waitForEvent('page'), page.click('#bots tr[data-bot="建站"] a.site')]);
  await site.waitForLoadState();
  result.siteUrl = site.url();
  result.siteText = await site.textContent('body');
  await shot(site, 'bot-site');

  // The usage page beside the report it shows.
  await page.goto(server + '/manage?tab=usage');
  await page.waitForSelector(`#usage-users tr[data-user="${adminName}"]`);
  await page.waitForSelector('#usage-bots tr[data-bot="建站"]');
  result.usage = await page.evaluate(async () => {
    const cells = (selector) => [...document.querySelectorAll(selector)].map((row) =>
      [...row.cells].map((cell) => cell.textContent));
    return {
      report: await (await fetch('/api/admin/billing')).json(),
      users: cells('#usage-users tbody tr'),
      bots: cells('#usage-bots tbody tr'),
      days: cells('#usage-days tbody tr'),
      bars: document.querySelectorAll('#usage-chart .column .bar').length,
      quota: document.querySelector('#usage-quota').textContent,
    };
  });
  await shot(page, 'manage-usage');
  await page.setViewportSize(PHONE);
  result.usagePhoneOverflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  await shot(page, 'phone-manage-usage');
  await page.setViewportSize({ width: 1280, height: 900 });

  // The bot tab on a phone.
  await page.setViewportSize(PHONE);
  await page.goto(server + '/manage?tab=bots');
  await page.waitForSelector('#bots tr[data-bot="建站"]');
  result.phoneOverflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  await shot(page, 'phone-manage-bots');
});
