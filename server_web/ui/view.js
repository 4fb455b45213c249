// What the console, the management page and the mobile page share: DOM building that only ever
// sets textContent, the page header, tabs, the labels of states, and time formats.
import { api } from '/common.js';
import { passwordButton } from '/ui/password.js';

// el('button', { class: 'small', text: '启动', data: { agent: name }, on: { click } }, child...)
export function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (value === undefined || value === null || value === false) continue;
    if (key === 'text') node.textContent = String(value);
    else if (key === 'class') node.className = value;
    else if (key === 'data') Object.assign(node.dataset, value);
    else if (key === 'on') for (const [name, handle] of Object.entries(value)) node.addEventListener(name, handle);
    else if (key in node && typeof node[key] === 'boolean') node[key] = Boolean(value);
    else if (key === 'value') node.value = String(value);
    else node.setAttribute(key, value === true ? '' : String(value));
  }
  for (const child of children.flat()) {
    if (child === null || child === undefined || child === false) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

export function button(text, click, extraClass = '') {
  return el('button', { type: 'button', class: ('small ' + extraClass).trim(), text, on: { click } });
}

// The one row of an empty table.
export function emptyRow(columns, text) {
  return el('tr', { class: 'empty' }, el('td', { colspan: columns, class: 'meta', text }));
}

export function clear(node) {
  node.replaceChildren();
  return node;
}

export const TASK_STATES = {
  TASK_STATE_SUBMITTED: '已提交',
  TASK_STATE_WORKING: '执行中',
  TASK_STATE_INPUT_REQUIRED: '等待输入',
  TASK_STATE_AUTH_REQUIRED: '等待授权',
  TASK_STATE_COMPLETED: '已完成',
  TASK_STATE_FAILED: '失败',
  TASK_STATE_CANCELED: '已取消',
  TASK_STATE_REJECTED: '已拒绝',
  TASK_STATE_UNSPECIFIED: '结果未知',
};

const ACTIVE_TASK_STATES = new Set(['TASK_STATE_SUBMITTED', 'TASK_STATE_WORKING', 'TASK_STATE_INPUT_REQUIRED',
  'TASK_STATE_AUTH_REQUIRED']);

export function taskActive(state) {
  return ACTIVE_TASK_STATES.has(state);
}

export const AGENT_STATES = { running: '运行中', starting: '启动中', stopped: '已停止' };

// A badge whose look follows the state (data-state), whose text is the label.
export function badge(labels, state) {
  return el('span', { class: 'badge', data: { state: state || '' }, text: labels[state] || state || '—' });
}

export function taskBadge(state) {
  return badge(TASK_STATES, state);
}

export function fmtTime(ms) {
  const value = Number(ms);
  if (!value || value <= 0) return '—';
  const d = new Date(value);
  const pad = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
}

export function fmtDuration(ms) {
  const exact = Math.max(0, Math.round(Number(ms) || 0));
  if (!exact) return '—';
  if (exact < 1000) return `${exact} 毫秒`;
  const value = Math.round(exact / 1000);
  const h = Math.floor(value / 3600);
  const m = Math.floor((value % 3600) / 60);
  const s = value % 60;
  return h ? `${h} 时 ${m} 分` : m ? `${m} 分 ${s} 秒` : `${s} 秒`;
}

export function fmtBytes(n) {
  const value = Number(n) || 0;
  if (value < 1024) return `${value} B`;
  if (value < 1048576) return `${(value / 1024).toFixed(1)} KB`;
  return `${(value / 1048576).toFixed(1)} MB`;
}

// A line of feedback under a form: `kind` "error" or "ok".
export function say(node, text, kind = 'error') {
  node.textContent = text || '';
  node.dataset.kind = kind;
}

// An API read whose failure is said in `out`: the answer, or null.
export async function read(path, out) {
  try {
    return await api(path);
  } catch (error) {
    say(out, error.message);
    return null;
  }
}

// Runs `work` with the button `control` disabled; an error's text lands in `out` when one is given (which
// is cleared first, so that what `work` says there stays).
export async function act(control, work, out) {
  if (control) control.disabled = true;
  if (out) say(out, '');
  try {
    return await work();
  } catch (error) {
    if (out) say(out, error.message);
    return undefined;
  } finally {
    if (control) control.disabled = false;
  }
}

// The header of the signed-in pages: where one is, where one can go, who one is, sign-out.
export function mountHeader(current, me) {
  const links = [['/agent', '控制台'], ['/manage', '管理'], ['/chat', '群聊']];
  const nav = el('nav', { class: 'bar-links' }, links.map(([href, label]) =>
    el('a', { href, text: label, 'aria-current': href === current ? 'page' : null })));
  const logout = el('button', { type: 'button', class: 'ghost', id: 'logout', text: '退出' });
  logout.addEventListener('click', async () => {
    try {
      await api('/api/auth/logout', { body: {} });
    } finally {
      location.href = '/login';
    }
  });
  const header = el('header', { class: 'bar' }, el('strong', { class: 'brand', text: 'qvcenter' }), nav,
    el('span', { class: 'who', id: 'me', text: me ? `${me.name} (${me.role})` : '' }), passwordButton('ghost'), logout);
  document.body.prepend(header);
  return header;
}

// The start of an administrator's page: members go to the chat page, a missing session to the
// sign-in page (through api()); administrators get the header, then `start(me)` runs.
export async function startAdminPage(current, start) {
  let me;
  try {
    me = await api('/api/auth/me');
  } catch (error) {
    if (error.status !== 401) document.body.prepend(el('p', { class: 'note', text: error.message }));
    return;
  }
  if (!me || !me.admin) {
    location.replace('/chat');
    return;
  }
  mountHeader(current, me);
  start(me);
}

// Tabs: buttons [data-tab] show the section #tab-<name> and hide the others; the choice is kept
// in ?tab= so that a reload or a link opens the same tab. `onShow(name)` runs on every switch.
// They are a tab list: Tab reaches the chosen tab, the arrow keys move between tabs.
export function mountTabs(container, onShow) {
  const buttons = [...container.querySelectorAll('[data-tab]')];
  container.setAttribute('role', 'tablist');
  for (const button of buttons) {
    button.setAttribute('role', 'tab');
    button.id = 'tab-button-' + button.dataset.tab;
    button.setAttribute('aria-controls', 'tab-' + button.dataset.tab);
    const section = document.getElementById('tab-' + button.dataset.tab);
    if (section) {
      section.setAttribute('role', 'tabpanel');
      section.setAttribute('aria-labelledby', button.id);
    }
  }
  const show = (name, push) => {
    if (!buttons.some((b) => b.dataset.tab === name)) name = buttons[0].dataset.tab;
    for (const button of buttons) {
      const on = button.dataset.tab === name;
      button.setAttribute('aria-selected', on ? 'true' : 'false');
      button.tabIndex = on ? 0 : -1;
      const section = document.getElementById('tab-' + button.dataset.tab);
      if (section) section.hidden = !on;
    }
    if (push) {
      const url = new URL(location.href);
      url.searchParams.set('tab', name);
      history.replaceState(null, '', url);
    }
    if (onShow) onShow(name);
  };
  for (const button of buttons) button.addEventListener('click', () => show(button.dataset.tab, true));
  container.addEventListener('keydown', (event) => {
    const at = buttons.indexOf(document.activeElement);
    const step = { ArrowRight: 1, ArrowDown: 1, ArrowLeft: -1, ArrowUp: -1 }[event.key];
    if (at < 0 || !step) return;
    event.preventDefault();
    const next = buttons[(at + step + buttons.length) % buttons.length];
    next.focus();
    show(next.dataset.tab, true);
  });
  show(new URLSearchParams(location.search).get('tab') || '', false);
  return show;
}

// Runs `work` once the calls have paused for `ms`, with the last call's arguments.
export function debounce(work, ms) {
  let timer = 0;
  return (...args) => {
    clearTimeout(timer);
    timer = setTimeout(() => work(...args), ms);
  };
}
