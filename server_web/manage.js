// The management page: users (role, status, password reset), invites (create, copy the link),
// spaces with their members, channels and files, bots, and the chat health of bots. Everything
// from the server is shown as text.
import { api } from '/common.js';
import {
  act, badge, button, clear, el, emptyRow, fmtBytes, fmtTime, mountTabs, read, say, startAdminPage,
} from '/ui/view.js';

const $ = (id) => document.getElementById(id);

const ROLES = { superadmin: '超级管理员', admin: '管理员', member: '成员', bot: 'Bot' };
const USER_STATES = { active: '正常', disabled: '已禁用' };
const INVITE_STATES = { active: '可用', used: '已使用', expired: '已过期' };
const BOT_STATES = { active: '启用', disabled: '停用' };
const CHANNEL_KINDS = { default: '默认频道', topic: '话题频道' };

function usersView(me) {
  const body = $('users').tBodies[0];
  const message = $('users-message');
  let users = [];

  async function refresh() {
    const got = await read('/api/admin/users', message);
    if (!got) return users;
    users = got.users || [];
    clear(body);
    for (const user of users) {
      const fixed = user.role === 'superadmin' || user.id === me.id;
      const update = (change, done) => (event) => act(event.currentTarget, async () => {
        const answer = await api('/api/admin/user/update', { body: { id: user.id, ...change } });
        say(message, done(answer), 'ok');
        await refresh();
      }, message);
      body.append(el('tr', { data: { user: user.name } },
        el('td', {}, el('strong', { text: user.name })),
        el('td', {}, badge(ROLES, user.role)),
        el('td', {}, badge(USER_STATES, user.status)),
        el('td', { text: fmtTime(user.createdAt) }),
        el('td', { text: fmtTime(user.lastLoginAt) }),
        el('td', { class: 'actions' }, fixed ? el('span', { class: 'meta', text: user.id === me.id ? '(本人)' : '—' }) : [
          user.role === 'admin'
            ? button('设为成员', update({ role: 'member' }, () => `${user.name} 已设为成员`), 'ghost')
            : button('设为管理员', update({ role: 'admin' }, () => `${user.name} 已设为管理员`), 'ghost'),
          user.status === 'disabled'
            ? button('启用', update({ status: 'active' }, () => `${user.name} 已启用`))
            : button('禁用', update({ status: 'disabled' }, () => `${user.name} 已禁用`), 'danger'),
          button('重置密码', update({ resetPassword: true },
            (answer) => `${user.name} 的新密码: ${answer.password} (只显示这一次)`), 'ghost'),
        ])));
    }
    if (!users.length) body.append(emptyRow(6, '还没有用户'));
    return users;
  }
  $('users-refresh').addEventListener('click', refresh);
  return { refresh, list: () => users };
}

async function copyText(text) {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    const field = el('textarea', { class: 'offscreen', readonly: true, value: text });
    document.body.append(field);
    field.select();
    const done = document.execCommand('copy');
    field.remove();
    return done;
  }
}

