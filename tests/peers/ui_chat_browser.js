'use strict';
// Headless Chromium through qvcenter's chat page, as a member of a space with one bot:
//   node ui_chat_browser.js <server origin> <admin name> <admin password> <screenshot dir> <llm peer origin> <agent id> <part>
// <part> is "chat" (paging, images, a mention, the typing indicator, the Markdown reply, a reply
// with HTML in it, the files of the space), "keys" (the page's actions with the keyboard alone),
// "stop" (stopping a bot at work), "reconnect" (a bot that ends its work while the page's event
// stream is away, released at the hold "away-reply"), "steer" (steering a bot while its typing
// events arrive), "typed" (mentions typed in full), "removed" (the member removed from the space
// while her page is open) or "rounds" (a tool-using reply and a cut and retried one). The administrator
// sets the space up through the API; the test scripts the model's replies. The reply to the first
// mention waits at the hold "first-reply", which this script releases once the page shows the bot
// at work. Prints one JSON line of what the browser saw, page errors in "errors" (ui_browser.js).

const path = require('path');
const { runInChromium, until } = require('./ui_browser');

const [server, adminName, adminPassword, shots, llm, agentId, part] = process.argv.slice(2);
const DESKTOP = { width: 1280, height: 800 };
const PHONE = { width: 390, height: 844 };

async function call(context, method, url, data) {
  const reply = await context.request.fetch(server + url, { method, data });
  const text = await reply.text();
  if (!reply.ok()) throw new Error(`${method} ${url}: ${reply.status()} ${text}`);
  return text ? JSON.parse(text) : null;
}

async function release(hold) {
  const reply = await fetch(llm + '/__control/release', { method: 'POST', body: JSON.stringify({ hold }) });
  if (!reply.ok) throw new Error('release ' + hold + ': ' + reply.status);
}

// The administrator's space "研发群" with the bot "helper" on the agent and the member "mia".
async function setUp(browser) {
  const admin = await browser.newContext();
  await call(admin, 'POST', '/api/auth/login', { name: adminName, password: adminPassword });
  const space = await call(admin, 'POST', '/api/admin/spaces', { name: '研发群' });
  const detail = await call(admin, 'GET', '/api/admin/space/detail?id=' + encodeURIComponent(space.id));
  const bot = (await call(admin, 'POST', '/api/admin/bots', {
    name: 'helper', description: '写代码的助手', dir: 'bots/helper', model: 'm', agentId,
  })).bot;
  const invite = await call(admin, 'POST', '/api/admin/invites', {});
  const member = await browser.newContext({ viewport: DESKTOP });
  const me = await call(member, 'POST', '/api/auth/register', { code: invite.code, name: 'mia', password: 'secret1' });
  const user = me.user || me;
  await call(admin, 'POST', '/api/admin/space/members', { spaceId: space.id, add: [{ id: bot.userId }, { id: user.id }] });
  await until('the bot online', async () => {
    const all = await call(admin, 'GET', '/api/admin/bots');
    return all.bots.some((b) => b.userId === bot.userId && b.online);
  });
  return { admin, member, channelId: detail.channels[0].id, spaceId: space.id, bot };
}

