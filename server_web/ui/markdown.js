// The Markdown of bots' and agents' replies, for the chat page and the console alike: rendered by
// marked with any raw HTML in it escaped, images from elsewhere made links, then cleaned by
// DOMPurify. Nothing else on the pages becomes HTML.
import { sameOriginUrl } from '/common.js';
import { Marked } from '/vendor/marked/marked.esm.js';
import DOMPurify from '/vendor/dompurify/purify.es.mjs';

function escapeHtml(text) {
  return String(text).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

// A URL the page may load as an image under its policy: this origin or inline image data.
export function loadableImage(href) {
  if (typeof href !== 'string') return false;
  if (/^data:image\/(png|jpeg|gif|webp);/i.test(href)) return true;
  return sameOriginUrl(href) !== null;
}

const markdown = new Marked({ gfm: true, breaks: true }, {
  renderer: {
    // Raw HTML is shown as the text it is.
    html({ text, block }) {
      return block ? `<p>${escapeHtml(text)}</p>` : escapeHtml(text);
    },
    // Images from elsewhere would be refused by the page policy: they become links.
    image({ href, title, text }) {
      if (loadableImage(href)) {
        return `<img src="${escapeHtml(href)}" alt="${escapeHtml(text)}"${title ? ` title="${escapeHtml(title)}"` : ''}>`;
      }
      return `<a href="${escapeHtml(href)}">${escapeHtml(text || href)}</a>`;
    },
  },
});

DOMPurify.addHook('afterSanitizeAttributes', (node) => {
  if (node.tagName === 'A' && node.hasAttribute('href')) {
    node.setAttribute('target', '_blank');
    node.setAttribute('rel', 'noopener noreferrer');
  }
});

export function renderMarkdown(target, text) {
  target.innerHTML = DOMPurify.sanitize(markdown.parse(text || ''), {
    FORBID_TAGS: ['style', 'form', 'input', 'button', 'textarea', 'select', 'iframe'],
    FORBID_ATTR: ['style'],
  });
}