function invitesView(users) {
  const body = $('invites').tBodies[0];
  const message = $('invites-message');
  const form = $('invite-form');
  const link = $('invite-link');

  const nameOf = (id) => (users.list().find((user) => user.id === id) || { name: id }).name;

  async function refresh() {
    const got = await read('/api/admin/invites', message);
    if (!got) return;
    const invites = got.invites || [];
    clear(body);
    for (const invite of invites) {
      body.append(el('tr', { data: { code: invite.code, state: invite.state } },
        el('td', { text: invite.code }),
        el('td', {}, badge(INVITE_STATES, invite.state)),
        el('td', { text: fmtTime(invite.createdAt) }),
        el('td', { text: invite.expiresAt > 0 ? fmtTime(invite.expiresAt) : '永久' }),
        el('td', { text: invite.usedBy ? nameOf(invite.usedBy) : '—' }),
        el('td', { class: 'actions' }, invite.state === 'active' ? button('复制链接', async () => {
          say(message, (await copyText(invite.url)) ? '已复制邀请链接' : '复制失败, 请手动复制', 'ok');
        }, 'ghost') : '—')));
    }
    if (!invites.length) body.append(emptyRow(6, '还没有邀请'));
  }

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const raw = form.elements.expiresDays.value.trim();
    const days = raw === '' ? 7 : Number(raw);
    if (!Number.isInteger(days) || days < 0) {
      say(message, '有效天数要是 0 或正整数');
      return;
    }
    const invite = await act(form.querySelector('button'),
      () => api('/api/admin/invites', { body: { expiresDays: days } }), message);
    if (!invite) return;
    link.value = invite.url;
    $('invite-made').hidden = false;
    say(message, invite.expiresAt > 0 ? `邀请已生成, ${fmtTime(invite.expiresAt)} 到期` : '邀请已生成, 永久有效', 'ok');
    refresh();
  });
  $('invite-copy').addEventListener('click', async () => {
    say(message, (await copyText(link.value)) ? '已复制邀请链接' : '复制失败, 请手动复制', 'ok');
  });
  $('invites-refresh').addEventListener('click', () => users.refresh().then(refresh));
  return { refresh };
}

function spacesView(users, bots) {
  const body = $('spaces').tBodies[0];
  const message = $('spaces-message');
  const form = $('space-form');
  const memberForm = $('member-form');
  const files = spaceFilesView();
  let openId = '';

  async function refresh() {
    const got = await read('/api/admin/spaces', message);
    if (!got) return;
    const spaces = got.spaces || [];
    clear(body);
    for (const space of spaces) {
      body.append(el('tr', { data: { space: space.name } },
        el('td', {}, el('button', { type: 'button', class: 'link', text: space.name, on: { click: () => open(space.id) } })),
        el('td', { text: String(space.memberCount) }),
        el('td', { text: String(space.channelCount) }),
        el('td', { text: fmtTime(space.createdAt) }),
        el('td', { class: 'actions' }, button('打开', () => open(space.id), 'ghost'))));
    }
    if (!spaces.length) body.append(emptyRow(5, '还没有空间'));
  }

  async function open(id) {
    const detail = await read(`/api/admin/space/detail?id=${encodeURIComponent(id)}`, message);
    if (!detail) return;
    openId = id;
    $('space-detail').hidden = false;
    $('space-name').textContent = detail.name;
    const members = clear($('space-members').tBodies[0]);
    const present = new Set();
    for (const member of detail.members || []) {
      present.add(member.userId);
      const isBot = member.kind !== 'user';
      const extra = isBot
        ? el('span', {}, member.agentId || '—', ' ', member.online === undefined ? null
          : badge({ true: '在线', false: '离线' }, String(Boolean(member.online))))
        : badge(ROLES, member.role);
      members.append(el('tr', { data: { member: member.name || member.userId, kind: member.kind } },
        el('td', {}, el('strong', { text: member.name || member.userId })),
        el('td', { text: isBot ? 'Bot' : '用户' }),
        el('td', {}, extra),
        el('td', { class: 'actions' }, button('移出', (event) => act(event.currentTarget, async () => {
          await api('/api/admin/space/members', { body: { spaceId: id, remove: [{ id: member.userId }] } });
          await open(id);
          refresh();
        }, $('space-message')), 'ghost danger'))));
    }
    const select = clear(memberForm.elements.id);
    for (const user of users.list()) {
      if (!present.has(user.id)) select.append(el('option', { value: user.id, text: `${user.name} (${ROLES[user.role] || user.role})` }));
    }
    for (const bot of bots.list()) {
      if (bot.enabled && !present.has(bot.userId)) select.append(el('option', { value: bot.userId, text: `${bot.name} (Bot)` }));
    }
    if (!select.options.length) select.append(el('option', { value: '', text: '(没有可添加的成员)' }));
    const channels = clear($('space-channels'));
    for (const channel of detail.channels || []) {
      channels.append(el('li', { data: { channel: channel.name } }, el('strong', { text: channel.name }),
        el('span', { class: 'meta', text: ` ${CHANNEL_KINDS[channel.kind] || channel.kind || ''}` }),
        el('span', { class: 'actions' }, button('群文件', () => files.open(channel, ''), 'ghost'))));
    }
  }

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const name = form.elements.name.value.trim();
    if (!name) {
      say(message, '请填空间名');
      return;
    }
    const made = await act(form.querySelector('button'), () => api('/api/admin/spaces', { body: { name } }), message);
    if (!made) return;
    form.elements.name.value = '';
    say(message, `空间「${name}」已建好`, 'ok');
    await refresh();
    open(made.id);
  });
  memberForm.addEventListener('submit', async (event) => {
    event.preventDefault();
    const id = memberForm.elements.id.value;
    if (!openId || !id) return;
    const done = await act(memberForm.querySelector('button'),
      () => api('/api/admin/space/members', { body: { spaceId: openId, add: [{ id }] } }), $('space-message'));
    if (!done) return;
    say($('space-message'), '已添加', 'ok');
    await open(openId);
    refresh();
  });
  $('spaces-refresh').addEventListener('click', refresh);
  return { refresh, reopen: () => openId && open(openId) };
}

