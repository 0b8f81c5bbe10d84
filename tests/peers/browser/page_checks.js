// What the page-checking scripts share: one JSON line per check ({check, ok, detail}) and a last
// line {done: true}, page helpers, and one headless Chromium running a list of checks, each of
// which may throw without stopping the others.
'use strict';
const fs = require('fs');
const path = require('path');

const out = (obj) => process.stdout.write(JSON.stringify(obj) + '\n');
const check = (name, ok, detail) => out({ check: name, ok: !!ok, detail: detail === undefined ? '' : String(detail) });

async function text(page) {
  return page.evaluate(() => document.body.innerText);
}

// A screenshot of the whole page as <dir>/<name>.png.
async function shot(dir, page, name) {
  fs.mkdirSync(dir, { recursive: true });
  await page.screenshot({ path: path.join(dir, name + '.png'), fullPage: true });
}

async function newPage(context) {
  const page = await context.newPage();
  // Chromium asks for the icon by itself; it would land on a page handler.
  await page.route('**/favicon.ico', (route) => route.fulfill({ status: 204, body: '' }));
  return page;
}

// Runs each of `runs` (async functions of a browser context) in one context whose pages may use the
// clipboard on `origin`; a run that throws is one failed check named after it.
async function runChecks(chromium, contextOptions, origin, runs) {
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const context = await browser.newContext(contextOptions);
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin });
  try {
    for (const run of runs) {
      try {
        await run(context);
      } catch (e) {
        check(run.name + ' ran', false, e && e.stack ? e.stack : String(e));
      }
    }
  } finally {
    await browser.close();
    out({ done: true });
  }
}

module.exports = { out, check, text, shot, newPage, runChecks };
