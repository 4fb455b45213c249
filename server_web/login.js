// The sign-in form: sends name and password to the account API and goes on to `?next=` (a path
// of this site) or the start page. While the address is banned the button waits out the ban.
import { api, ApiError, queryParam, safeNext, whileBusy } from '/common.js';

const form = document.getElementById('login-form');
const message = document.getElementById('login-message');
const button = form.querySelector('button');
let banTimer = 0;

function waitOutBan(seconds, text) {
  clearInterval(banTimer);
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

