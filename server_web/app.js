// The console: the agents (managed, online, known, one agent's detail and logs), the tasks
// (submitting, the list, one task's live events and result, cancel and delete) and an agent's
// remote files. Each part works on the elements its page holds: the mobile page has the lists and
// a task's events only. Everything from the server is shown as text.
import { api, openEvents } from '/common.js';
import { renderMarkdown } from '/ui/markdown.js';
import {
  AGENT_STATES, TASK_STATES, act, badge, button, clear, debounce, el, emptyRow, fmtBytes, fmtDuration, fmtTime,
  mountTabs, read, say, taskActive, taskBadge,
} from '/ui/view.js';

const $ = (id) => document.getElementById(id);

const EVENT_LABELS = { submitted: '提交', task_start: '开始', task_end: '结束', context_compress: '压缩上下文' };

// The managed-agent routes answer {ok, msg}; the others {error}.
const failText = (error) => (error.data && typeof error.data.msg === 'string' && error.data.msg) || error.message;

// The console's sections, with the same ids on both pages; the mobile page leaves out the
// server line, the offline agents, an agent's detail and logs, and the files.
function buildPage(root, desktop) {
  // Until its first answer a table says that it is reading.
  const table = (id, headers) => el('div', { class: 'scroll' }, el('table', { class: 'list', id },
    el('thead', {}, el('tr', {}, headers.map((text) => el('th', { text })))), el('tbody', {}, emptyRow(headers.length, '读取中…'))));
  const note = (id) => el('p', { class: 'note', id, role: 'alert' });
  const small = (id, text, extra = '') => el('button', { type: 'button', class: `small ${extra}`.trim(), id, text });
  const field = (label, control) => el('label', {}, label, control);
  const tabs = [['agents', 'Agent'], ['tasks', '任务']].concat(desktop ? [['files', '文件']] : []);
  root.append(...[
    el('p', { class: 'stream', id: 'stream-state', data: { state: 'closed' }, text: '实时连接: 连接中…' }),
    el('nav', { class: 'tabs', id: 'tabs' }, tabs.map(([tab, text]) => el('button', { type: 'button', data: { tab }, text }))),
    el('section', { id: 'tab-agents', hidden: true },
      desktop ? el('section', { class: 'panel' }, el('h2', { text: '服务器' }), el('p', { class: 'meta', id: 'server-status', text: '—' })) : null,
      el('section', { class: 'panel' }, el('h2', { text: '托管 Agent' }), note('managed-message'),
        table('managed', ['名称', '状态', '启动时间', '操作'])),
      el('section', { class: 'panel' }, el('h2', { text: '在线 Agent' }),
        table('online', ['Agent', '模型', '状态', '当前任务', '最后心跳', '操作'])),
      desktop ? el('section', { class: 'panel' }, el('h2', { text: '离线 Agent' }), note('known-message'),
        table('known', ['Agent', '首次出现', '最后出现', '连接次数', '操作'])) : null,
      desktop ? el('section', { class: 'panel', id: 'agent-detail', hidden: true },
        el('h2', {}, 'Agent 详情 ', el('span', { id: 'agent-detail-id' })), el('dl', { class: 'facts', id: 'agent-facts' }),
        el('h3', { text: '技能' }), el('ul', { class: 'plain', id: 'agent-skills' }),
        el('h3', { text: '最近任务' }), el('ul', { class: 'plain', id: 'agent-tasks' })) : null,
      desktop ? el('section', { class: 'panel', id: 'agent-logs', hidden: true },
        el('h2', {}, '日志 ', el('span', { id: 'agent-logs-name' })),
        el('div', { class: 'row' }, small('agent-logs-refresh', '刷新'), small('agent-logs-close', '关闭', 'ghost')),
        el('pre', { class: 'log', id: 'agent-logs-text' })) : null),
    el('section', { id: 'tab-tasks', hidden: true },
      el('section', { class: 'panel' }, el('h2', { text: '新任务' }),
        el('form', { id: 'task-form', class: 'stack', novalidate: true },
          field('Agent', el('select', { name: 'agentId' }, el('option', { value: '', text: '自动(唯一在线的 agent)' }))),
          field('指令', el('textarea', { name: 'text', rows: 3, required: true })),
          field('模型(可空)', el('input', { name: 'modelName', autocomplete: 'off' })),
          el('button', { type: 'submit', text: '提交' }), note('task-form-message'))),
      el('section', { class: 'panel' }, el('h2', {}, '任务 ', small('tasks-refresh', '刷新', 'ghost')),
        table('task-list', ['任务', 'Agent', '状态', '指令', '开始'])),
      el('section', { class: 'panel', id: 'task-detail', hidden: true },
        el('h2', {}, '任务 ', el('span', { id: 'task-id' }), ' ', el('span', { id: 'task-state' })),
        el('dl', { class: 'facts', id: 'task-facts' }),
        el('div', { class: 'row' }, small('task-cancel', '取消'), small('task-delete', '删除', 'danger'),
          desktop ? small('task-prompt', '系统提示词', 'ghost') : null),
        el('p', { class: 'meta', id: 'task-cancel-note', hidden: true,
          text: '只有这个页面提交、还在等结果的任务能取消 (刷新或别处提交的不行); 「删除」会请 agent 停下, 并删掉记录。' }),
        note('task-message'),
        el('h3', { text: '事件' }), el('ol', { class: 'events', id: 'task-events' }),
        el('h3', { text: '结果' }), el('div', { class: 'result', id: 'task-result' }),
        desktop ? el('pre', { class: 'log', id: 'task-system-prompt', hidden: true }) : null)),
    desktop ? el('section', { id: 'tab-files', hidden: true },
      el('section', { class: 'panel' }, el('h2', { text: '远端文件' }),
        el('form', { id: 'fs-form', class: 'inline', novalidate: true },
          el('select', { name: 'agentId', 'aria-label': 'Agent' }),
          el('input', { name: 'path', placeholder: '目录(空: agent 的工作区)', 'aria-label': '目录' }),
          el('button', { type: 'submit', class: 'small', text: '打开' }),
          el('button', { type: 'button', class: 'small ghost', id: 'fs-up', text: '上一级', disabled: true })),
        el('form', { id: 'fs-create', class: 'inline', novalidate: true },
          el('input', { name: 'name', placeholder: '新建的名字', 'aria-label': '名字' }),
          el('select', { name: 'kind', 'aria-label': '类型' },
            el('option', { value: 'file', text: '文件' }), el('option', { value: 'dir', text: '目录' })),
          el('button', { type: 'submit', class: 'small', text: '新建' })),
        note('fs-message'), el('p', { class: 'meta', id: 'fs-path' }), el('ul', { class: 'files', id: 'fs-list' }),
        el('pre', { class: 'log', id: 'fs-view', hidden: true }))) : null,
  ].filter(Boolean));
}