// A channel's file space: folders to walk, files to download, HTML files previewed in a frame
// that takes the height the page inside reports ({qvSnap: 1, w, h}).
function spaceFilesView() {
  const list = $('space-files-list');
  const message = $('space-files-message');
  const frame = $('space-preview');
  let where = { channel: null, dir: '' };

  window.addEventListener('message', (event) => {
    const data = event.data;
    if (event.source !== frame.contentWindow || !data || data.qvSnap !== 1) return;
    const h = Number(data.h);
    if (Number.isFinite(h) && h > 0) frame.style.height = `${Math.min(Math.max(Math.ceil(h), 80), 4000)}px`;
  });

  async function open(channel, dir) {
    const listing = await read(`/api/space/files?channelId=${encodeURIComponent(channel.id)}&dir=${encodeURIComponent(dir)}`, message);
    if (!listing) return;
    where = { channel, dir: listing.dir || '' };
    $('space-files-up').disabled = !where.dir;
    say(message, '');
    $('space-files').hidden = false;
    $('space-files-where').textContent = `${channel.name} / ${where.dir}`;
    clear(list);
    for (const item of listing.dirs || []) {
      list.append(el('li', { data: { name: item.name, kind: 'dir' } },
        el('button', { type: 'button', class: 'link', text: `${item.name}/`, on: { click: () => open(channel, item.path) } })));
    }
    for (const item of listing.files || []) {
      // A file right in the space's root has no download address.
      const href = item.path.includes('/') ? `/space/${encodeURIComponent(channel.id)}/${item.path.split('/').map(encodeURIComponent).join('/')}` : '';
      const html = /\.html?$/i.test(item.name);
      list.append(el('li', { data: { name: item.name, kind: 'file' } },
        href ? el('a', { href, target: '_blank', rel: 'noopener', text: item.name }) : el('span', { text: item.name }),
        el('span', { class: 'meta', text: ` ${fmtBytes(item.size)} · ${fmtTime(item.mtime)}` }),
        href && html ? el('span', { class: 'actions' }, button('预览', () => preview(href), 'ghost')) : null));
    }
    if (!list.children.length) list.append(el('li', { class: 'meta', text: '(空目录)' }));
  }

  function preview(href) {
    frame.style.height = '';
    frame.hidden = false;
    frame.src = href;
  }

  $('space-files-up').addEventListener('click', () => {
    if (!where.channel || !where.dir) return;
    const parts = where.dir.split('/').filter(Boolean);
    parts.pop();
    open(where.channel, parts.join('/'));
  });
  return { open };
}

