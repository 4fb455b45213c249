'use strict';
// Headless Chromium through qvcenter's console, management and mobile pages, with the in-process
// agent "agent-1" on the scripted model (two answers, each holding back its second half):
//   node ui_console_browser.js console|cancel|manage <server origin> <admin name> <admin password> <screenshot dir>
// "console": agents, a task, files, stop and start, and the mobile page; "cancel": a task of the
// page cancelled, and one from elsewhere; "manage": invites, users, bots, spaces with members and
// files, chat health.
// Prints one JSON line of what the browser saw; the test checks it. Script and policy errors of
// every page are collected in "errors".

const { launch, watcher, shooter, run } = require('./ui_browser');

const [part, server, adminName, adminPassword, shots] = process.argv.slice(2);
const phone = { width: 390, height: 844 };
const iphone = 'Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) '
  + 'Version/17.0 Mobile/15E148 Safari/604.1';
const finalStates = ['TASK_STATE_COMPLETED', 'TASK_STATE_FAILED', 'TASK_STATE_CANCELED', 'TASK_STATE_UNSPECIFIED'];

async function main() {
  const browser = await launch();
  const result = { errors: [], narrow: {}, stray: {} };
  const watch = watcher(result.errors);
  const shot = shooter(shots);
  const text = (page, selector) => page.textContent(selector);
  // How much wider the page is than its viewport: 0 or less when it fits.
  const overflow = (page) => page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  // Words of a script's value left as text on the page ("null", "undefined" ...).
  const stray = (page) => page.evaluate(() => document.body.innerText.match(/\b(null|undefined|NaN)\b|\[object \w+\]/g) || []);

  // Submits a task in an open console page and follows it: what the events showed while the task
  // still ran (its second half is held back by the model), then its end.
  const runTask = async (page, prompt) => {
    await page.click('.tabs button[data-tab=tasks]');
    await page.fill('#task-form textarea[name=text]', prompt);
    await page.click('#task-form button[type=submit]');
    // The state and the text come by different events: wait for both, not for one after the other.
    await page.waitForFunction(() => document.querySelector('#task-events').textContent.includes('第一段')
      && document.querySelector('#task-detail').dataset.state === 'TASK_STATE_WORKING');
    const live = await page.evaluate(() => ({
      events: document.querySelector('#task-events').textContent,
      state: document.querySelector('#task-detail').dataset.state,
      id: document.querySelector('#task-id').textContent,
    }));
    await page.waitForFunction((states) => states.includes(document.querySelector('#task-detail').dataset.state),
      finalStates);
    const id = live.id;
    await page.waitForFunction((taskId) => {
      const row = document.querySelector(`#task-list tr[data-task="${taskId}"]`);
      return row && row.dataset.state !== 'TASK_STATE_SUBMITTED' && row.dataset.state !== 'TASK_STATE_WORKING';
    }, id);
    return {
      live,
      state: await page.evaluate(() => document.querySelector('#task-detail').dataset.state),
      events: await text(page, '#task-events'),
      result: (await text(page, '#task-result')).trim(),
      row: await page.evaluate((taskId) => document.querySelector(`#task-list tr[data-task="${taskId}"]`).dataset.state, id),
    };
  };
  const managedState = (page) => page.evaluate(() => {
    const row = document.querySelector('#managed tr[data-agent="agent-1"]');
    return row ? row.dataset.state : '';
  });
  const onlineRow = (page) => page.evaluate(() => Boolean(document.querySelector('#online tr[data-agent="agent-1"]')));

  try {
    const admin = await browser.newContext({ viewport: { width: 1280, height: 900 } });
    const page = watch(await admin.newPage());
    await page.goto(server + '/login?next=' + encodeURIComponent('/agent'));
    await page.fill('input[name=name]', adminName);
    await page.fill('input[name=password]', adminPassword);
    await Promise.all([page.waitForURL(server + '/agent'), page.click('button[type=submit]')]);
    if (part === 'console') {
      // Agents: the managed one runs and is online.
      await page.waitForSelector('#managed tr[data-agent="agent-1"][data-state=running]');
      await page.waitForSelector('#online tr[data-agent="agent-1"]');
      result.header = await text(page, 'header.bar');
      result.stream = await text(page, '#stream-state');
      await page.click('#online tr[data-agent="agent-1"] button:text("详情")');
      await page.waitForFunction(() => document.querySelector('#agent-skills').textContent.includes('执行任务'));
      result.detail = await text(page, '#agent-detail');
      await shot(page, 'console-agents');

      // A task: submitted in the page, its events arrive while it runs, then its result.
      result.task = await runTask(page, '打个招呼');
      await shot(page, 'console-task');
      // Deleting it (after the page's question) takes it off the list and closes its panel.
      page.once('dialog', (dialog) => dialog.accept());
      await page.click('#task-delete');
      await page.waitForFunction((id) => !document.querySelector(`#task-list tr[data-task="${id}"]`)
        && document.querySelector('#task-detail').hidden, result.task.live.id);
      result.afterDelete = await page.evaluate(async (id) => (await fetch('/api/tasks/detail?id=' + id)).status,
        result.task.live.id);

      // The agent's files, read through the agent.
      await page.click('.tabs button[data-tab=agents]');
      await page.click('#online tr[data-agent="agent-1"] button:text("文件")');
      await page.waitForSelector('#fs-list li[data-name="note.txt"]');
      result.fsPath = await text(page, '#fs-path');
      result.fsUpAtRoot = await page.isDisabled('#fs-up');
      await page.click('#fs-list li[data-name="note.txt"] button.link');
      await page.waitForFunction(() => !document.querySelector('#fs-view').hidden
        && document.querySelector('#fs-view').textContent !== '读取中…');
      result.fsView = await text(page, '#fs-view');
      // A folder typed as the listing names it, relative to the workspace.
      await page.fill('#fs-form input[name=path]', 'docs');
      await page.click('#fs-form button[type=submit]');
      await page.waitForSelector('#fs-list li[data-name="inner.txt"]');
      result.fsTypedPath = await text(page, '#fs-path');
      await shot(page, 'console-files');

      // Stop and start the managed agent: its row and the online list follow.
      await page.click('.tabs button[data-tab=agents]');
      // Stopping asks first.
      page.once('dialog', (dialog) => {
        result.stopQuestion = dialog.message();
        dialog.accept();
      });
      await page.click('#managed tr[data-agent="agent-1"] button[data-action=stop]');
      await page.waitForSelector('#managed tr[data-agent="agent-1"][data-state=stopped]');
      await page.waitForFunction(() => !document.querySelector('#online tr[data-agent="agent-1"]'));
      result.stopped = { state: await managedState(page), online: await onlineRow(page),
        message: await text(page, '#managed-message'),
        startEnabled: await page.isEnabled('#managed tr[data-agent="agent-1"] button[data-action=start]') };
      await shot(page, 'console-agent-stopped');
      await page.click('#managed tr[data-agent="agent-1"] button[data-action=start]');
      await page.waitForSelector('#managed tr[data-agent="agent-1"][data-state=running]');
      await page.waitForSelector('#online tr[data-agent="agent-1"]');
      result.started = { state: await managedState(page), online: await onlineRow(page),
        message: await text(page, '#managed-message') };
      await page.click('#managed tr[data-agent="agent-1"] button:text("日志")');
      await page.waitForFunction(() => !['', '读取中…'].includes(document.querySelector('#agent-logs-text').textContent));
      result.logs = await text(page, '#agent-logs-text');

      // The mobile page on a phone's browser: the lists, and a task followed live.
      const mobileContext = await browser.newContext({
        viewport: phone, userAgent: iphone, isMobile: true, hasTouch: true, storageState: await admin.storageState(),
      });
      const mobile = watch(await mobileContext.newPage());
      await mobile.goto(server + '/agent');
      await mobile.waitForSelector('#managed tr[data-agent="agent-1"][data-state=running]');
      await mobile.waitForSelector('#online tr[data-agent="agent-1"]');
      result.mobileLayout = await mobile.evaluate(() => document.body.dataset.layout);
      result.mobileLabels = await mobile.$$eval('#managed tr[data-agent="agent-1"] td',
        (cells) => cells.map((td) => td.dataset.label || ''));
      result.mobileOverflow = await overflow(mobile);
      result.stray.mobile = await stray(mobile);
      await shot(mobile, 'mobile-agents');
      result.mobileTask = await runTask(mobile, '手机上的任务');
      result.mobileTaskOverflow = await overflow(mobile);
      result.stray['mobile-task'] = await stray(mobile);
      await shot(mobile, 'mobile-task');
    } else if (part === 'results') {
      // A task of two model rounds around a tool call: its events and result read as text.
      await page.waitForSelector('#online tr[data-agent="agent-1"]');
      await page.click('.tabs button[data-tab=tasks]');
      await page.fill('#task-form textarea[name=text]', '用个工具');
      await page.click('#task-form button[type=submit]');
      await page.waitForFunction((states) => states.includes(document.querySelector('#task-detail').dataset.state),
        finalStates);
      await page.waitForFunction(() => document.querySelector('#task-result strong'));
      result.results = await page.evaluate(() => {
        const events = [...document.querySelectorAll('#task-events li')];
        const facts = {};
        const dts = [...document.querySelectorAll('#task-facts dt')];
        for (const dt of dts) facts[dt.textContent] = dt.nextElementSibling.textContent;
        return {
          paragraphs: [...document.querySelectorAll('#task-result p')].map((p) => p.textContent),
          strong: [...document.querySelectorAll('#task-result strong')].map((s) => s.textContent),
          images: document.querySelectorAll('#task-result img, #task-events img').length,
          events: events.map((li) => [li.dataset.type, li.querySelector('.kind').textContent, li.querySelector('.text').textContent]),
          replyStrong: [...document.querySelectorAll('#task-events li[data-type=reply] strong')].map((s) => s.textContent),
          facts,
        };
      });
      result.results.pwned = await page.evaluate(() => window.__pwned || null);
      await shot(page, 'console-task-results');
    } else if (part === 'cancel') {
      // A task submitted on the page is held open by it: 取消 stops it and its record stays.
      await page.waitForSelector('#online tr[data-agent="agent-1"]');
      await page.click('.tabs button[data-tab=tasks]');
      await page.fill('#task-form textarea[name=text]', '一直做下去');
      await page.click('#task-form button[type=submit]');
      await page.waitForFunction(() => document.querySelector('#task-events').textContent.includes('第一段')
        && document.querySelector('#task-detail').dataset.state === 'TASK_STATE_WORKING');
      const id = await text(page, '#task-id');
      result.cancel = { offered: await page.isVisible('#task-cancel'), note: await page.isVisible('#task-cancel-note') };
      await shot(page, 'console-task-cancel');
      await page.click('#task-cancel');
      await page.waitForFunction((states) => states.includes(document.querySelector('#task-detail').dataset.state),
        finalStates);
      result.cancel.state = await page.evaluate(() => document.querySelector('#task-detail').dataset.state);
      result.cancel.message = await text(page, '#task-message');
      result.cancel.offeredAfter = await page.isVisible('#task-cancel');
      result.cancel.record = await page.evaluate(async (taskId) => {
        const r = await fetch('/api/tasks/detail?id=' + taskId);
        return { status: r.status, state: r.ok ? (await r.json()).status.state : '' };
      }, id);
      result.cancel.row = await page.evaluate((taskId) => {
        const row = document.querySelector(`#task-list tr[data-task="${taskId}"]`);
        return row ? row.dataset.state : '';
      }, id);
      await shot(page, 'console-task-canceled');

      // A task this page did not submit: no 取消, and the reason.
      const other = await page.evaluate(async () => (await fetch('/api/tasks', {
        method: 'POST', headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ message: { parts: [{ text: '别处提交的' }] }, returnImmediately: true }),
      })).json());
      await page.click('#tasks-refresh');
      await page.click(`#task-list tr[data-task="${other.id}"] button.link`);
      await page.waitForFunction(() => document.querySelector('#task-detail').dataset.state === 'TASK_STATE_WORKING');
      result.foreign = { offered: await page.isVisible('#task-cancel'), note: await text(page, '#task-cancel-note'),
        noteShown: await page.isVisible('#task-cancel-note') };
      page.once('dialog', (dialog) => dialog.accept());
      await page.click('#task-delete');
      await page.waitForFunction(() => document.querySelector('#task-detail').hidden);
    } else {
      // Management: an invite, redeemed in a second browser.
      await page.goto(server + '/manage?tab=invites');
      await page.click('#invite-form button[type=submit]');
      await page.waitForFunction(() => document.querySelector('#invite-link').value !== '');
      result.inviteUrl = await page.inputValue('#invite-link');
      await page.waitForSelector('#invites tbody tr[data-state=active]');
      await shot(page, 'manage-invites');
      const guestContext = await browser.newContext();
      const guest = watch(await guestContext.newPage());
      await guest.goto(result.inviteUrl);
      await guest.fill('input[name=name]', 'erin');
      await guest.fill('input[name=password]', 'secret1');
      await guest.fill('input[name=confirm]', 'secret1');
      await Promise.all([guest.waitForURL((url) => url.pathname === '/' || url.pathname === '/chat'),
        guest.click('button[type=submit]')]);
      await page.click('#invites-refresh');
      await page.waitForSelector('#invites tbody tr[data-state=used]');
      result.inviteUsed = await text(page, '#invites tbody tr[data-state=used]');

      await page.click('.tabs button[data-tab=users]');
      await page.waitForSelector('#users tr[data-user=erin]');
      result.userRow = await text(page, '#users tr[data-user=erin]');
      result.adminRow = await text(page, `#users tr[data-user="${adminName}"]`);
      // A password reset shows the new password once; it signs erin out and lets her in again.
      await page.click('#users tr[data-user=erin] button:text("重置密码")');
      await page.waitForFunction(() => document.querySelector('#users-message').textContent.includes('新密码'));
      result.resetMessage = await text(page, '#users-message');
      const password = (/新密码: (\S+)/.exec(result.resetMessage) || [])[1] || '';
      // Asked through the guest's cookies, not its page: the chat page leaves for the sign-in page
      // as soon as its session ends.
      result.oldSession = (await guestContext.request.get(server + '/api/auth/me')).status();
      result.newLogin = (await guestContext.request.post(server + '/api/auth/login',
        { data: { name: 'erin', password } })).status();
      await shot(page, 'manage-users');

      // A bot on the agent, then a space with the new member and the bot.
      await page.click('.tabs button[data-tab=bots]');
      await page.waitForSelector('#bot-form select[name=agentId] option[value="agent-1"]', { state: 'attached' });
      await page.fill('#bot-form input[name=name]', '小助手');
      await page.selectOption('#bot-form select[name=agentId]', 'agent-1');
      await page.fill('#bot-form input[name=dir]', 'bots/helper');
      await page.selectOption('#bot-form select[name=model]', 'm');
      await page.click('#bot-form button[type=submit]');
      await page.waitForSelector('#bots tr[data-bot="小助手"]');
      result.botRow = await text(page, '#bots tr[data-bot="小助手"]');
      await shot(page, 'manage-bots');

      await page.click('.tabs button[data-tab=spaces]');
      await page.fill('#space-form input[name=name]', '研发组');
      await page.click('#space-form button[type=submit]');
      await page.waitForFunction(() => !document.querySelector('#space-detail').hidden
        && document.querySelector('#space-name').textContent === '研发组');
      await page.waitForSelector('#member-form select option:text("erin (成员)")', { state: 'attached' });
      for (const label of ['erin (成员)', '小助手 (Bot)']) {
        await page.selectOption('#member-form select', { label });
        await page.click('#member-form button[type=submit]');
        const name = label.split(' ')[0];
        await page.waitForSelector(`#space-members tr[data-member="${name}"]`);
      }
      result.members = await page.$$eval('#space-members tbody tr', (rows) => rows.map((r) => [r.dataset.member, r.dataset.kind]));
      result.spaceRow = await text(page, '#spaces tr[data-space="研发组"]');
      // Names are shown as typed, never as markup.
      await page.fill('#space-form input[name=name]', '<img src=x>组');
      await page.click('#space-form button[type=submit]');
      await page.waitForSelector('#spaces tr[data-space="<img src=x>组"]');
      // The list may show the new row before the detail pane turns to it.
      await page.waitForFunction(() => document.querySelector('#space-name').textContent !== '研发组');
      result.markupName = { row: await text(page, '#spaces tr[data-space="<img src=x>组"] td'),
        title: await text(page, '#space-name'), images: await page.$$eval('main img', (found) => found.length) };
      await page.click('#spaces tr[data-space="研发组"] button.link');
      await page.waitForFunction(() => document.querySelector('#space-name').textContent === '研发组');

      // The member's chat page shows the space, its channel and both new members. Her page left
      // for the sign-in page when the reset ended her session; she signed in again above.
      await guest.goto(server + '/');
      await guest.waitForSelector('body[data-ready=yes]');
      result.memberPage = await guest.evaluate(() => ({
        spaces: [...document.querySelectorAll('#spaces section h2')].map((h) => h.textContent),
        channels: [...document.querySelectorAll('#spaces .channel')].map((c) => c.textContent),
        members: [...document.querySelectorAll('#members li.member')]
          .map((m) => [m.classList.contains('bot') ? 'bot' : 'user', m.querySelector('.who').textContent]),
      }));
      result.stray['member-chat'] = await stray(guest);
      await shot(guest, 'member-chat');

      // A page of the channel's files in a frame takes the height that the page reports.
      const uploaded = await page.evaluate(async () => {
        const channels = await (await fetch('/api/channels')).json();
        const space = channels.spaces.find((s) => s.name === '研发组');
        const html = '<!doctype html><html><head><title>卡片</title></head><body><div style="height:640px">卡片</div></body></html>';
        const data = btoa(String.fromCharCode(...new TextEncoder().encode(html)));
        const r = await fetch('/api/space/files/upload', {
          method: 'POST', headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ channelId: space.channels[0].id, dir: 'default', name: 'card.html', data }),
        });
        return { status: r.status, body: await r.text() };
      });
      result.upload = uploaded;
      await page.click('#space-channels li[data-channel="总群"] button');
      await page.click('#space-files-list li[data-name="default"] button');
      await page.click('#space-files-list li[data-name="card.html"] button:text("预览")');
      await page.waitForFunction(() => parseInt(document.querySelector('#space-preview').style.height, 10) >= 600);
      result.previewHeight = await page.evaluate(() => document.querySelector('#space-preview').getBoundingClientRect().height);
      await shot(page, 'manage-spaces');

      await page.click('.tabs button[data-tab=health]');
      // The table shows a loading row until the answer is in.
      await page.waitForFunction(() => document.querySelector('#health-message').textContent !== ''
        || (document.querySelector('#health tbody tr') && document.querySelector('#health tbody').textContent !== '读取中…'));
      result.health = { message: await text(page, '#health-message'), table: await text(page, '#health tbody') };
      await shot(page, 'manage-health');
    }

    // The part's pages at a phone's width, without a phone's browser.
    const narrow = await browser.newContext({ viewport: phone, storageState: await admin.storageState() });
    const small = watch(await narrow.newPage());
    const addresses = part === 'manage' ? [['manage', '/manage?tab=users'], ['manage-spaces', '/manage?tab=spaces']]
      : [['console', '/agent?tab=agents'], ['console-tasks', '/agent?tab=tasks']];
    for (const [name, address] of addresses) {
      await small.goto(server + address);
      await small.waitForSelector('header.bar');
      // Every table shown has had its first answer.
      await small.waitForFunction(() => document.querySelector('main tbody tr') && ![...document.querySelectorAll('main tbody td')]
        .some((td) => td.offsetParent && td.textContent === '读取中…'));
      result.narrow[name] = await overflow(small);
      result.stray[name] = await stray(small);
      await shot(small, 'phone-' + name);
    }

  } finally {
    await browser.close();
  }
  return result;
}

run(main);