// On the phone a table's rows are cards without the head: each cell carries its column's name.
function labelCells(table) {
  const names = [...table.tHead.rows[0].cells].map((th) => th.textContent);
  const label = () => {
    for (const row of table.tBodies[0].rows) {
      if (row.classList.contains('empty')) continue;
      [...row.cells].forEach((cell, i) => { cell.dataset.label = names[i] || ''; });
    }
  };
  new MutationObserver(label).observe(table.tBodies[0], { childList: true, subtree: true });
  label();
}

export function startConsole() {
  const desktop = document.body.dataset.layout !== 'mobile';
  buildPage(document.getElementById('console'), desktop);
  if (!desktop) document.querySelectorAll('table.list').forEach(labelCells);
  const shared = { online: [], managed: [], known: [], rootOf: (id) => {
    const agent = shared.online.find((a) => a.agentId === id);
    return agent ? agent.rootDir || agent.project || '' : '';
  } };
  const files = $('tab-files') ? filesView(shared) : null;
  const tasks = tasksView(shared);
  const agents = agentsView(shared, {
    onChange: () => {
      tasks.agentsChanged();
      if (files) files.agentsChanged();
    },
    openFiles: (id) => {
      showTab('files');
      if (files) files.open(id, '');
    },
    newTask: (id) => {
      showTab('tasks');
      tasks.chooseAgent(id);
    },
    openTask: (id) => {
      showTab('tasks');
      tasks.open(id);
    },
  });
  const showTab = mountTabs($('tabs'), (name) => {
    if (name === 'tasks') tasks.refresh();
  });
  const stream = $('stream-state');
  let opened = false;
  openEvents({
    hello: (data) => agents.setOnline(data.agents),
    agents: (data) => agents.setOnline(data.agents),
    task: (data) => tasks.onPageEvent(data),
    deleted: (data) => tasks.onDeleted(data.taskId),
  }, {
    onState: (state) => {
      stream.dataset.state = state;
      stream.textContent = state === 'open' ? '实时连接: 已连接' : '实时连接: 已断开, 正在重连…';
      // Back after a break: what failed meanwhile is read again, and its error texts go.
      if (state === 'open' && opened) {
        for (const note of document.querySelectorAll('.note[data-kind=error]')) say(note, '');
        agents.refresh();
        tasks.refresh();
      }
      if (state === 'open') opened = true;
    },
  });
  agents.refresh();
  tasks.refresh();
}