// The bot form offers what the chosen agent reports: its models and its tools (all ticked to
// begin with: a bot with no tool ticked can do no work). Memory is a switch of its own.
function botsView() {
  const body = $('bots').tBodies[0];
  const message = $('bots-message');
  const form = $('bot-form');
  const formMessage = $('bot-form-message');
  const toolBox = $('bot-tools');
  let bots = [];
  let agents = new Map(); // agent id -> the online record, or null for one known but offline

  function showAgent() {
    const agent = agents.get(form.elements.agentId.value) || null;
    const models = clear(form.elements.model);
    for (const name of (agent && agent.modelList) || []) models.append(el('option', { value: name, text: name }));
    if (agent && agent.modelName && [...models.options].some((o) => o.value === agent.modelName)) {
      models.value = agent.modelName;
    }
    for (const old of toolBox.querySelectorAll('label')) old.remove();
    const tools = ((agent && agent.tools) || []).filter((name) => name !== 'memory');
    for (const name of tools) {
      toolBox.append(el('label', { class: 'check' }, el('input', { type: 'checkbox', name: 'tool', value: name, checked: true }), ` ${name}`));
    }
    $('bot-tools-none').textContent = !form.elements.agentId.value ? '先选 agent'
      : !agent ? '这个 agent 不在线: 它的模型和工具要等它连上才知道'
        : tools.length ? '' : '这个 agent 没有报告工具: 新 bot 只能聊天, 不能读写文件';
  }

  async function fillAgents() {
    const select = form.elements.agentId;
    const chosen = select.value;
    const status = (await read('/api/status', message)) || {};
    agents = new Map();
    for (const agent of status.online || []) agents.set(agent.agentId, agent);
    const offline = new Set();
    for (const agent of status.agents || []) if (!agents.has(agent.name)) offline.add(agent.name);
    for (const agent of status.known || []) if (!agents.has(agent.agentId)) offline.add(agent.agentId);
    for (const id of offline) agents.set(id, null);
    clear(select).append(el('option', { value: '', text: '(选一个 agent)' }));
    for (const [id, agent] of agents) select.append(el('option', { value: id, text: agent ? id : `${id} (离线)` }));
    if (agents.has(chosen)) select.value = chosen;
    else if (status.online && status.online.length === 1) select.value = status.online[0].agentId;
    showAgent();
  }
  form.elements.agentId.addEventListener('change', showAgent);

  async function refresh() {
    const got = await read('/api/admin/bots', message);
    if (!got) return bots;
    bots = got.bots || [];
    clear(body);
    for (const bot of bots) {
      const state = bot.enabled ? 'active' : 'disabled';
      const update = (change, done) => (event) => act(event.currentTarget, async () => {
        await api('/api/admin/bots', { body: { userId: bot.userId, ...change } });
        say(message, done, 'ok');
        await refresh();
      }, message);
      const site = `/site/${encodeURIComponent(bot.userId)}/`;
      body.append(el('tr', { data: { bot: bot.name } },
        el('td', {}, el('strong', { text: bot.name }), el('div', { class: 'meta', text: bot.description || bot.userId })),
        el('td', { text: bot.agentId || '—' }),
        el('td', { text: bot.model }),
        el('td', { text: bot.dir }),
        el('td', {}, el('a', { class: 'site', href: site, target: '_blank', rel: 'noopener', text: site })),
        el('td', {}, badge(BOT_STATES, state)),
        el('td', { class: 'actions' },
          bot.enabled
            ? button('停用', update({ action: 'update', enabled: false }, `${bot.name} 已停用`), 'ghost')
            : button('启用', update({ action: 'update', enabled: true }, `${bot.name} 已启用`), 'ghost'),
          button('删除', (event) => {
            if (confirm(`删除 Bot ${bot.name}? 它会退出所有空间。`)) update({ action: 'delete' }, `${bot.name} 已删除`)(event);
          }, 'danger'))));
    }
    if (!bots.length) body.append(emptyRow(7, '还没有 Bot'));
    return bots;
  }

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const value = (name) => form.elements[name].value.trim();
    if (!value('name') || !value('agentId') || !value('dir') || !value('model')) {
      say(formMessage, '名字、Agent、产物目录和固定模型都要填 (模型要等 agent 在线才能选)');
      return;
    }
    const memory = form.elements.memory.checked;
    const tools = [...toolBox.querySelectorAll('input[name=tool]:checked')].map((box) => box.value);
    if (memory) tools.push('memory');
    const made = await act(form.querySelector('button[type=submit]'), () => api('/api/admin/bots', {
      body: {
        action: 'create', name: value('name'), agentId: value('agentId'), dir: value('dir'), model: value('model'),
        description: value('description'), tools, memory,
      },
    }), formMessage);
    if (!made) return;
    const agentId = value('agentId');
    form.reset();
    form.elements.agentId.value = agentId;
    showAgent();
    say(formMessage, `Bot「${made.bot.name}」已建好, 站点: /site/${made.bot.userId}/`, 'ok');
    refresh();
  });
  $('bots-refresh').addEventListener('click', refresh);
  return { refresh, fillAgents, list: () => bots };
}

