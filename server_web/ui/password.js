// The signed-in user's own password: a button for the page header and the dialog it opens. The
// server ends the user's other sessions and hands this browser a new one (in the cookie).
import { api } from '/common.js';
import { el } from '/ui/view.js';

let dialog = null;

function buildDialog() {
  const field = (label, name, autocomplete) => el('label', {}, label,
    el('input', { type: 'password', name, autocomplete, required: true, minlength: 6, maxlength: 128 }));
  const message = el('p', { class: 'message', id: 'password-message', role: 'alert' });
  const submit = el('button', { type: 'submit', text: '保存新密码' });
  const close = el('button', { type: 'button', class: 'ghost', text: '关闭' });
  const form = el('form', { id: 'password-form', novalidate: true },
    el('h2', { text: '修改密码' }),
    field('旧密码', 'oldPassword', 'current-password'),
    field('新密码 (6~128 个字符)', 'newPassword', 'new-password'),
    field('再输一次新密码', 'confirm', 'new-password'),
    message,
    el('div', { class: 'dialog-actions' }, submit, close));
  const box = el('dialog', { class: 'password', id: 'password-dialog', 'aria-labelledby': 'password-title' }, form);
  form.querySelector('h2').id = 'password-title';
  close.addEventListener('click', () => box.close());
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const value = (name) => form.elements[name].value;
    const say = (text, kind = 'error') => {
      message.textContent = text;
      message.dataset.kind = kind;
    };
    if (!value('oldPassword') || !value('newPassword')) return say('旧密码和新密码都要填');
    if (value('newPassword') !== value('confirm')) return say('两次输入的密码不一致');
    submit.disabled = true;
    try {
      await api('/api/auth/password', { body: { oldPassword: value('oldPassword'), newPassword: value('newPassword') } });
      form.reset();
      say('密码已修改。别的设备上的登录已失效, 这里继续有效。', 'ok');
    } catch (error) {
      say(error.message);
    } finally {
      submit.disabled = false;
    }
    return undefined;
  });
  document.body.append(box);
  return box;
}

// A button that opens the dialog; `className` fits it to the page's header.
export function passwordButton(className) {
  return el('button', {
    type: 'button', class: className, id: 'password-open', text: '改密码',
    on: {
      click: () => {
        if (!dialog) dialog = buildDialog();
        dialog.querySelector('#password-message').textContent = '';
        dialog.showModal();
        dialog.querySelector('input[name=oldPassword]').focus();
      },
    },
  });
}