function agentsView(shared, hooks) {
  const managedBody = $('managed').tBodies[0];
  const onlineBody = $('online').tBodies[0];
  const knownBody = $('known') ? $('known').tBodies[0] : null;
  const managedMessage = $('managed-message');
  let onlineIds = '';
  let logsName = '';
  // The server's line; its uptime goes on counting between reads.
  let serverLine = '';
  let startedAt = 0;
  const showServer = () => {
    if (serverLine) $('server-status').textContent = serverLine + fmtDuration(Date.now() - startedAt);
  };
  if ($('server-status')) setInterval(showServer, 1000);

  const refresh = async () => {
    const status = await read('/api/status', managedMessage);
    if (!status) return;
    shared.managed = status.agents || [];
    shared.known = status.known || [];
    showOnline(status.online || []);
    if ($('server-status')) {
      const hub = status.hub || {};
      serverLine = `网页端口 ${status.http ? status.http.port : '?'} · 控制面 ${hub.bind}:${hub.port} `
        + `(${hub.listening ? '监听中' : '未监听'}) · 已运行 `;
      startedAt = Date.now() - (Number(status.uptimeMs) || 0);
      showServer();
    }
    renderManaged();
    renderKnown();
  };
  const later = debounce(refresh, 300);

  function showOnline(list) {
    shared.online = Array.isArray(list) ? list : [];
    onlineIds = shared.online.map((a) => a.agentId).join('\n');
    renderOnline();
    hooks.onChange();
  }

  function actionButton(label, action, name, disabled, extraClass = '') {
    return el('button', {
      type: 'button', class: ('small ' + extraClass).trim(), text: label, disabled, data: { action },
      on: {
        click: (event) => act(event.currentTarget, async () => {
          const question = { stop: `停止 ${name}? 它正在做的任务会中断。`, restart: `重启 ${name}? 它正在做的任务会中断。` }[action];
          if (question && !confirm(question)) return;
          try {
            const answer = await api(`/api/agents/${action}?name=${encodeURIComponent(name)}`, { body: {} });
            say(managedMessage, `${name}: ${answer.msg}`, 'ok');
          } catch (error) {
            say(managedMessage, `${name}: ${failText(error)}`);
          }
          await refresh();
        }),
      },
    });
  }

  function renderManaged() {
    clear(managedBody);
    if (!shared.managed.length) managedBody.append(emptyRow(4, '配置里没有托管 agent'));
    for (const agent of shared.managed) {
      const stopped = agent.state === 'stopped';
      managedBody.append(el('tr', { data: { agent: agent.name, state: agent.state } },
        el('td', { text: agent.name }),
        el('td', {}, badge(AGENT_STATES, agent.state)),
        el('td', { text: stopped ? '—' : fmtTime(agent.startTime) }),
        el('td', { class: 'actions' },
          actionButton('启动', 'start', agent.name, !stopped),
          actionButton('停止', 'stop', agent.name, stopped, 'danger'),
          actionButton('重启', 'restart', agent.name, false),
          $('agent-logs') ? button('日志', () => openLogs(agent.name), 'ghost') : null)));
    }
  }

  function renderOnline() {
    clear(onlineBody);
    if (!shared.online.length) onlineBody.append(emptyRow(6, '没有在线的 agent'));
    for (const agent of shared.online) {
      const busy = Boolean(agent.busy);
      onlineBody.append(el('tr', { data: { agent: agent.agentId } },
        el('td', {}, el('strong', { text: agent.agentId }),
          agent.name && agent.name !== agent.agentId ? el('span', { class: 'meta', text: ` ${agent.name}` }) : null),
        el('td', { text: agent.modelName || '—' }),
        el('td', {}, badge({ busy: agent.round > 0 ? `忙(第 ${agent.round} 轮)` : '忙', idle: '空闲' }, busy ? 'busy' : 'idle')),
        el('td', {}, busy && agent.taskId ? el('button', {
          type: 'button', class: 'link', text: agent.taskId, on: { click: () => hooks.openTask(agent.taskId) },
        }) : '—'),
        el('td', { text: fmtTime(agent.lastSeen) }),
        el('td', { class: 'actions' },
          button('派任务', () => hooks.newTask(agent.agentId)),
          $('agent-detail') ? button('详情', () => openDetail(agent.agentId), 'ghost') : null,
          $('tab-files') ? button('文件', () => hooks.openFiles(agent.agentId), 'ghost') : null)));
    }
  }

  function renderKnown() {
    if (!knownBody) return;
    clear(knownBody);
    const offline = shared.known.filter((a) => !a.online);
    if (!offline.length) knownBody.append(emptyRow(5, '没有离线的 agent'));
    for (const agent of offline) {
      knownBody.append(el('tr', { data: { agent: agent.agentId } },
        el('td', {}, el('strong', { text: agent.agentId }),
          agent.name && agent.name !== agent.agentId ? el('span', { class: 'meta', text: ` ${agent.name}` }) : null),
        el('td', { text: fmtTime(agent.firstSeen) }),
        el('td', { text: fmtTime(agent.lastSeen) }),
        el('td', { text: String(agent.connects || 0) }),
        el('td', { class: 'actions' },
          $('agent-detail') ? button('详情', () => openDetail(agent.agentId), 'ghost') : null,
          el('button', {
            type: 'button', class: 'small danger', text: '忘记',
            on: {
              click: (event) => act(event.currentTarget, async () => {
                if (!confirm(`从列表里删除 ${agent.agentId}? 任务记录保留。`)) return;
                const answer = await api(`/api/agent/forget?agentId=${encodeURIComponent(agent.agentId)}`, { body: {} });
                say($('known-message'), answer.note, 'ok');
                await refresh();
              }, $('known-message')),
            },
          }))));
    }
  }

  async function openDetail(id) {
    const panel = $('agent-detail');
    const detail = await read(`/api/agent?id=${encodeURIComponent(id)}`, managedMessage);
    if (!detail) return;
    panel.hidden = false;
    $('agent-detail-id').textContent = id;
    const info = detail.info || {};
    const card = detail.card || {};
    const meta = card.metadata || {};
    const kinds = { hub: '在线', offline: '离线', inproc: '托管(未连上控制面)' };
    facts($('agent-facts'), [
      ['类型', kinds[detail.kind] || detail.kind],
      ['名称', card.name],
      ['版本', card.version],
      ['模型', info.modelName || meta.modelName],
      ['工作区', info.rootDir || meta.rootDir],
      ['首次出现', fmtTime(meta.firstSeen)],
      ['最后出现', fmtTime(meta.lastSeen)],
      ['连接次数', meta.connects],
    ]);
    const skills = clear($('agent-skills'));
    for (const skill of card.skills || []) {
      skills.append(el('li', {}, el('strong', { text: skill.name }), ` ${skill.description || ''}`));
    }
    const list = clear($('agent-tasks'));
    if (!(detail.tasks || []).length) list.append(el('li', { class: 'meta', text: '还没有任务' }));
    for (const task of detail.tasks || []) {
      list.append(el('li', {},
        el('button', { type: 'button', class: 'link', text: task.id, on: { click: () => hooks.openTask(task.id) } }),
        ' ', taskBadge(task.status && task.status.state), ` ${clip((task.metadata || {}).prompt, 60)}`));
    }
    panel.scrollIntoView({ block: 'nearest' });
  }

  async function openLogs(name) {
    logsName = name;
    $('agent-logs').hidden = false;
    $('agent-logs-name').textContent = name;
    const out = $('agent-logs-text');
    out.textContent = '读取中…';
    try {
      const reply = await fetch(`/api/agents/logs?name=${encodeURIComponent(name)}&lines=300`,
        { credentials: 'same-origin' });
      const text = await reply.text();
      out.textContent = reply.ok ? text || '(没有日志)' : `读取失败 (HTTP ${reply.status})`;
    } catch (error) {
      out.textContent = `读取失败: ${error.message}`;
    }
    out.scrollTop = out.scrollHeight;
  }
  if ($('agent-logs')) {
    $('agent-logs-refresh').addEventListener('click', () => logsName && openLogs(logsName));
    $('agent-logs-close').addEventListener('click', () => { $('agent-logs').hidden = true; });
  }

  return {
    refresh,
    // The page stream's online list: shown at once; a change of who is online also re-reads the
    // managed and known agents, whose state moves with it.
    setOnline(list) {
      const before = onlineIds;
      showOnline(list);
      if (onlineIds !== before) later();
    },
  };
}