// The usage report: the sums per member as the server keeps them, and per day and per bot from
// the newest chat tasks it lists (at most 100), with a bar chart of the tasks per day.
function usageView(bots) {
  const message = $('usage-message');
  const num = (value) => Number(value) || 0;
  const count = (value) => num(value).toLocaleString('zh-CN');
  const dayOf = (ms) => {
    const d = new Date(num(ms));
    const pad = (n) => String(n).padStart(2, '0');
    return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
  };

  function sums(rows, keyOf) {
    const out = new Map();
    for (const row of rows) {
      const key = keyOf(row);
      const sum = out.get(key) || { tasks: 0, requests: 0, prompt: 0, completion: 0, today: 0 };
      sum.tasks += 1;
      sum.requests += num(row.requests);
      sum.prompt += num(row.prompt);
      sum.completion += num(row.completion);
      out.set(key, sum);
    }
    return out;
  }

  function chart(days) {
    const box = clear($('usage-chart'));
    const most = Math.max(1, ...[...days.values()].map((d) => d.tasks));
    box.setAttribute('aria-label', [...days].map(([day, d]) => `${day}: ${d.tasks} 个任务`).join(', ') || '没有任务');
    for (const [day, d] of [...days].reverse()) {
      const bar = el('span', { class: 'bar' });
      bar.style.height = `${Math.max(4, Math.round((d.tasks / most) * 100))}%`;
      box.append(el('div', { class: 'column', data: { day }, title: `${day}: ${d.tasks} 个任务, ${count(d.prompt + d.completion)} tokens` },
        el('span', { class: 'value', text: String(d.tasks) }), el('span', { class: 'track' }, bar),
        el('span', { class: 'day', text: day.slice(5) })));
    }
  }

  async function refresh() {
    const report = await read('/api/admin/billing', message);
    if (!report) return;
    say(message, '');
    const quota = num(report.memberDailyQuota);
    $('usage-quota').textContent = `今天 ${report.dayKey || ''} · 每名成员每天最多 ${quota > 0 ? quota : '不限'} 次 @bot`
      + ' (管理员不受限) · 费用是模型接口报来的数字';
    const users = clear($('usage-users').tBodies[0]);
    for (const user of report.summary || []) {
      const admin = user.role === 'admin' || user.role === 'superadmin';
      const limit = quota > 0 && !admin ? ` / ${quota}` : ' / 不限';
      users.append(el('tr', { data: { user: user.name, today: String(num(user.todayCount)), total: String(num(user.totalCount)) } },
        el('td', {}, el('strong', { text: user.name }), el('div', { class: 'meta', text: ROLES[user.role] || user.role })),
        el('td', { text: `${num(user.todayCount)}${limit}` }),
        el('td', { text: count(user.totalCount) }),
        el('td', { text: count(user.requests) }),
        el('td', { text: `${count(user.prompt)} (${count(user.cached)})` }),
        el('td', { text: count(user.completion) }),
        el('td', { text: num(user.cost).toFixed(4) })));
    }
    if (!users.children.length) users.append(emptyRow(7, '还没有群聊任务'));

    const rows = report.rows || [];
    $('usage-window').textContent = rows.length ? `(最近 ${rows.length} 个群聊任务)` : '';
    const days = sums(rows, (row) => dayOf(row.startMs));
    chart(days);
    const dayBody = clear($('usage-days').tBodies[0]);
    for (const [day, d] of days) {
      dayBody.append(el('tr', { data: { day, tasks: String(d.tasks) } }, el('td', { text: day }), el('td', { text: String(d.tasks) }),
        el('td', { text: count(d.requests) }), el('td', { text: count(d.prompt + d.completion) })));
    }
    if (!days.size) dayBody.append(emptyRow(4, '还没有群聊任务'));

    const names = new Map(bots.list().map((bot) => [bot.userId, bot.name]));
    const perBot = sums(rows, (row) => row.userId || '');
    for (const row of rows) if (dayOf(row.startMs) === report.dayKey) perBot.get(row.userId || '').today += 1;
    const botBody = clear($('usage-bots').tBodies[0]);
    for (const [userId, b] of perBot) {
      const name = names.get(userId) || userId || '(不明)';
      botBody.append(el('tr', { data: { bot: name, tasks: String(b.tasks), today: String(b.today) } },
        el('td', {}, el('strong', { text: name })), el('td', { text: String(b.today) }), el('td', { text: String(b.tasks) }),
        el('td', { text: count(b.requests) }), el('td', { text: count(b.prompt) }), el('td', { text: count(b.completion) })));
    }
    if (!perBot.size) botBody.append(emptyRow(6, '还没有群聊任务'));
  }
  $('usage-refresh').addEventListener('click', refresh);
  return { refresh };
}

