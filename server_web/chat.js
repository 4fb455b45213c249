// The chat page: spaces and channels, a channel's messages (newest page first, earlier pages on
// demand), composing with @mentions and images, the bots' work live from the page event stream
// (typing, state, replies) with stop and steer, and the channel's file space.
// Text from messages, names and files goes in through textContent; only a bot's reply becomes
// HTML, through the sanitised Markdown of /ui/markdown.js.
import { api, openEvents } from '/common.js';
import { passwordButton } from '/ui/password.js';
import { loadableImage, renderMarkdown } from '/ui/markdown.js';

const PAGE = 50;
const MAX_IMAGES = 8;
const MAX_IMAGE_TEXT = 8388608;
const IMAGE_TYPES = ['image/png', 'image/jpeg', 'image/gif', 'image/webp'];
const IMAGE_DIR = '.images'; // where the server keeps a message's inline images too

const $ = (id) => document.getElementById(id);

// One element: `props` sets className, text (as textContent), dataset entries and attributes.
function el(tag, props = {}, children = []) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (value === undefined || value === null || value === false) continue;
    if (key === 'className') node.className = value;
    else if (key === 'text') node.textContent = value;
    else if (key === 'data') Object.assign(node.dataset, value);
    else if (key === 'onclick') node.addEventListener('click', value);
    else node.setAttribute(key, value === true ? '' : String(value));
  }
  for (const child of children) if (child) node.append(child);
  return node;
}

const state = {
  me: null,
  spaces: [],
  space: null,
  channel: null,
  members: [],
  shown: new Map(), // message id -> element of the open channel
  firstSeq: 0,
  lastSeq: 0,
  typing: new Map(), // channel id -> Map(bot user id -> bot name)
  mentions: [],
  images: [],
  picker: { open: false, items: [], active: 0, start: 0 },
  fileDir: '',
  streamOpened: false,
};

function isAdmin() {
  return state.me && (state.me.role === 'admin' || state.me.role === 'superadmin');
}

function formatTime(ms) {
  const date = new Date(Number(ms) || 0);
  const two = (n) => String(n).padStart(2, '0');
  const time = `${two(date.getHours())}:${two(date.getMinutes())}`;
  const now = new Date();
  if (date.toDateString() === now.toDateString()) return time;
  return `${date.getFullYear()}-${two(date.getMonth() + 1)}-${two(date.getDate())} ${time}`;
}