function tasksView(shared) {
  const form = $('task-form');
  const formMessage = $('task-form-message');
  const listBody = $('task-list').tBodies[0];
  const rows = new Map();
  const held = new Map(); // task id -> the conversation id of a submission this page holds open
  let current = null;

  const refresh = async () => {
    const answer = await read('/api/tasks?limit=50', formMessage);
    if (!answer) return;
    rows.clear();
    clear(listBody);
    if (!(answer.tasks || []).length) listBody.append(emptyRow(5, '还没有任务'));
    for (const task of answer.tasks || []) listBody.append(taskRow(task));
  };
  const later = debounce(refresh, 400);

  function taskRow(task) {
    const meta = task.metadata || {};
    const state = task.status && task.status.state;
    const cell = el('td', {}, taskBadge(state));
    const row = el('tr', { data: { task: task.id, state } },
      el('td', {}, el('button', { type: 'button', class: 'link', text: task.id, on: { click: () => open(task.id) } })),
      el('td', { text: meta.agentId || '—' }),
      cell,
      el('td', { class: 'clip', text: clip(meta.prompt, 80) }),
      el('td', { text: fmtTime(meta.startMs) }));
    rows.set(task.id, { row, cell });
    return row;
  }

  function setRowState(id, state) {
    const entry = rows.get(id);
    if (!entry || !state) return Boolean(entry);
    entry.row.dataset.state = state;
    clear(entry.cell).append(taskBadge(state));
    return true;
  }

  function fillAgents() {
    const select = form.elements.agentId;
    const chosen = select.value;
    while (select.options.length > 1) select.remove(1);
    // "Automatic" works only while exactly one agent is online.
    const count = shared.online.length;
    select.options[0].textContent = count === 1 ? '自动(唯一在线的 agent)' : count ? '(选一个 agent)' : '(没有在线的 agent)';
    for (const agent of shared.online) select.append(el('option', { value: agent.agentId, text: agent.agentId }));
    if ([...select.options].some((o) => o.value === chosen)) select.value = chosen;
  }

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const text = form.elements.text.value.trim();
    if (!text) {
      say(formMessage, '请输入指令');
      return;
    }
    if (!form.elements.agentId.value && shared.online.length > 1) {
      say(formMessage, `有 ${shared.online.length} 个在线的 agent, 请选一个`);
      return;
    }
    // The submission stays open until the task ends: only a task whose submitter still waits can
    // be cancelled. Its id is found through a conversation id of the page's own choosing.
    const random = [...crypto.getRandomValues(new Uint8Array(8))].map((b) => b.toString(16).padStart(2, '0')).join('');
    const contextId = `web-${random}`;
    const body = { message: { parts: [{ text }] }, contextId };
    if (form.elements.agentId.value) body.agentId = form.elements.agentId.value;
    const model = form.elements.modelName.value.trim();
    if (model) body.modelName = model;
    const task = await act(form.querySelector('button[type=submit]'), () => holdSubmission(body), formMessage);
    if (!task) return;
    form.elements.text.value = '';
    say(formMessage, `已提交: ${task.id}`, 'ok');
    if (!rows.has(task.id)) {
      const empty = listBody.querySelector('.empty');
      if (empty) empty.remove();
      listBody.prepend(taskRow(task));
    }
    open(task.id, task);
  });

  // Sends the submission and resolves with the new task once the list shows it (or with the
  // answer, when the task ended or was refused first). The answer, when it comes, releases it.
  function holdSubmission(body) {
    let settled = null;
    const answer = api('/api/tasks', { body }).then((task) => {
      settled = { task };
    }, (error) => {
      settled = { error };
    }).finally(() => {
      for (const [id, context] of held) if (context === body.contextId) held.delete(id);
      if (current) current.heldChanged();
    });
    return (async () => {
      for (let i = 0; i < 150 && !settled; ++i) {
        const found = await api(`/api/tasks?contextId=${encodeURIComponent(body.contextId)}&limit=1`);
        const task = found && found.tasks && found.tasks[0];
        if (task) {
          if (!settled) held.set(task.id, body.contextId);
          return task;
        }
        await Promise.race([answer, new Promise((resolve) => setTimeout(resolve, 200))]);
      }
      if (settled && settled.error) throw settled.error;
      if (settled && settled.task) return settled.task;
      throw new Error('提交后没等到任务出现, 请刷新任务列表');
    })();
  }

  // One task: its facts, its stored events, then its live stream until it ends.
  function open(id, snapshot) {
    if (current) current.close();
    current = taskDetail(id, snapshot, (state) => setRowState(id, state), () => held.has(id));
  }

  if ($('tasks-refresh')) $('tasks-refresh').addEventListener('click', refresh);

  return {
    refresh,
    open,
    agentsChanged: fillAgents,
    chooseAgent(id) {
      fillAgents();
      form.elements.agentId.value = id;
      form.elements.text.focus();
    },
    // The page event of a task moves its row; a task not in the list brings the list up to date.
    onPageEvent(event) {
      if (!event || !event.taskId) return;
      if (!setRowState(event.taskId, event.state)) later();
      if (current && current.id === event.taskId && event.state) current.setState(event.state);
    },
    onDeleted(id) {
      const entry = rows.get(id);
      if (entry) entry.row.remove();
      rows.delete(id);
      if (current && current.id === id) {
        current.close();
        current = null;
        $('task-detail').hidden = true;
      }
    },
  };
}

