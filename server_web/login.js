// Sends the login form to the account API as JSON and shows its answer.
const form = document.getElementById('login-form');
const message = document.getElementById('login-message');

form.addEventListener('submit', async (event) => {
  event.preventDefault();
  const name = form.elements.name.value.trim();
  const password = form.elements.password.value;
  if (!name || !password) {
    message.textContent = '请输入用户名和密码';
    return;
  }
  const button = form.querySelector('button');
  button.disabled = true;
  message.textContent = '';
  try {
    const reply = await fetch('/api/auth/login', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      credentials: 'same-origin',
      body: JSON.stringify({ name, password }),
    });
    const body = await reply.json().catch(() => ({}));
    if (reply.ok) {
      location.href = '/';
      return;
    }
    message.textContent = body.error || `登录失败 (HTTP ${reply.status})`;
  } catch (error) {
    message.textContent = `连不上服务器: ${error.message}`;
  } finally {
    button.disabled = false;
  }
});