runInChromium(async (browser, result, watch) => {
  const shot = async (page, name) => {
    await page.screenshot({ path: path.join(shots, name + '.png'), animations: 'disabled' });
  };
  // Desktop and phone screenshots of one state; the phone one with a drawer open when given.
  const shotBoth = async (page, name, drawer) => {
    await shot(page, name + '-desktop');
    await page.setViewportSize(PHONE);
    if (drawer) await page.click(drawer);
    await shot(page, name + '-phone');
    if (drawer) await page.keyboard.press('Escape');
    await page.setViewportSize(DESKTOP);
  };
  const { admin, member, channelId, spaceId, bot } = await setUp(browser);
  result.channelId = channelId;
  const page = await member.newPage();
  watch(page);
  const botMessages = page.locator('.msg.bot');
  const working = page.locator(`#activity .working[data-bot="${bot.userId}"]`);
  const mention = async (text) => {
    await page.fill('#compose-text', '');
    await page.type('#compose-text', '@hel');
    await page.waitForSelector('#mention-picker li.active');
    result.pickerFirst = await page.textContent('#mention-picker li.active .who');
    await page.keyboard.press('Enter');
    await page.type('#compose-text', text);
    result.composed = await page.inputValue('#compose-text');
    await page.keyboard.press('Enter');
  };

  if (part === 'chat') {
    for (let i = 1; i <= 55; ++i) await call(member, 'POST', '/api/messages', { channelId, text: `第 ${i} 条` });
    await page.goto(server + '/');
    await page.waitForSelector('body[data-ready=yes]');
    result.channelTitle = await page.textContent('#channel-title');
    result.firstPage = await page.locator('#message-list .msg').count();
    await page.click('#load-earlier');
    await page.waitForFunction(() => document.querySelectorAll('#message-list .msg').length > 50);
    result.afterEarlier = await page.locator('#message-list .msg').count();
    result.oldest = await page.textContent('#message-list .msg >> nth=0 >> .text');
    result.earlierHidden = await page.isHidden('#load-earlier');

    // An image larger than a posted message may be (noise does not compress), sent without a
    // bot: stored in the space and shown from there.
    const png = Buffer.from(await page.evaluate(() => {
      const canvas = document.createElement('canvas');
      canvas.width = 200;
      canvas.height = 200;
      const context = canvas.getContext('2d');
      const pixels = context.createImageData(200, 200);
      for (let i = 0; i < pixels.data.length; ++i) pixels.data[i] = i % 4 === 3 ? 255 : Math.floor(Math.random() * 256);
      context.putImageData(pixels, 0, 0);
      return canvas.toDataURL('image/png').split(',')[1];
    }), 'base64');
    result.imageBytes = png.length;
    await page.setInputFiles('#image-input', { name: 'dot.png', mimeType: 'image/png', buffer: png });
    await page.waitForSelector('#attachments img');
    await page.fill('#compose-text', '看这张图');
    await page.keyboard.press('Enter');
    const image = page.locator('.msg.mine .images img').last();
    await image.waitFor();
    await page.waitForFunction((img) => img.complete && img.naturalWidth > 0, await image.elementHandle());
    result.imageSrc = await image.getAttribute('src');

    // A mention: the bot at work, then its Markdown reply.
    await mention('请总结一下');
    await working.waitFor();
    result.workingText = await working.textContent();
    await shotBoth(page, 'chat-typing', null);
    await release('first-reply');
    await botMessages.first().waitFor();
    await working.waitFor({ state: 'detached' });
    const reply = botMessages.first().locator('.markdown');
    result.replyStrong = await reply.locator('strong').allTextContents();
    result.replyCode = await reply.locator('code').allTextContents();
    result.replyItems = await reply.locator('li').allTextContents();
    result.replySender = await botMessages.first().locator('.who').textContent();
    result.sentMention = await page.locator('.msg.mine .mention').last().textContent();
    await shotBoth(page, 'chat-reply', '#toggle-nav');

    // A reply with HTML in it shows as text and runs nothing.
    await mention('再来一个');
    await until('the second reply', async () => (await botMessages.count()) >= 2);
    const second = botMessages.nth(1).locator('.markdown');
    result.htmlReplyText = (await second.textContent()).trim();
    result.htmlReplyElements = await second.locator('img, script, iframe, [onerror]').count();
    result.pwned = await page.evaluate(() => window.__pwned === undefined ? null : String(window.__pwned));
    await shotBoth(page, 'chat-html-reply', null);

    // The space's files: a folder, an upload under a Chinese name, open, rename, delete.
    await page.click('#tab-files');
    await page.waitForSelector('#crumbs button');
    await page.click('#new-folder');
    await page.fill('#name-input', 'docs');
    await page.click('#name-form button[type=submit]');
    await page.click('#files .dir[data-path="docs"] .name');
    await page.waitForSelector('#crumbs button:text("docs")');
    await page.setInputFiles('#upload-input', [
      { name: '报告 1.txt', mimeType: 'text/plain', buffer: Buffer.from('第一版 <b>报告</b>\n') },
      { name: 'scratch.bin', mimeType: 'application/octet-stream', buffer: Buffer.from([0, 1, 2]) },
    ]);
    await page.waitForSelector('#files .file[data-path="docs/scratch.bin"]');
    const link = page.locator('#files .file[data-path="docs/报告 1.txt"] a.name');
    result.fileHref = await link.getAttribute('href');
    const [opened] = await Promise.all([member.waitForEvent('page'), link.click()]);
    await opened.waitForLoadState();
    result.openedText = await opened.evaluate(() => document.body.innerText);
    await opened.close();
    const scratch = page.locator('#files .file[data-path="docs/scratch.bin"] .delete');
    await scratch.click();
    await scratch.click();
    await page.waitForSelector('#files .file[data-path="docs/scratch.bin"]', { state: 'detached' });
    await page.click('#files .file[data-path="docs/报告 1.txt"] .rename');
    await page.fill('#name-input', '报告 2.txt');
    await page.click('#name-form button[type=submit]');
    await page.waitForSelector('#files .file[data-path="docs/报告 2.txt"]');
    result.files = await page.locator('#files .file').evaluateAll((items) => items.map((i) => i.dataset.path));
    result.renamedText = await (await member.request.get(server + '/space/' + channelId + '/docs/'
      + encodeURIComponent('报告 2.txt'))).text();
    await shot(page, 'chat-files-desktop');
    await page.setViewportSize(PHONE);
    await page.click('#toggle-side');
    await shot(page, 'chat-files-phone');
  } else if (part === 'keys') {
    // With the keyboard alone: Tab reaches attach, upload (once the files tab is chosen with the
    // arrow keys) and a message's delete, which two presses of Enter carry out.
    await call(member, 'POST', '/api/messages', { channelId, text: '要删的消息' });
    await page.goto(server + '/');
    await page.waitForSelector('body[data-ready=yes]');
    await page.waitForSelector('.msg.mine .delete');
    const walk = async () => {
      const seen = [];
      await page.evaluate(() => document.activeElement && document.activeElement.blur());
      for (let i = 0; i < 80; ++i) {
        await page.keyboard.press('Tab');
        seen.push(await page.evaluate(() => {
          const a = document.activeElement;
          if (!a || a === document.body) return '';
          return a.id ? '#' + a.id : a.tagName.toLowerCase() + (a.className ? '.' + a.className.split(' ').join('.') : '');
        }));
      }
      return seen;
    };
    result.firstWalk = await walk();
    await page.focus('#tab-members');
    await page.keyboard.press('ArrowRight');
    result.filesTab = { focused: await page.evaluate(() => document.activeElement.id),
      panelShown: await page.isVisible('#files-panel'), tablist: await page.getAttribute('#side .tabs', 'role') };
    result.secondWalk = await walk();
    // The delete button of the message, from the keyboard.
    await page.focus('.msg.mine .delete');
    result.deleteVisible = await page.evaluate(() => getComputedStyle(document.querySelector('.msg.mine .delete')).opacity);
    await page.keyboard.press('Enter');
    result.armedText = await page.textContent('.msg.mine .delete');
    await shot(page, 'chat-keys-armed-desktop');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.msg.mine', { state: 'detached' });
    result.deleted = true;
    // An armed delete disarms when the focus moves on.
    await call(member, 'POST', '/api/messages', { channelId, text: '留下的消息' });
    await page.waitForSelector('.msg.mine .delete');
    await page.focus('.msg.mine .delete');
    await page.keyboard.press('Enter');
    await page.keyboard.press('Tab');
    result.disarmedText = await page.textContent('.msg.mine .delete');
    await page.setViewportSize(PHONE);
    result.phoneOverflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    await shot(page, 'chat-keys-phone');
  } else if (part === 'reconnect') {
    // The page's event streams are kept, so that the test can drop one as a network fault does.
    await page.addInitScript(() => {
      const Native = window.EventSource;
      window.__streams = [];
      window.EventSource = class extends Native {
        constructor(...args) {
          super(...args);
          window.__streams.push(this);
        }
      };
    });
    await page.goto(server + '/');
    await page.waitForSelector('body[data-ready=yes]');
    await mention('断线时做完');
    await working.waitFor();
    // The stream drops and cannot come back while the bot ends: its end events never reach the page.
    await page.route('**/api/events*', (route) => route.abort());
    await page.evaluate(() => {
      for (const stream of window.__streams) {
        if (stream.readyState !== EventSource.CLOSED) stream.dispatchEvent(new Event('error'));
      }
    });
    await page.waitForSelector('#stream-state[data-state=closed]');
    await release('away-reply');
    await until('the reply stored', async () => {
      const data = await call(member, 'GET', '/api/messages?channelId=' + encodeURIComponent(channelId));
      return data.messages.some((m) => m.kind === 'bot');
    });
    result.typingWhileAway = await working.count();
    await page.unroute('**/api/events*');
    await page.waitForSelector('#stream-state[data-state=open]');
    await botMessages.first().waitFor();
    result.replyAfter = (await botMessages.first().locator('.markdown').textContent()).trim();
    await working.waitFor({ state: 'detached' });
    result.typingAfter = await working.count();
    await shot(page, 'chat-reconnected-desktop');
  } else if (part === 'steer') {
    // The page's typing events are counted, so that the steer text is typed on while they arrive.
    await page.addInitScript(() => {
      const Native = window.EventSource;
      window.__typingEvents = 0;
      window.EventSource = class extends Native {
        constructor(...args) {
          super(...args);
          this.addEventListener('chat_typing', () => { window.__typingEvents += 1; });
        }
      };
    });
    await page.goto(server + '/');
    await page.waitForSelector('body[data-ready=yes]');
    await mention('慢慢写');
    await working.waitFor();
    await working.locator('button.steer').click();
    const input = working.locator('.steer-form input');
    await page.type('.steer-form input', '先停一下, ');
    const before = await page.evaluate(() => window.__typingEvents);
    await page.waitForFunction((n) => window.__typingEvents > n, before);
    await page.type('.steer-form input', '改成写标题');
    result.steerText = await input.inputValue();
    result.steerFocused = await input.evaluate((node) => node === document.activeElement);
    result.typingEvents = (await page.evaluate(() => window.__typingEvents)) - before;
    await shot(page, 'chat-steer-typing-desktop');
    await page.keyboard.press('Enter');
    await working.waitFor({ state: 'detached' });
    await botMessages.first().waitFor();
    result.steeredBadge = await botMessages.first().locator('.badge.warn').textContent();
    result.steeredParagraphs = await botMessages.first().locator('.markdown > *').allTextContents();
    await shot(page, 'chat-steered-desktop');
  } else if (part === 'typed') {
    // Mentions typed in full, the picker passed by: one of the bot, one of nobody.
    await page.goto(server + '/');
    await page.waitForSelector('body[data-ready=yes]');
    await page.type('#compose-text', '@helper 写个标题');
    await page.keyboard.press('Enter');
    result.typedMention = await page.locator('.msg.mine .mention').last().textContent();
    await botMessages.first().waitFor();
    result.typedReply = (await botMessages.first().locator('.markdown p').first().textContent()).trim();
    // Its wide table on a phone: cells of a readable width, the table scrolling in its frame.
    await page.setViewportSize(PHONE);
    result.phoneTable = await botMessages.first().locator('.markdown table').evaluate((table) => ({
      narrowestCell: Math.min(...[...table.querySelectorAll('td, th')].map((cell) => cell.getBoundingClientRect().width)),
      scrolls: table.scrollWidth > table.clientWidth,
      pageOverflow: document.documentElement.scrollWidth - window.innerWidth,
    }));
    await shot(page, 'chat-wide-table-phone');
    await page.setViewportSize(DESKTOP);
    await page.type('#compose-text', '@nobody 你好');
    await page.keyboard.press('Enter');
    await page.locator('.msg.mine .text', { hasText: '你好' }).waitFor();
    result.unknownHint = await page.textContent('#compose-message');
    result.unknownMentions = await page.locator('.msg.mine').last().locator('.mention').count();
    await shot(page, 'chat-typed-mention-desktop');
  } else if (part === 'removed') {
    // The member is removed from the space while her page is open.
    await call(member, 'POST', '/api/messages', { channelId, text: '移出前的消息' });
    await page.goto(server + '/');
    await page.waitForSelector('body[data-ready=yes]');
    await page.locator('.msg.mine .text', { hasText: '移出前的消息' }).waitFor();
    result.before = { messages: await page.locator('#message-list .msg').count(),
      members: await page.locator('#members .member').count() };
    const me = await call(member, 'GET', '/api/auth/me');
    await call(admin, 'POST', '/api/admin/space/members', { spaceId, remove: [{ id: me.id }] });
    await page.waitForSelector('#page-notice:not([hidden])');
    result.notice = await page.textContent('#page-notice');
    result.after = {
      messages: await page.locator('#message-list .msg').count(),
      members: await page.locator('#members .member').count(),
      spaces: await page.locator('#spaces .space').count(),
      composer: await page.isVisible('#composer'),
      title: await page.textContent('#channel-title'),
    };
    await shot(page, 'chat-removed-desktop');
  } else if (part === 'rounds') {
    // A reply whose model used a tool between two texts, and one cut by the loop detector and
    // answered again: each round's text a paragraph of its own, the cut one marked as cut.
    await page.goto(server + '/');
    await page.waitForSelector('body[data-ready=yes]');
    await mention('用个工具');
    await until('the first reply', async () => (await botMessages.count()) >= 1);
    result.toolParagraphs = await botMessages.nth(0).locator('.markdown > *').allTextContents();
    await mention('再写一遍');
    await until('the second reply', async () => (await botMessages.count()) >= 2);
    result.cutParagraphs = await botMessages.nth(1).locator('.markdown > *').allTextContents();
    await shot(page, 'chat-rounds-desktop');
    // The bot's task in the console: its time is that of its last turn, not of the whole chain.
    const tasks = (await call(admin, 'GET', '/api/tasks?limit=50')).tasks.filter((t) => t.metadata.origin === 'chat');
    result.chatTasks = tasks.length;
    const consolePage = watch(await admin.newPage());
    await consolePage.goto(server + '/agent');
    await consolePage.click('.tabs button[data-tab=tasks]');
    await consolePage.click(`#task-list tr[data-task="${tasks[0].id}"] button.link`);
    await consolePage.waitForFunction(() => [...document.querySelectorAll('#task-facts dt')].some((dt) => dt.textContent === '用时'));
    result.chatTaskTime = await consolePage.evaluate(() => {
      const dt = [...document.querySelectorAll('#task-facts dt')].find((d) => d.textContent === '用时');
      return dt.nextElementSibling.textContent;
    });
    await consolePage.close();
  } else {
    // A bot at work is stopped from the page.
    await page.goto(server + '/');
    await page.waitForSelector('body[data-ready=yes]');
    await mention('慢慢做');
    await working.waitFor();
    // The console's row of the bot's agent while the bot works.
    const consolePage = watch(await admin.newPage());
    await consolePage.goto(server + '/agent');
    const busy = consolePage.locator(`#online tr[data-agent="${agentId}"] td:nth-child(3) .badge`);
    await consolePage.waitForFunction((id) => {
      const row = document.querySelector(`#online tr[data-agent="${id}"]`);
      return row && row.textContent.includes('忙');
    }, agentId);
    result.consoleBusy = await busy.first().textContent();
    await consolePage.close();
    await shotBoth(page, 'chat-stop-before', null);
    const [answer] = await Promise.all([
      page.waitForResponse((r) => r.url().endsWith('/api/chat/bots/interrupt')),
      working.locator('button.stop').click(),
    ]);
    result.stopStatus = answer.status();
    await working.waitFor({ state: 'detached' });
    const notice = page.locator('.msg.system .text', { hasText: '停止了「helper」的执行' });
    await notice.waitFor();
    result.stopNotice = await notice.textContent();
    await shotBoth(page, 'chat-stopped', null);
  }
});