// The detail panel of one task; `isHeld()` tells whether this page still waits for its answer,
// the only case in which it can be cancelled. Returns {id, setState, heldChanged, close}.
function taskDetail(id, snapshot, onState, isHeld) {
  const panel = $('task-detail');
  const events = $('task-events');
  const message = $('task-message');
  const result = $('task-result');
  let source = null;
  let closed = false;
  let live = null; // the text block that streamed pieces of the same kind append to
  let retry = 0;

  panel.hidden = false;
  $('task-id').textContent = id;
  say(message, '');
  clear(events);
  result.textContent = '';
  if ($('task-system-prompt')) $('task-system-prompt').hidden = true;
  delete panel.dataset.state;
  $('task-cancel').hidden = true;
  $('task-cancel-note').hidden = true;

  // The state moves with the stream's snapshots and end, and with the page events of the task.
  function setState(state) {
    if (!state || closed) return;
    clear($('task-state')).append(taskBadge(state));
    panel.dataset.state = state;
    showCancel();
    onState(state);
  }

  function showCancel() {
    const active = taskActive(panel.dataset.state);
    $('task-cancel').hidden = !active || !isHeld();
    $('task-cancel-note').hidden = !active || isHeld();
  }

  // A chat chain's task answers one turn after another: its time is the last turn's, from that
  // turn's message on.
  function turnCost(meta) {
    const turn = [...(meta.events || [])].reverse().find((event) => event && event.type === 'user_msg');
    return meta.endMs && turn && turn.at >= meta.startMs && turn.at <= meta.endMs ? meta.endMs - turn.at : meta.costMs;
  }

  function show(task) {
    const meta = task.metadata || {};
    const state = task.status && task.status.state;
    setState(state);
    facts($('task-facts'), [
      ['Agent', meta.agentId],
      ['指令', meta.prompt],
      ['开始', fmtTime(meta.startMs)],
      ['结束', fmtTime(meta.endMs)],
      ['用时', fmtDuration(turnCost(meta))],
      ['验证轮次', meta.verifyCmd ? `${meta.rounds || 0} (验证命令跑过的次数)` : '— (没有验证命令)'],
      ['tokens', meta.usage ? `输入 ${meta.usage.prompt_tokens || 0} · 输出 ${meta.usage.completion_tokens || 0}` : ''],
      ['来源', meta.origin],
    ]);
    return state;
  }

  function showAll(task) {
    const state = show(task);
    clear(events);
    live = null;
    for (const event of (task.metadata || {}).events || []) addEvent(event);
    const open = (task.metadata || {}).open;
    if (open && open.text) addEvent({ type: open.kind, at: open.at, data: { text: open.text } });
    showResult(task);
    return state;
  }

  // The reply as Markdown (sanitised, as in the chat), a verify output as the text it is.
  function showResult(task) {
    clear(result);
    const artifacts = (task.artifacts || []).filter((a) => a && Array.isArray(a.parts));
    for (const artifact of artifacts) {
      const text = artifact.parts.map((p) => (p && typeof p.text === 'string' ? p.text : '')).join('\n\n');
      if (!text) continue;
      if (artifacts.length > 1) result.append(el('h4', { text: artifact.name || artifact.artifactId }));
      if (artifact.artifactId === 'verify') {
        result.append(el('pre', { class: 'log', text }));
      } else {
        const body = el('div', { class: 'markdown' });
        renderMarkdown(body, text);
        result.append(body);
      }
    }
    const status = task.status || {};
    const error = status.message && status.message.parts && status.message.parts[0] && status.message.parts[0].text;
    if (error) result.append(el('p', { class: 'note', text: `错误: ${error}` }));
    if (!result.children.length) {
      result.append(el('p', { class: 'meta', text: taskActive(status.state) ? '(执行中)' : '(没有结果)' }));
    }
  }

  // One stored or live event: streamed text pieces join the block before them when it is of the same kind.
  function addEvent(event) {
    if (!event || typeof event !== 'object') return;
    const type = String(event.type || '');
    const data = event.data;
    if (type === 'reply' || type === 'thinking') {
      const piece = typeof data === 'string' ? data : data && typeof data.text === 'string' ? data.text : '';
      if (!live || live.type !== type) {
        const body = el('div', { class: type === 'reply' ? 'text markdown' : 'text' });
        events.append(el('li', { data: { type } }, el('span', { class: 'kind', text: type === 'reply' ? '回复' : '思考' }), body));
        live = { type, body, raw: '' };
      }
      live.raw += piece;
      if (type === 'reply') renderMarkdown(live.body, live.raw);
      else live.body.textContent = live.raw;
      events.scrollTop = events.scrollHeight;
      return;
    }
    live = null;
    let label = type;
    let text = '';
    if (type === 'user_msg') {
      label = '用户';
      text = data && typeof data.text === 'string' ? data.text : JSON.stringify(data);
    } else if (type === 'tool_call') {
      label = '调用工具';
      text = `${data && data.name}(${clip(data && data.args, 400)})`;
    } else if (type === 'tool_result') {
      label = data && data.ok === false ? '工具失败' : '工具结果';
      text = clip(data && data.result, 600);
    } else if (type === 'system_prompt') {
      label = '系统提示词';
      text = `${String((data && data.text) || '').length} 字`;
    } else if (type === 'submitted') {
      label = EVENT_LABELS[type];
      text = data && data.agentId ? `交给 ${data.agentId}` : '已提交';
    } else if (type === 'task_start') {
      label = EVENT_LABELS[type];
      text = [data && data.verify_cmd ? `验证命令: ${data.verify_cmd}` : '',
        data && data.memory_bytes ? `带上记忆 ${fmtBytes(data.memory_bytes)}` : '',
        data && data.images ? `${data.images} 张图片` : ''].filter(Boolean).join(' · ') || '开始执行';
    } else if (type === 'context_compress') {
      label = EVENT_LABELS[type];
      text = data && typeof data === 'object' && data.prompt_tokens !== undefined
        ? `压缩后输入 ${data.prompt_tokens} tokens` : clip(typeof data === 'string' ? data : JSON.stringify(data), 600);
    } else if (type === 'interrupted') {
      label = '打断';
      text = data && typeof data.reason === 'string' ? data.reason : '';
    } else if (type === 'task_end') {
      label = EVENT_LABELS[type];
      text = [TASK_STATES[data && data.state] || (data && data.state), data && data.error].filter(Boolean).join(': ');
    } else {
      label = EVENT_LABELS[type] || type;
      text = data === undefined ? '' : clip(typeof data === 'string' ? data : JSON.stringify(data), 600);
    }
    events.append(el('li', { data: { type } }, el('span', { class: 'kind', text: label }), el('div', { class: 'text', text })));
    events.scrollTop = events.scrollHeight;
  }

  function subscribe() {
    if (closed) return;
    source = new EventSource(`/api/tasks/subscribe?id=${encodeURIComponent(id)}`);
    const parse = (event) => {
      try {
        return JSON.parse(event.data);
      } catch {
        return null;
      }
    };
    source.addEventListener('task', (event) => {
      const task = parse(event);
      if (!task) return;
      retry = 0;
      // The first snapshot and the last one: the stored events as the server holds them.
      if (!taskActive(showAll(task))) stop();
    });
    source.addEventListener('status_update', (event) => addEvent(parse(event)));
    source.addEventListener('task_end', (event) => {
      const end = parse(event);
      if (end) setState(end.state);
    });
    source.addEventListener('deleted', () => {
      say(message, '这条任务已被删除');
      stop();
    });
    // The stream ends with the task; an error before that re-reads the task and subscribes again.
    source.addEventListener('error', async () => {
      if (closed || !source) return;
      source.close();
      source = null;
      try {
        const task = await api(`/api/tasks/detail?id=${encodeURIComponent(id)}`);
        if (!taskActive(showAll(task)) || closed) return;
      } catch (error) {
        say(message, error.message);
        if (error.status === 404) return;
      }
      retry = Math.min(retry + 1, 5);
      setTimeout(subscribe, retry * 1000);
    });
  }

  function stop() {
    if (source) source.close();
    source = null;
  }

  // The server cancels only a task whose submitter still waits: this page, for what it submitted.
  $('task-cancel').onclick = (event) => act(event.currentTarget, async () => {
    await api(`/api/tasks/cancel?id=${encodeURIComponent(id)}`, { body: {} });
    say(message, '已请求取消, 记录会保留', 'ok');
  }, message);
  $('task-delete').onclick = (event) => act(event.currentTarget, async () => {
    if (!confirm(`删除任务 ${id} 的记录?`)) return;
    await api(`/api/tasks/delete?id=${encodeURIComponent(id)}`, { body: {} });
    say(message, '已删除', 'ok');
  }, message);
  if ($('task-prompt')) {
    $('task-prompt').onclick = (event) => act(event.currentTarget, async () => {
      const out = $('task-system-prompt');
      const answer = await api(`/api/agent/system-prompt?taskId=${encodeURIComponent(id)}`);
      out.hidden = false;
      out.textContent = answer.systemPrompt;
    }, message);
  }

  if (snapshot) showAll(snapshot);
  subscribe();
  panel.scrollIntoView({ block: 'nearest' });
  return {
    id,
    setState,
    heldChanged: showCancel,
    close() {
      closed = true;
      stop();
    },
  };
}

