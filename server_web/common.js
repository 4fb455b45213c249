// What every page shares: the JSON API wrapper, the page event stream with reconnect, and a few
// helpers for URLs. Nothing here builds HTML from text: callers set textContent.

// Thrown by api() for an answer that is not 2xx; `data` is the parsed body when there was one.
export class ApiError extends Error {
  constructor(status, message, data) {
    super(message);
    this.status = status;
    this.data = data;
  }
}

// `value` read as the browser reads a link on this page, when it stays on this origin; else null.
// The parser drops tabs and newlines and takes "\" for "/", so "/<TAB>/host" or "/\host" is
// another site: only the parser can tell.
export function sameOriginUrl(value) {
  if (typeof value !== 'string') return null;
  try {
    const url = new URL(value, location.href);
    return url.origin === location.origin ? url : null;
  } catch {
    return null;
  }
}

// A "next" target kept to this origin (none, which would resolve to the sign-in page, is "/").
export function safeNext(value) {
  const target = value ? sameOriginUrl(value) : null;
  return target ? target.pathname + target.search + target.hash : '/';
}

export function queryParam(name) {
  return new URLSearchParams(location.search).get(name) || '';
}

export function goToLogin() {
  const here = location.pathname + location.search;
  location.href = here === '/' ? '/login' : '/login?next=' + encodeURIComponent(here);
}

// One API call with a JSON body (when `body` is given) and a JSON answer. A 401 sends the user
// to the sign-in page unless `allowUnauthorized` is set (the sign-in page itself).
export async function api(path, { method, body, allowUnauthorized = false, signal } = {}) {
  const init = { method: method || (body === undefined ? 'GET' : 'POST'), credentials: 'same-origin', signal };
  if (body !== undefined) {
    init.headers = { 'Content-Type': 'application/json' };
    init.body = JSON.stringify(body);
  }
  let reply;
  try {
    reply = await fetch(path, init);
  } catch (error) {
    throw new ApiError(0, `连不上服务器: ${error.message}`, null);
  }
  const text = await reply.text();
  let data = null;
  try {
    data = text ? JSON.parse(text) : null;
  } catch {
    data = null;
  }
  if (reply.ok) return data;
  if (reply.status === 401 && !allowUnauthorized) {
    goToLogin();
  }
  const message = (data && typeof data.error === 'string' && data.error) || `请求失败 (HTTP ${reply.status})`;
  throw new ApiError(reply.status, message, data);
}

// The page event stream: `handlers` maps event names to functions of the parsed data. The
// stream reconnects after an error, waiting longer each time (up to 30 s); an ended session
// sends the user to the sign-in page. Returns a function that closes the stream for good.
export function openEvents(handlers, { path = '/api/events', onState } = {}) {
  let source = null;
  let closed = false;
  let delay = 1000;
  let timer = 0;
  const connect = () => {
    source = new EventSource(path);
    source.addEventListener('open', () => {
      delay = 1000;
      if (onState) onState('open');
    });
    source.addEventListener('error', () => {
      source.close();
      if (onState) onState('closed');
      if (closed) return;
      timer = setTimeout(connect, delay);
      delay = Math.min(delay * 2, 30000);
    });
    source.addEventListener('session_revoked', () => {
      closed = true;
      source.close();
      goToLogin();
    });
    for (const [name, handle] of Object.entries(handlers)) {
      source.addEventListener(name, (event) => {
        let data = null;
        try {
          data = JSON.parse(event.data);
        } catch {
          return;
        }
        handle(data);
      });
    }
  };
  connect();
  return () => {
    closed = true;
    clearTimeout(timer);
    if (source) source.close();
  };
}

// Disables the form's buttons while `work` runs.
export async function whileBusy(form, work) {
  const buttons = form.querySelectorAll('button');
  buttons.forEach((button) => { button.disabled = true; });
  try {
    return await work();
  } finally {
    buttons.forEach((button) => { button.disabled = false; });
  }
}