function healthView() {
  const body = $('health').tBodies[0];
  const message = $('health-message');

  async function refresh() {
    let health;
    try {
      health = (await api('/api/admin/chat/health')).health || [];
    } catch (error) {
      clear(body).append(emptyRow(5, '—'));
      say(message, error.message);
      return;
    }
    say(message, '');
    clear(body);
    for (const entry of health) {
      const recover = (resetContext) => (event) => act(event.currentTarget, async () => {
        await api('/api/admin/chat/health', {
          body: { action: 'recover', channelId: entry.channelId, userId: entry.userId, resetContext },
        });
        say(message, `${entry.botName} 已恢复`, 'ok');
        await refresh();
      }, message);
      body.append(el('tr', { data: { bot: entry.botName } },
        el('td', {}, el('strong', { text: entry.botName })),
        el('td', { text: entry.channelName || entry.channelId }),
        el('td', { class: 'clip', text: entry.reason }),
        el('td', { text: entry.taskId || '—' }),
        el('td', { class: 'actions' }, button('恢复', recover(false)), button('恢复并重置上下文', recover(true), 'ghost'))));
    }
    if (!health.length) body.append(emptyRow(5, '所有 bot 都正常'));
  }
  $('health-refresh').addEventListener('click', refresh);
  return { refresh };
}

function startManage(me) {
  const users = usersView(me);
  const invites = invitesView(users);
  const bots = botsView();
  const spaces = spacesView(users, bots);
  const health = healthView();
  const usage = usageView(bots);
  // Each tab reads its lists afresh when it is shown.
  mountTabs($('tabs'), (name) => {
    if (name === 'users') users.refresh();
    if (name === 'invites') users.refresh().then(() => invites.refresh());
    if (name === 'spaces') Promise.all([users.refresh(), bots.refresh()]).then(() => { spaces.refresh(); spaces.reopen(); });
    if (name === 'bots') {
      bots.refresh();
      bots.fillAgents();
    }
    if (name === 'health') health.refresh();
    if (name === 'usage') bots.refresh().then(() => usage.refresh());
  });
}

startAdminPage('/manage', startManage);