function filesView(shared) {
  const form = $('fs-form');
  const createForm = $('fs-create');
  const message = $('fs-message');
  const list = $('fs-list');
  const viewer = $('fs-view');
  let where = { agentId: '', path: '', parent: '' };

  function agentsChanged() {
    const select = form.elements.agentId;
    const chosen = select.value;
    clear(select);
    for (const agent of shared.online) select.append(el('option', { value: agent.agentId, text: agent.agentId }));
    if (!shared.online.length) select.append(el('option', { value: '', text: '(没有在线的 agent)' }));
    if ([...select.options].some((o) => o.value === chosen)) select.value = chosen;
  }

  async function open(agentId, path) {
    if (!agentId) {
      say(message, '先选一个在线的 agent');
      return;
    }
    form.elements.agentId.value = agentId;
    // A relative path, as the listing's entries are named, lies in the workspace.
    const root = shared.rootOf(agentId);
    const target = !path ? root : path.startsWith('/') || !root ? path : `${root.replace(/\/+$/, '')}/${path.replace(/^\.\//, '')}`;
    const listing = await read(`/api/fs?agentId=${encodeURIComponent(agentId)}&path=${encodeURIComponent(target)}`, message);
    if (!listing) return;
    say(message, '');
    where = { agentId, path: listing.path, parent: listing.parent || '' };
    // Above the workspace's root the agent lets nobody look.
    $('fs-up').disabled = !where.parent || where.path === shared.rootOf(agentId);
    form.elements.path.value = listing.path;
    $('fs-path').textContent = `${agentId}: ${listing.path}`;
    viewer.hidden = true;
    clear(list);
    for (const dir of listing.dirs || []) {
      list.append(entry(dir, true));
    }
    for (const file of listing.files || []) {
      list.append(entry(file, false));
    }
    if (!list.children.length) list.append(el('li', { class: 'meta', text: '(空目录)' }));
  }

  function entry(item, isDir) {
    const name = el('button', {
      type: 'button', class: 'link', text: isDir ? `${item.name}/` : item.name,
      on: { click: () => (isDir ? open(where.agentId, item.path) : view(item)) },
    });
    return el('li', { data: { name: item.name, kind: isDir ? 'dir' : 'file' } }, name,
      isDir ? null : el('span', { class: 'meta', text: ` ${fmtBytes(item.size)} · ${fmtTime(item.mtime)}` }),
      el('span', { class: 'actions' },
        button('改名', () => rename(item), 'ghost'),
        button('删除', () => remove(item), 'danger')));
  }

  async function view(item) {
    viewer.hidden = false;
    viewer.textContent = '读取中…';
    try {
      const reply = await fetch(`/api/fs/raw?agentId=${encodeURIComponent(where.agentId)}&path=${encodeURIComponent(item.path)}`,
        { credentials: 'same-origin' });
      if (!reply.ok) {
        let text = `读取失败 (HTTP ${reply.status})`;
        try {
          text = (await reply.json()).error || text;
        } catch {
          // the status line says enough
        }
        viewer.textContent = text;
        return;
      }
      const text = await reply.text();
      const cut = reply.headers.get('X-File-Truncated') === '1' ? `\n…(只显示前 ${fmtBytes(text.length)})` : '';
      viewer.textContent = text + cut;
    } catch (error) {
      viewer.textContent = `读取失败: ${error.message}`;
    }
  }

  const fsCall = (route, body) => api(`/api/fs/${route}`, { body: { agentId: where.agentId, root: shared.rootOf(where.agentId), ...body } });

  async function rename(item) {
    const name = prompt('新名字', item.name);
    if (!name || name === item.name) return;
    await act(null, () => fsCall('rename', { path: item.path, name }), message);
    open(where.agentId, where.path);
  }

  async function remove(item) {
    if (!confirm(`删除 ${item.path}?`)) return;
    await act(null, () => fsCall('delete', { path: item.path }), message);
    open(where.agentId, where.path);
  }

  form.addEventListener('submit', (event) => {
    event.preventDefault();
    open(form.elements.agentId.value, form.elements.path.value.trim());
  });
  $('fs-up').addEventListener('click', () => where.parent && open(where.agentId, where.parent));
  createForm.addEventListener('submit', async (event) => {
    event.preventDefault();
    const name = createForm.elements.name.value.trim();
    if (!where.agentId || !name) {
      say(message, '先打开一个目录, 再填名字');
      return;
    }
    const done = await act(createForm.querySelector('button'),
      () => fsCall('create', { dir: where.path, name, kind: createForm.elements.kind.value }), message);
    if (!done) return;
    createForm.elements.name.value = '';
    open(where.agentId, where.path);
  });

  return { agentsChanged, open };
}

function facts(list, pairs) {
  clear(list);
  for (const [name, value] of pairs) {
    if (value === undefined || value === null || value === '') continue;
    list.append(el('dt', { text: name }), el('dd', { text: String(value) }));
  }
}

function clip(value, n) {
  const text = typeof value === 'string' ? value : value === undefined || value === null ? '' : JSON.stringify(value);
  return text.length > n ? text.slice(0, n) + '…' : text;
}