function formatSize(bytes) {
  const n = Number(bytes) || 0;
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KB`;
  return `${(n / 1024 / 1024).toFixed(1)} MB`;
}

// ---- panels on narrow screens

function setDrawer(which) {
  document.body.dataset.drawer = which || '';
  $('toggle-nav').setAttribute('aria-expanded', String(which === 'nav'));
  $('toggle-side').setAttribute('aria-expanded', String(which === 'side'));
  $('scrim').hidden = !which;
}

$('toggle-nav').addEventListener('click', () => setDrawer(document.body.dataset.drawer === 'nav' ? '' : 'nav'));
$('toggle-side').addEventListener('click', () => setDrawer(document.body.dataset.drawer === 'side' ? '' : 'side'));
$('scrim').addEventListener('click', () => setDrawer(''));
document.addEventListener('keydown', (event) => {
  if (event.key === 'Escape' && document.body.dataset.drawer) setDrawer('');
});

function showTab(name) {
  $('tab-members').setAttribute('aria-selected', String(name === 'members'));
  $('tab-files').setAttribute('aria-selected', String(name === 'files'));
  $('tab-members').tabIndex = name === 'members' ? 0 : -1;
  $('tab-files').tabIndex = name === 'files' ? 0 : -1;
  $('members-panel').hidden = name !== 'members';
  $('files-panel').hidden = name !== 'files';
  if (name === 'files') listFiles();
}

$('tab-members').addEventListener('click', () => showTab('members'));
$('tab-files').addEventListener('click', () => showTab('files'));
$('tab-members').parentElement.addEventListener('keydown', (event) => {
  if (!['ArrowLeft', 'ArrowRight'].includes(event.key)) return;
  const next = document.activeElement === $('tab-members') ? 'files' : 'members';
  showTab(next);
  $('tab-' + next).focus();
});

// ---- spaces and channels

async function loadChannels() {
  const data = await api('/api/channels');
  state.spaces = (data && Array.isArray(data.spaces)) ? data.spaces : [];
  renderNav();
  const wanted = decodeURIComponent(location.hash.slice(1));
  const all = state.spaces.flatMap((space) => (space.channels || []).map((channel) => ({ space, channel })));
  const current = state.channel && all.find((x) => x.channel.id === state.channel.id);
  const lost = !current && state.space && !state.spaces.some((space) => space.id === state.space.id) ? state.space : null;
  if (lost) {
    $('page-notice').textContent = `你已不在空间「${lost.name}」里了, 它的消息、成员和文件不再显示。`;
    $('page-notice').hidden = false;
  }
  const target = current || (!lost && all.find((x) => x.channel.id === wanted)) || all[0];
  if (!target) {
    state.channel = null;
    state.space = null;
    clearChannel();
    showChannel();
    return;
  }
  if (current) {
    state.channel = current.channel;
    state.space = current.space;
    renderHeader();
  } else {
    await selectChannel(target.space, target.channel);
  }
}

function renderNav() {
  const box = $('spaces');
  box.replaceChildren();
  $('no-spaces').hidden = state.spaces.length > 0 || isAdmin();
  $('no-spaces-admin').hidden = state.spaces.length > 0 || !isAdmin();
  for (const space of state.spaces) {
    const list = el('ul', { className: 'channels' });
    for (const channel of space.channels || []) {
      const current = state.channel && state.channel.id === channel.id;
      list.append(el('li', {}, [el('button', {
        type: 'button',
        className: 'channel' + (current ? ' current' : ''),
        data: { channel: channel.id },
        'aria-current': current ? 'true' : undefined,
        onclick: () => selectChannel(space, channel),
      }, [el('span', { className: 'hash', text: '#' }), el('span', { text: channel.name })])]));
    }
    const add = el('button', { type: 'button', className: 'link add-channel', text: '+ 新频道', onclick: () => askChannelName(space, group) });
    const group = el('section', { className: 'space', data: { space: space.id } }, [
      el('h2', { text: space.name }), list, add,
    ]);
    box.append(group);
  }
}

function askChannelName(space, group) {
  if (group.querySelector('form')) return;
  const input = el('input', { placeholder: '频道名', 'aria-label': '新频道名', autocomplete: 'off' });
  const message = el('p', { className: 'message', role: 'alert' });
  const form = el('form', { className: 'name-form' }, [input, el('button', { type: 'submit', text: '创建' }), message]);
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const name = input.value.trim();
    if (!name) return;
    try {
      await api('/api/channels', { body: { name, spaceId: space.id } });
      form.remove();
      await loadChannels();
    } catch (error) {
      message.textContent = error.message;
    }
  });
  group.append(form);
  input.focus();
}

function renderHeader() {
  $('channel-title').textContent = state.channel ? '# ' + state.channel.name : '群聊';
  $('channel-sub').textContent = state.channel
    ? [state.space && state.space.name, state.channel.description].filter(Boolean).join(' · ')
    : '';
  document.title = (state.channel ? state.channel.name + ' · ' : '') + '群聊 · qvcenter';
}

function showChannel() {
  renderHeader();
  $('no-channel').hidden = Boolean(state.channel) || isAdmin() && !state.spaces.length;
  $('composer').hidden = !state.channel;
  renderActivity();
}

// What the page shows of the open channel and its space goes.
function clearChannel() {
  $('message-list').replaceChildren();
  $('load-earlier').hidden = true;
  state.shown.clear();
  state.firstSeq = 0;
  state.lastSeq = 0;
  state.members = [];
  state.mentions = [];
  renderMembers();
  $('files').replaceChildren();
  closePicker();
}

async function selectChannel(space, channel) {
  state.space = space;
  state.channel = channel;
  state.fileDir = '';
  history.replaceState(null, '', '#' + encodeURIComponent(channel.id));
  renderNav();
  showChannel();
  setDrawer('');
  clearChannel();
  await Promise.all([loadMessages(), loadMembers()]);
  if (!$('files-panel').hidden) listFiles();
}

// ---- messages

function nearBottom() {
  const box = $('messages');
  return box.scrollHeight - box.scrollTop - box.clientHeight < 80;
}

function scrollToBottom() {
  const box = $('messages');
  box.scrollTop = box.scrollHeight;
}

async function loadMessages() {
  const channel = state.channel;
  const data = await api(`/api/messages?channelId=${encodeURIComponent(channel.id)}&limit=${PAGE}`);
  if (state.channel !== channel) return;
  const messages = (data && data.messages) || [];
  messages.forEach(addMessage);
  $('load-earlier').hidden = messages.length < PAGE;
  scrollToBottom();
}

async function loadEarlier() {
  const channel = state.channel;
  if (!channel || !state.firstSeq) return;
  const box = $('messages');
  const fromBottom = box.scrollHeight - box.scrollTop;
  const data = await api(`/api/messages?channelId=${encodeURIComponent(channel.id)}&before=${state.firstSeq}&limit=${PAGE}`);
  if (state.channel !== channel) return;
  const messages = (data && data.messages) || [];
  messages.forEach(addMessage);
  $('load-earlier').hidden = messages.length < PAGE;
  box.scrollTop = box.scrollHeight - fromBottom;
}

$('load-earlier').addEventListener('click', () => loadEarlier().catch(showError));

// After the event stream was away: the messages it missed.
async function catchUp() {
  const channel = state.channel;
  if (!channel) return;
  const stick = nearBottom();
  for (;;) {
    const data = await api(`/api/messages?channelId=${encodeURIComponent(channel.id)}&after=${state.lastSeq}&limit=500`);
    if (state.channel !== channel) return;
    const messages = (data && data.messages) || [];
    messages.forEach(addMessage);
    if (messages.length < 500) break;
  }
  if (stick) scrollToBottom();
}

// Keeps the list ordered by sequence number; a message already shown is not added twice.
function addMessage(message) {
  if (!message || !message.id || state.shown.has(message.id) || message.deleted) return;
  const node = renderMessage(message);
  const seq = Number(message.seq) || 0;
  const list = $('message-list');
  let before = null;
  for (const child of list.children) {
    if (Number(child.dataset.seq) > seq) {
      before = child;
      break;
    }
  }
  list.insertBefore(node, before);
  state.shown.set(message.id, node);
  if (seq && (!state.firstSeq || seq < state.firstSeq)) state.firstSeq = seq;
  if (seq > state.lastSeq) state.lastSeq = seq;
}

// The sender's text with each "@name" of its mentions marked.
function mentionText(text, mentions) {
  const names = (Array.isArray(mentions) ? mentions : [])
    .map((m) => (m && typeof m.name === 'string' ? m.name : ''))
    .filter(Boolean)
    .sort((a, b) => b.length - a.length);
  const body = el('div', { className: 'text' });
  if (!names.length) {
    body.textContent = text;
    return body;
  }
  let rest = text;
  while (rest) {
    let at = -1;
    let name = '';
    for (const candidate of names) {
      const i = rest.indexOf('@' + candidate);
      if (i >= 0 && (at < 0 || i < at)) {
        at = i;
        name = candidate;
      }
    }
    if (at < 0) {
      body.append(rest);
      break;
    }
    if (at > 0) body.append(rest.slice(0, at));
    body.append(el('span', { className: 'mention', text: '@' + name }));
    rest = rest.slice(at + name.length + 1);
  }
  return body;
}

function messageImages(images) {
  const box = el('div', { className: 'images' });
  for (const image of Array.isArray(images) ? images : []) {
    const url = typeof image === 'string' ? image : image && (image.url || image.data);
    if (!loadableImage(url)) continue;
    const name = (image && typeof image === 'object' && image.name) || '图片';
    box.append(el('a', { href: url, target: '_blank', rel: 'noopener noreferrer' }, [el('img', { src: url, alt: name, loading: 'lazy' })]));
  }
  return box.children.length ? box : null;
}

// Links a message carries besides its text: web addresses and paths of this site only.
function messageLinks(links) {
  const box = el('ul', { className: 'links' });
  for (const link of Array.isArray(links) ? links : []) {
    const url = typeof link === 'string' ? link : link && link.url;
    if (typeof url !== 'string' || !/^(https?:\/\/|\/(?!\/))/i.test(url)) continue;
    const name = (link && typeof link === 'object' && (link.name || link.title)) || url;
    box.append(el('li', {}, [el('a', { href: url, target: '_blank', rel: 'noopener noreferrer', text: name })]));
  }
  return box.children.length ? box : null;
}

function renderMessage(message) {
  const kind = ['user', 'bot', 'system'].includes(message.kind) ? message.kind : 'user';
  const mine = state.me && message.senderId === state.me.id && kind === 'user';
  const node = el('article', {
    className: `msg ${kind}${mine ? ' mine' : ''}`,
    data: { id: message.id, seq: String(Number(message.seq) || 0), sender: message.senderId || '' },
  });
  if (kind === 'system') {
    node.append(el('div', { className: 'text', text: message.text }));
    return node;
  }
  const head = el('header', {}, [
    el('span', { className: 'who', text: message.senderName || message.senderId || '?' }),
    kind === 'bot' ? el('span', { className: 'badge', text: 'bot' }) : null,
    el('time', { text: formatTime(message.createdAt) }),
  ]);
  if (message.status === 'interrupted') head.append(el('span', { className: 'badge warn', text: '已打断' }));
  if (mine || isAdmin()) {
    head.append(el('button', {
      type: 'button', className: 'link delete', text: '删除', title: '删除这条消息',
      onclick: (event) => deleteMessage(message, event.currentTarget),
    }));
  }
  node.append(head);
  if (kind === 'bot') {
    const body = el('div', { className: 'text markdown' });
    renderMarkdown(body, message.text);
    node.append(body);
  } else if (message.text) {
    node.append(mentionText(message.text, message.mentions));
  }
  const images = messageImages(message.images);
  if (images) node.append(images);
  const links = messageLinks(message.links);
  if (links) node.append(links);
  return node;
}

// A delete button's first click arms it; true on the second click. It disarms after a few
// seconds, or when the focus leaves it, so a stray later click deletes nothing.
function armed(button) {
  if (button.dataset.armed === 'yes') return true;
  const label = button.textContent;
  button.dataset.armed = 'yes';
  button.textContent = '确认删除?';
  const disarm = () => {
    clearTimeout(timer);
    button.removeEventListener('blur', disarm);
    delete button.dataset.armed;
    button.textContent = label;
  };
  const timer = setTimeout(disarm, 5000);
  button.addEventListener('blur', disarm);
  return false;
}

async function deleteMessage(message, button) {
  if (!armed(button)) return;
  try {
    await api('/api/messages/delete', { body: { id: message.id, channelId: message.channelId } });
    removeMessage(message.id);
  } catch (error) {
    showError(error);
  }
}

function removeMessage(id) {
  const node = state.shown.get(id);
  if (node) node.remove();
  state.shown.delete(id);
}

function showNotice(text) {
  const stick = nearBottom();
  // Ordered right after the newest message so far; not stored, so it has no sequence number.
  $('message-list').append(el('article', { className: 'msg system transient', data: { seq: String(state.lastSeq + 0.5) } }, [
    el('div', { className: 'text', text }),
  ]));
  if (stick) scrollToBottom();
}

function showError(error) {
  $('compose-message').textContent = error && error.message ? error.message : String(error);
}

// ---- members, bots at work, stop and steer

async function loadMembers() {
  const space = state.space;
  if (!space) return;
  try {
    const data = await api(`/api/space/members?spaceId=${encodeURIComponent(space.id)}`);
    if (state.space !== space) return;
    state.members = (data && data.members) || [];
  } catch (error) {
    state.members = [];
    $('members').replaceChildren(el('li', { className: 'message', text: error.message }));
    return;
  }
  for (const member of state.members) {
    if (member.kind !== 'bot') continue;
    if (member.busy && member.runningChannelId) {
      typingOf(member.runningChannelId).set(member.userId, member.name || member.userId);
    } else if (!member.busy) {
      // Its end may have gone by while the stream was away.
      for (const working of state.typing.values()) working.delete(member.userId);
    }
  }
  renderMembers();
  renderActivity();
}

function typingOf(channelId) {
  if (!state.typing.has(channelId)) state.typing.set(channelId, new Map());
  return state.typing.get(channelId);
}

function memberName(member) {
  return member.name || member.userId;
}

function renderMembers() {
  const list = $('members');
  list.replaceChildren();
  const bots = state.members.filter((m) => m.kind === 'bot');
  const people = state.members.filter((m) => m.kind !== 'bot');
  for (const bot of bots) {
    const status = bot.failed ? '出错' : bot.busy ? '忙碌' : bot.online ? '在线' : '离线';
    const className = bot.failed ? 'failed' : bot.busy ? 'busy' : bot.online ? 'online' : 'offline';
    list.append(el('li', { className: 'member bot', data: { user: bot.userId } }, [
      el('span', { className: 'dot ' + className, title: status }),
      el('span', { className: 'who', text: memberName(bot) }),
      el('span', { className: 'badge', text: 'bot' }),
      el('span', { className: 'state', text: status }),
      bot.description ? el('p', { className: 'desc', text: bot.description }) : null,
      bot.failed && bot.failReason ? el('p', { className: 'desc warn', text: bot.failReason }) : null,
    ]));
  }
  for (const person of people) {
    list.append(el('li', { className: 'member user', data: { user: person.userId } }, [
      // Whether a person is online is not known: no dot claims it.
      el('span', { className: 'dot person' }),
      el('span', { className: 'who', text: memberName(person) }),
      person.role && person.role !== 'member' ? el('span', { className: 'badge', text: person.role }) : null,
    ]));
  }
}

// The bots at work in the open channel, each with stop and steer. Rows of bots still at work stay
// as they are, so that a steer form being typed in keeps its text and focus over the events.
function renderActivity() {
  const box = $('activity');
  const channelId = state.channel ? state.channel.id : '';
  const working = channelId ? typingOf(channelId) : new Map();
  box.hidden = working.size === 0;
  const rows = new Map();
  for (const row of [...box.children]) {
    if (row.dataset.channel === channelId && working.has(row.dataset.bot)) rows.set(row.dataset.bot, row);
    else row.remove();
  }
  for (const [userId, name] of working) {
    const row = rows.get(userId);
    if (row) row.querySelector('.who').textContent = name;
    else box.append(workingRow(channelId, userId, name));
  }
}

function workingRow(channelId, userId, name) {
  const row = el('div', { className: 'working', data: { bot: userId, channel: channelId } }, [
    el('span', { className: 'typing', 'aria-label': '正在输入' }, [el('i'), el('i'), el('i')]),
    el('span', { className: 'who', text: name }),
    el('span', { text: ' 正在干活…' }),
    el('button', { type: 'button', className: 'small stop', text: '停止', onclick: () => interrupt(userId, 'stop', '', row) }),
    el('button', { type: 'button', className: 'small steer', text: '插话', onclick: () => askSteer(userId, row) }),
    el('span', { className: 'message', role: 'alert' }),
  ]);
  return row;
}

function askSteer(userId, row) {
  const open = row.querySelector('form input');
  if (open) {
    open.focus();
    return;
  }
  const input = el('input', { placeholder: '给它的新指示 (留空则让它收尾)', 'aria-label': '插话内容', autocomplete: 'off' });
  const form = el('form', { className: 'steer-form' }, [input, el('button', { type: 'submit', className: 'small', text: '发送' })]);
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    interrupt(userId, 'steer', input.value.trim(), row);
  });
  row.append(form);
  input.focus();
}

async function interrupt(userId, mode, text, row) {
  const message = row.querySelector('.message');
  message.textContent = '';
  try {
    await api('/api/chat/bots/interrupt', { body: { channelId: state.channel.id, userId, mode, text } });
    const form = row.querySelector('form');
    if (form) form.remove();
  } catch (error) {
    message.textContent = error.message;
  }
}

// ---- composing: @mentions and images

const textarea = $('compose-text');

function pickerCandidates(query) {
  const q = query.toLowerCase();
  const mine = state.me ? state.me.id : '';
  return state.members
    .filter((m) => m.userId !== mine)
    .filter((m) => !q || memberName(m).toLowerCase().includes(q))
    .sort((a, b) => (a.kind === 'bot' ? 0 : 1) - (b.kind === 'bot' ? 0 : 1));
}

function closePicker() {
  state.picker.open = false;
  $('mention-picker').hidden = true;
}

function renderPicker() {
  const list = $('mention-picker');
  list.replaceChildren();
  state.picker.items.forEach((member, i) => {
    const item = el('li', {
      role: 'option',
      className: i === state.picker.active ? 'active' : '',
      'aria-selected': String(i === state.picker.active),
      data: { user: member.userId },
    }, [
      el('span', { className: 'who', text: memberName(member) }),
      member.kind === 'bot' ? el('span', { className: 'badge', text: 'bot' }) : null,
      member.kind === 'bot' && !member.online ? el('span', { className: 'state', text: '离线' }) : null,
    ]);
    // mousedown keeps the focus in the text box.
    item.addEventListener('mousedown', (event) => {
      event.preventDefault();
      choose(member);
    });
    list.append(item);
  });
  list.hidden = state.picker.items.length === 0;
}

// Opens the picker when the caret stands after "@" and a partial name.
function updatePicker() {
  const before = textarea.value.slice(0, textarea.selectionStart);
  const match = /(^|\s)@([^\s@]*)$/.exec(before);
  if (!match) {
    closePicker();
    return;
  }
  state.picker.open = true;
  state.picker.start = before.length - match[2].length - 1;
  state.picker.items = pickerCandidates(match[2]);
  state.picker.active = 0;
  renderPicker();
}

function choose(member) {
  const name = memberName(member);
  const value = textarea.value;
  const caret = textarea.selectionStart;
  const insert = '@' + name + ' ';
  textarea.value = value.slice(0, state.picker.start) + insert + value.slice(caret);
  const at = state.picker.start + insert.length;
  textarea.setSelectionRange(at, at);
  if (!state.mentions.some((m) => m.id === member.userId)) {
    state.mentions.push({ kind: member.kind === 'bot' ? 'bot' : 'user', id: member.userId, name });
  }
  closePicker();
  textarea.focus();
}

textarea.addEventListener('input', () => {
  updatePicker();
  autoSize();
});
textarea.addEventListener('click', updatePicker);
// Closed a moment after the focus leaves (a click on an entry comes first), unless it came back
// meanwhile: the picker of a name typed since then stays.
textarea.addEventListener('blur', () => setTimeout(() => {
  if (document.activeElement !== textarea) closePicker();
}, 150));
textarea.addEventListener('keydown', (event) => {
  if (event.isComposing) return;
  if (state.picker.open && state.picker.items.length) {
    if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
      event.preventDefault();
      const n = state.picker.items.length;
      state.picker.active = (state.picker.active + (event.key === 'ArrowDown' ? 1 : n - 1)) % n;
      renderPicker();
      return;
    }
    if (event.key === 'Enter' || event.key === 'Tab') {
      event.preventDefault();
      choose(state.picker.items[state.picker.active]);
      return;
    }
    if (event.key === 'Escape') {
      closePicker();
      return;
    }
  }
  if (event.key === 'Enter' && !event.shiftKey) {
    event.preventDefault();
    $('composer').requestSubmit();
  }
});

$('mention-button').addEventListener('click', () => {
  const caret = textarea.selectionStart;
  const value = textarea.value;
  const gap = caret > 0 && !/\s/.test(value[caret - 1]) ? ' ' : '';
  textarea.value = value.slice(0, caret) + gap + '@' + value.slice(caret);
  const at = caret + gap.length + 1;
  textarea.focus();
  textarea.setSelectionRange(at, at);
  updatePicker();
});

function autoSize() {
  textarea.classList.toggle('tall', textarea.value.split('\n').length > 2 || textarea.value.length > 160);
}

function readAsDataUrl(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.addEventListener('load', () => resolve(String(reader.result)));
    reader.addEventListener('error', () => reject(reader.error));
    reader.readAsDataURL(file);
  });
}

async function attachImages(files) {
  const message = $('compose-message');
  message.textContent = '';
  for (const file of files) {
    if (!IMAGE_TYPES.includes(file.type)) {
      message.textContent = `不支持的图片类型: ${file.type || file.name}（支持 png、jpeg、gif、webp）`;
      continue;
    }
    if (state.images.length >= MAX_IMAGES) {
      message.textContent = '最多 8 张图片';
      break;
    }
    const data = await readAsDataUrl(file);
    if (data.length > MAX_IMAGE_TEXT) {
      message.textContent = '单张图片超过 8MB，压缩后再试';
      continue;
    }
    state.images.push({ name: file.name || 'image', type: file.type, data });
  }
  renderAttachments();
}

function renderAttachments() {
  const box = $('attachments');
  box.replaceChildren();
  state.images.forEach((image, i) => {
    box.append(el('figure', {}, [
      el('img', { src: image.data, alt: image.name }),
      el('button', {
        type: 'button', className: 'remove', text: '×', title: '移除', 'aria-label': '移除 ' + image.name,
        onclick: () => {
          state.images.splice(i, 1);
          renderAttachments();
        },
      }),
    ]));
  });
  box.hidden = state.images.length === 0;
}

// The file inputs stay hidden; their buttons open them, from the keyboard too.
$('attach-button').addEventListener('click', () => $('image-input').click());
$('upload-button').addEventListener('click', () => $('upload-input').click());

$('image-input').addEventListener('change', async (event) => {
  await attachImages([...event.target.files]);
  event.target.value = '';
});
textarea.addEventListener('paste', (event) => {
  const files = [...(event.clipboardData ? event.clipboardData.files : [])].filter((f) => f.type.startsWith('image/'));
  if (files.length) {
    event.preventDefault();
    attachImages(files);
  }
});

// A message's body is small (the server's cap on posted JSON), so its images go to the channel's
// file space first, under names of their own, and the message refers to them by URL.
async function uploadImage(channelId, image) {
  const ext = { 'image/png': 'png', 'image/jpeg': 'jpg', 'image/gif': 'gif', 'image/webp': 'webp' }[image.type];
  const random = [...crypto.getRandomValues(new Uint8Array(6))].map((b) => b.toString(16).padStart(2, '0')).join('');
  const name = `${Date.now()}-${random}.${ext}`;
  const data = image.data.slice(image.data.indexOf(',') + 1);
  const stored = await api('/api/space/files/upload', { body: { channelId, dir: IMAGE_DIR, name, data } });
  return { url: spaceUrl(channelId, stored.path), name: image.name };
}

// The mentions of a text: the members picked, and each "@name" of a member of the space (bot or
// person) typed in full; `unknown` holds the typed names that match nobody.
function mentionsOf(text) {
  const mentions = state.mentions.filter((m) => text.includes('@' + m.name));
  const byLength = [...state.members].sort((a, b) => memberName(b).length - memberName(a).length);
  const unknown = [];
  const at = /(^|\s)@/g;
  for (let match = at.exec(text); match; match = at.exec(text)) {
    const rest = text.slice(match.index + match[0].length);
    const member = byLength.find((m) => rest.startsWith(memberName(m)) && !/^[A-Za-z0-9_-]/.test(rest.slice(memberName(m).length)));
    if (!member) {
      const word = /^[^\s@]+/.exec(rest);
      if (word && !unknown.includes(word[0])) unknown.push(word[0]);
    } else if ((!state.me || member.userId !== state.me.id) && !mentions.some((m) => m.id === member.userId)) {
      mentions.push({ kind: member.kind === 'bot' ? 'bot' : 'user', id: member.userId, name: memberName(member) });
    }
  }
  return { mentions, unknown };
}

$('composer').addEventListener('submit', async (event) => {
  event.preventDefault();
  if (!state.channel) return;
  const text = textarea.value;
  if (!text.trim() && !state.images.length) return;
  const channelId = state.channel.id;
  const { mentions, unknown } = mentionsOf(text);
  const send = $('send');
  send.disabled = true;
  $('compose-message').textContent = '';
  try {
    const images = [];
    for (const image of state.images) images.push(await uploadImage(channelId, image));
    const reply = await api('/api/messages', { body: { channelId, text, mentions, images } });
    textarea.value = '';
    state.mentions = [];
    state.images = [];
    renderAttachments();
    autoSize();
    if (reply && reply.message) addMessage(reply.message);
    scrollToBottom();
    if (unknown.length) {
      $('compose-message').textContent = `这个空间里没有 ${unknown.map((name) => '@' + name).join('、')}, 没有人收到提醒`;
    }
  } catch (error) {
    showError(error);
  } finally {
    send.disabled = false;
  }
});

// ---- the channel's file space

function spaceUrl(channelId, path) {
  return '/space/' + encodeURIComponent(channelId) + '/' + path.split('/').map(encodeURIComponent).join('/');
}

function filesMessage(text) {
  $('files-message').textContent = text || '';
}

async function listFiles() {
  const channel = state.channel;
  if (!channel) return;
  try {
    const data = await api(`/api/space/files?channelId=${encodeURIComponent(channel.id)}&dir=${encodeURIComponent(state.fileDir)}`);
    if (state.channel !== channel) return;
    state.fileDir = data.dir || '';
    renderFiles(data);
  } catch (error) {
    filesMessage(error.message);
  }
}

function renderCrumbs() {
  const box = $('crumbs');
  box.replaceChildren(el('button', { type: 'button', className: 'link', text: '根目录', onclick: () => enterDir('') }));
  let path = '';
  for (const part of state.fileDir.split('/').filter(Boolean)) {
    path = path ? path + '/' + part : part;
    const target = path;
    box.append(el('span', { className: 'sep', text: '/' }),
      el('button', { type: 'button', className: 'link', text: part, onclick: () => enterDir(target) }));
  }
}

function enterDir(path) {
  state.fileDir = path;
  filesMessage('');
  closeNameForm();
  listFiles();
}

function entryActions(entry) {
  return el('span', { className: 'actions' }, [
    el('button', { type: 'button', className: 'link rename', text: '改名', onclick: () => askName('rename', entry) }),
    el('button', { type: 'button', className: 'link delete', text: '删除', onclick: (event) => deleteEntry(entry, event.currentTarget) }),
  ]);
}

function renderFiles(data) {
  renderCrumbs();
  const list = $('files');
  list.replaceChildren();
  for (const dir of data.dirs || []) {
    list.append(el('li', { className: 'entry dir', data: { path: dir.path } }, [
      el('button', { type: 'button', className: 'link name', text: '📁 ' + dir.name, onclick: () => enterDir(dir.path) }),
      entryActions(dir),
    ]));
  }
  for (const file of data.files || []) {
    // The download route serves files at least one folder deep.
    const name = state.fileDir
      ? el('a', { className: 'name', href: spaceUrl(state.channel.id, file.path), target: '_blank', rel: 'noopener', text: file.name })
      : el('span', { className: 'name', text: file.name, title: '放进文件夹后才能打开' });
    list.append(el('li', { className: 'entry file', data: { path: file.path } }, [
      name,
      el('span', { className: 'size', text: formatSize(file.size) }),
      entryActions(file),
    ]));
  }
  if (!list.children.length) list.append(el('li', { className: 'empty', text: '这里还没有文件' }));
}

let nameAction = null;

function askName(kind, entry) {
  nameAction = { kind, entry };
  const input = $('name-input');
  input.value = entry ? entry.name : '';
  input.placeholder = kind === 'mkdir' ? '新文件夹名' : '新名称';
  $('name-form').hidden = false;
  input.focus();
  input.select();
}

function closeNameForm() {
  nameAction = null;
  $('name-form').hidden = true;
}

$('new-folder').addEventListener('click', () => askName('mkdir', null));
$('name-cancel').addEventListener('click', closeNameForm);
$('name-form').addEventListener('submit', async (event) => {
  event.preventDefault();
  const name = $('name-input').value.trim();
  if (!name || !nameAction) return;
  const channelId = state.channel.id;
  try {
    if (nameAction.kind === 'mkdir') {
      await api('/api/space/files/mkdir', { body: { channelId, dir: state.fileDir, name } });
    } else {
      await api('/api/space/files/rename', { body: { channelId, path: nameAction.entry.path, name } });
    }
    closeNameForm();
    filesMessage('');
    await listFiles();
  } catch (error) {
    filesMessage(error.message);
  }
});

async function deleteEntry(entry, button) {
  if (!armed(button)) return;
  try {
    await api('/api/space/files/delete', { body: { channelId: state.channel.id, path: entry.path } });
    filesMessage('');
    await listFiles();
  } catch (error) {
    filesMessage(error.message);
  }
}

$('upload-input').addEventListener('change', async (event) => {
  const files = [...event.target.files];
  event.target.value = '';
  filesMessage('');
  for (const file of files) {
    try {
      const url = await readAsDataUrl(file);
      const data = url.slice(url.indexOf(',') + 1);
      await api('/api/space/files/upload', { body: { channelId: state.channel.id, dir: state.fileDir, name: file.name, data } });
    } catch (error) {
      filesMessage(`${file.name}: ${error.message}`);
    }
  }
  await listFiles();
});

// ---- live events

function inOpenSpace(spaceId) {
  return state.space && state.space.id === spaceId;
}

const handlers = {
  chat(message) {
    if (!state.channel || message.channelId !== state.channel.id) return;
    const stick = nearBottom();
    addMessage(message);
    if (stick) scrollToBottom();
  },
  chat_delete(event) {
    if (state.channel && event.channelId === state.channel.id) removeMessage(event.id);
  },
  chat_typing(event) {
    const working = typingOf(event.channelId);
    if (event.on) working.set(event.userId, event.botName || event.userId);
    else working.delete(event.userId);
    if (state.channel && event.channelId === state.channel.id) renderActivity();
  },
  chat_bot_state(event) {
    if (!inOpenSpace(event.spaceId)) return;
    const states = new Map((event.bots || []).map((bot) => [bot.userId, bot]));
    state.members = state.members.map((m) => (m.kind === 'bot' && states.has(m.userId) ? states.get(m.userId) : m));
    // A bot that is no longer busy is not at work anywhere.
    for (const bot of states.values()) {
      if (!bot.busy) for (const working of state.typing.values()) working.delete(bot.userId);
    }
    renderMembers();
    renderActivity();
  },
  chat_system(event) {
    if (state.channel && event.channelId === state.channel.id) showNotice(event.text);
  },
  channel() {
    loadChannels().catch(() => {});
  },
};

function onStreamState(now) {
  $('stream-state').dataset.state = now;
  $('stream-state').title = now === 'open' ? '实时连接正常' : '实时连接中断, 正在重连…';
  if (now !== 'open') {
    // A session that ended while the stream was away: the API call goes to the sign-in page.
    api('/api/auth/me').catch(() => {});
    return;
  }
  if (state.streamOpened) {
    catchUp().catch(() => {});
    loadMembers().catch(() => {});
  }
  state.streamOpened = true;
}

// ---- start

$('logout').addEventListener('click', async () => {
  try {
    await api('/api/auth/logout', { body: {} });
  } finally {
    location.href = '/login';
  }
});

async function start() {
  state.me = await api('/api/auth/me');
  $('me-name').textContent = state.me.name || '';
  $('logout').before(passwordButton('link'));
  $('manage-link').hidden = !isAdmin();
  $('console-link').hidden = !isAdmin();
  openEvents(handlers, { onState: onStreamState });
  await loadChannels();
  document.body.dataset.ready = 'yes';
}

start().catch((error) => {
  $('no-channel').hidden = false;
  $('no-channel').textContent = error.message;
});
