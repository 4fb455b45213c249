// The sign-in form: sends name and password to the account API and goes on to `?next=` (a path
// of this site) or the start page. While the address is banned the button waits out the ban.
import { api, ApiError, queryParam, safeNext, whileBusy } from '/common.js';

const form = document.getElementById('login-form');
const message = document.getElementById('login-message');
const button = form.querySelector('button');
let banTimer = 0;
// The ban's end outlives a reload of the page (the server keeps it too).
const BAN_KEY = 'qv.loginBan';
const forgetBan = () => {
  try {
    localStorage.removeItem(BAN_KEY);
  } catch {
    // nothing was kept
  }
};

function waitOutBan(seconds, text) {
  clearInterval(banTimer);
  try {
    localStorage.setItem(BAN_KEY, JSON.stringify({ until: Date.now() + seconds * 1000, text }));
  } catch {
    // a browser without storage only forgets the wait on reload
  }
  let left = seconds;
  message.textContent = text;
  button.disabled = true;
  button.dataset.ban = 'on';
  banTimer = setInterval(() => {
    left -= 1;
    if (left > 0) {
      button.textContent = `请 ${left} 秒后再试`;
      return;
    }
    clearInterval(banTimer);
    forgetBan();
    delete button.dataset.ban;
    button.disabled = false;
    button.textContent = '登录';
    message.textContent = '';
  }, 1000);
  button.textContent = `请 ${left} 秒后再试`;
}

form.addEventListener('submit', async (event) => {
  event.preventDefault();
  if (button.dataset.ban) return;
  const name = form.elements.name.value.trim();
  const password = form.elements.password.value;
  if (!name || !password) {
    message.textContent = '请输入用户名和密码';
    return;
  }
  message.textContent = '';
  try {
    await whileBusy(form, () => api('/api/auth/login', { body: { name, password }, allowUnauthorized: true }));
    location.href = safeNext(queryParam('next'));
  } catch (error) {
    const data = error instanceof ApiError ? error.data : null;
    if (error.status === 429 && data && Number(data.retryAfterSec) > 0) {
      waitOutBan(Number(data.retryAfterSec), error.message);
      return;
    }
    message.textContent = error.message;
  }
});


try {
  const ban = JSON.parse(localStorage.getItem(BAN_KEY) || 'null');
  const left = ban ? Math.ceil((Number(ban.until) - Date.now()) / 1000) : 0;
  if (left > 0) waitOutBan(left, String(ban.text || ''));
  else forgetBan();
} catch {
  forgetBan();
}
