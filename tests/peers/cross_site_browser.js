'use strict';
// Headless Chromium against qvcenter's cross-site guard:
//   node cross_site_browser.js <server origin> <name> <password>
// Signs in through the server's own origin (the browser then holds the session cookie), then
// opens pages served from another port of 127.0.0.1 that post to the server's API with that
// cookie: a no-cors fetch to "/api/admin/invites" and a text/plain form shaped as JSON to
// "/api/admin/user/update". Prints one JSON line: {login, me, cross: [{path, method, status,
// site, cookie}]} as the browser saw them. Chromium is Debian's; nothing is downloaded.

const http = require('http');
const { signedInBrowser } = require('./ui_browser');

const [server, name, password] = process.argv.slice(2);

const fetchPage = `<!doctype html><script>
fetch(${JSON.stringify(server + '/api/admin/invites')}, {method: 'POST', mode: 'no-cors', credentials: 'include',
    body: '{"expiresDays": 0}'})
  .catch(() => {});
</script>`;

// A text/plain form whose one field spells a JSON object (name + "=" + value) that would make
// the member u2 of the test's store an administrator.
const formPage = `<!doctype html>
<form method="POST" enctype="text/plain" action=${JSON.stringify(server + '/api/admin/user/update')}>
<input type="hidden" name='{"id": "u2", "role": "admin", "x": "' value='"}'>
</form><script>document.forms[0].submit();</script>`;

function startOtherOrigin() {
  const other = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(req.url === '/form' ? formPage : fetchPage);
  });
  return new Promise((resolve) => other.listen(0, '127.0.0.1', () => resolve(other)));
}

async function main() {
  const other = await startOtherOrigin();
  const otherOrigin = `http://127.0.0.1:${other.address().port}`;
  const { browser, context, page, login } = await signedInBrowser(server, name, password);
  try {
    const me = await page.evaluate(async () => (await fetch('/api/auth/me')).status);

    // The headers as sent, cookies included, come from the browser's own network events.
    const cdp = await context.newCDPSession(page);
    await cdp.send('Network.enable');
    const urls = new Map();
    const sent = new Map();
    cdp.on('Network.requestWillBeSent', (e) => urls.set(e.requestId, e.request.url));
    cdp.on('Network.requestWillBeSentExtraInfo', (e) => sent.set(e.requestId, e.headers));
    const sentHeaders = async (url) => {
      for (let i = 0; i < 300; ++i) {
        for (const [id, u] of urls)
          if (u === url && sent.has(id))
            return Object.fromEntries(Object.entries(sent.get(id)).map(([k, v]) => [k.toLowerCase(), v]));
        await new Promise((r) => setTimeout(r, 100));
      }
      return {};
    };
    const postFrom = async (pagePath, apiPath) => {
      const [response] = await Promise.all([
        page.waitForResponse((r) => r.url() === server + apiPath),
        page.goto(otherOrigin + pagePath),
      ]);
      const headers = await sentHeaders(server + apiPath);
      return {
        path: apiPath,
        method: response.request().method(),
        status: response.status(),
        site: headers['sec-fetch-site'] || '',
        cookie: (headers.cookie || '').includes('qv_user='),
      };
    };
    const cross = [await postFrom('/fetch', '/api/admin/invites'), await postFrom('/form', '/api/admin/user/update')];
    process.stdout.write(JSON.stringify({ login, me, cross }) + '\n');
  } finally {
    await browser.close();
    other.close();
  }
}

const guard = setTimeout(() => {
  process.stderr.write('cross_site_browser: no result within 90 s\n');
  process.exit(2);
}, 90000);
main().then(() => clearTimeout(guard), (error) => {
  process.stderr.write(`cross_site_browser: ${error && error.stack ? error.stack : error}\n`);
  process.exit(1);
});
