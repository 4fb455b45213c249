'use strict';
// Headless Chromium against a sandboxed file of qvcenter (a bot's site page, a space's SVG):
//   node site_sandbox_browser.js <server origin> <name> <password> <path> [<image path>...]
// Signs in through the server's own origin (the browser then holds the session cookie and reads
// /api/auth/me, and shows each image path in an <img>), then opens the file, whose own script
// tries to read the session cookie and /api/auth/me of the signed-in user and writes what it got
// into #out. Prints one JSON line: {login, me, images, status, csp, probe} as the browser saw
// them, images holding each image's natural width (0 when it did not show).

const { signedInBrowser } = require('./ui_browser');

const [server, name, password, sitePath, ...imagePaths] = process.argv.slice(2);

async function main() {
  const { browser, page, login } = await signedInBrowser(server, name, password);
  try {
    const me = await page.evaluate(async () => {
      const r = await fetch('/api/auth/me');
      return { status: r.status, body: await r.text() };
    });
    const images = await page.evaluate((paths) => Promise.all(paths.map((src) => new Promise((resolve) => {
      const img = new Image();
      img.onload = () => resolve(img.naturalWidth);
      img.onerror = () => resolve(0);
      img.src = src;
    }))), imagePaths);

    const response = await page.goto(server + sitePath);
    await page.waitForFunction(() => {
      const out = document.getElementById('out');
      return out && out.textContent !== 'pending';
    });
    const probe = JSON.parse(await page.textContent('#out'));
    process.stdout.write(JSON.stringify({
      login, me, images, status: response.status(), csp: response.headers()['content-security-policy'] || '', probe,
    }) + '\n');
  } finally {
    await browser.close();
  }
}

const guard = setTimeout(() => {
  process.stderr.write('site_sandbox_browser: no result within 90 s\n');
  process.exit(2);
}, 90000);
main().then(() => clearTimeout(guard), (error) => {
  process.stderr.write(`site_sandbox_browser: ${error && error.stack ? error.stack : error}\n`);
  process.exit(1);
});
