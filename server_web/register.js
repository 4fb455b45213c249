// Registration with an invite code (taken from `?invite=`): the account API creates the member
// and signs it in, then the start page opens.
import { api, queryParam, whileBusy } from '/common.js';

const form = document.getElementById('register-form');
const message = document.getElementById('register-message');
const invite = queryParam('invite');
if (invite) {
  form.elements.code.value = invite;
  form.elements.name.focus();
} else {
  form.elements.code.focus();
}

form.addEventListener('submit', async (event) => {
  event.preventDefault();
  const code = form.elements.code.value.trim();
  const name = form.elements.name.value.trim();
  const password = form.elements.password.value;
  if (!code || !name || !password) {
    message.textContent = '请填写邀请码、用户名和密码';
    return;
  }
  if (password !== form.elements.confirm.value) {
    message.textContent = '两次输入的密码不一致';
    return;
  }
  message.textContent = '';
  try {
    await whileBusy(form, () => api('/api/auth/register', { body: { code, name, password }, allowUnauthorized: true }));
    location.href = '/';
  } catch (error) {
    message.textContent = error.message;
  }
});
