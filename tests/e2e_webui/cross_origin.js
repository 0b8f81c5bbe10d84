// Headless Chromium as the device owner's browser: pages of a second origin try to post to the
// device (forms that submit themselves, and no-cors fetches), then the device's own pages post the
// same forms. Takes one JSON argument {device, attacker, peers}: the two origins and the folder
// holding playwright-core. Writes one JSON line per check ({check, ok, detail}) and {done: true}.
'use strict';
const path = require('path');

const args = JSON.parse(process.argv[2]);
const { chromium } = require(path.join(args.peers, 'node_modules', 'playwright-core'));
const { check, text, newPage, runChecks } = require(path.join(args.peers, 'page_checks.js'));

// A form on the attacker's page submits itself to the device: the navigation lands on the device's
// answer.
async function crossSiteForms(context) {
  const page = await newPage(context);
  for (const kind of ['logout', 'wifi', 'cellular', 'transition']) {
    const [answer] = await Promise.all([
      page.waitForResponse((r) => r.url().startsWith(args.device + '/') && r.request().method() === 'POST'),
      page.goto(args.attacker + '/attack?kind=' + kind),
    ]);
    check('cross-site ' + kind + ' form refused', answer.status() === 403, answer.status());
    await page.waitForLoadState('load');
    const shown = await text(page);
    check('cross-site ' + kind + ' form shows the refusal', shown.includes('Forbidden: cross-origin request'), shown);
  }
}

// A script of the attacker's page posts without reading the answer (what no-cors allows).
async function crossSiteFetches(context) {
  const page = await newPage(context);
  for (const kind of ['fetch-logout', 'fetch-wifi']) {
    await page.goto(args.attacker + '/attack?kind=' + kind);
    await page.waitForFunction(() => document.title === 'sent' || document.title === 'failed', null, { timeout: 20000 });
    check('cross-site ' + kind + ' sent', (await page.title()) === 'sent', await page.title());
  }
}

// The device's own pages post the same forms and are served.
async function ownOrigin(context) {
  const page = await newPage(context);
  // Still bound after every attempt: the login page sends a bound device home.
  await page.goto(args.device + '/login');
  check('still bound after the cross-site posts', page.url() === args.device + '/', page.url());
  await page.goto(args.device + '/error?message=start');
  const transition = await page.evaluate(async () => {
    const r = await fetch('/wifi/transition', { method: 'POST', body: new URLSearchParams({ ssid: 'Own' }) });
    return { status: r.status, body: await r.text() };
  });
  check('own transition accepted', transition.status === 200 && transition.body.includes('WiFi transition started'),
    JSON.stringify(transition));

  const submit = async (action, fields) => {
    const [answer] = await Promise.all([
      page.waitForNavigation(),
      page.evaluate(({ action, fields }) => {
        const form = document.createElement('form');
        form.method = 'POST';
        form.action = action;
        for (const [name, value] of Object.entries(fields)) {
          const input = document.createElement('input');
          input.name = name;
          input.value = value;
          form.appendChild(input);
        }
        document.body.appendChild(form);
        form.submit();
      }, { action, fields }),
    ]);
    return answer;
  };
  const cellular = await submit('/cellular/configure', { apn: 'internet' });
  check('own cellular form served', cellular.status() === 200 && page.url() === args.device + '/', page.url());
  await page.goto(args.device + '/error?message=again');
  const logout = await submit('/logout', {});
  check('own logout served', logout.status() === 200, logout.status());
  check('own logout unbinds', (await text(page)).includes('Device Unbound Successfully'), await text(page));

  // The session cookie is sent to the device's own pages only.
  await page.goto(args.device + '/login');
  const cookies = await context.cookies(args.device);
  const session = cookies.find((c) => c.name === 'session_id');
  check('session cookie set', !!session, JSON.stringify(cookies));
  check('session cookie is SameSite=Lax', session && session.sameSite === 'Lax', JSON.stringify(session));
  check('session cookie is HttpOnly', session && session.httpOnly, JSON.stringify(session));
}

runChecks(chromium, {}, args.device, [crossSiteForms, crossSiteFetches, ownOrigin]).catch((e) => {
  check('browser ran', false, e && e.stack ? e.stack : String(e));
  process.stdout.write(JSON.stringify({ done: true }) + '\n');
});
