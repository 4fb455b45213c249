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

function invitesView() {
  const body = $('invites').tBodies[0];
  const message = $('invites-message');
  const form = $('invite-form');
  const link = $('invite-link');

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
        el('td', { text: invite.usedBy || '—' }),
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
  $('invites-refresh').addEventListener('click', refresh);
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
        el('span', { class: 'meta', text: ` ${channel.kind === 'default' ? '默认频道' : channel.kind || ''}` }),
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

function botsView() {
  const body = $('bots').tBodies[0];
  const message = $('bots-message');
  const form = $('bot-form');
  let bots = [];

  async function fillAgents() {
    const select = form.elements.agentId;
    const chosen = select.value;
    const ids = new Set();
    const status = (await read('/api/status', message)) || {};
    for (const agent of status.online || []) ids.add(agent.agentId);
    for (const agent of status.agents || []) ids.add(agent.name);
    for (const agent of status.known || []) ids.add(agent.agentId);
    clear(select).append(el('option', { value: '', text: '(不指定)' }));
    for (const id of ids) select.append(el('option', { value: id, text: id }));
    if (ids.has(chosen)) select.value = chosen;
  }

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
      body.append(el('tr', { data: { bot: bot.name } },
        el('td', {}, el('strong', { text: bot.name }), el('div', { class: 'meta', text: bot.description || bot.userId })),
        el('td', { text: bot.agentId || '—' }),
        el('td', { text: bot.model }),
        el('td', { text: bot.dir }),
        el('td', {}, badge(BOT_STATES, state)),
        el('td', { class: 'actions' },
          bot.enabled
            ? button('停用', update({ action: 'update', enabled: false }, `${bot.name} 已停用`), 'ghost')
            : button('启用', update({ action: 'update', enabled: true }, `${bot.name} 已启用`), 'ghost'),
          button('删除', (event) => {
            if (confirm(`删除 Bot ${bot.name}? 它会退出所有空间。`)) update({ action: 'delete' }, `${bot.name} 已删除`)(event);
          }, 'danger'))));
    }
    if (!bots.length) body.append(emptyRow(6, '还没有 Bot'));
    return bots;
  }

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const value = (name) => form.elements[name].value.trim();
    if (!value('name') || !value('dir') || !value('model')) {
      say($('bot-form-message'), '名字、产物目录和固定模型都要填');
      return;
    }
    const made = await act(form.querySelector('button[type=submit]'), () => api('/api/admin/bots', {
      body: {
        action: 'create', name: value('name'), agentId: value('agentId'), dir: value('dir'), model: value('model'),
        description: value('description'),
      },
    }), $('bot-form-message'));
    if (!made) return;
    form.reset();
    say($('bot-form-message'), `Bot「${made.bot.name}」已建好`, 'ok');
    refresh();
  });
  $('bots-refresh').addEventListener('click', refresh);
  return { refresh, fillAgents, list: () => bots };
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
  const invites = invitesView();
  const bots = botsView();
  const spaces = spacesView(users, bots);
  const health = healthView();
  // Each tab reads its lists afresh when it is shown.
  mountTabs($('tabs'), (name) => {
    if (name === 'users') users.refresh();
    if (name === 'invites') invites.refresh();
    if (name === 'spaces') Promise.all([users.refresh(), bots.refresh()]).then(() => { spaces.refresh(); spaces.reopen(); });
    if (name === 'bots') {
      bots.refresh();
      bots.fillAgents();
    }
    if (name === 'health') health.refresh();
  });
}

startAdminPage('/manage', startManage);
