// Headless Chromium over the device's own web pages: every page renders, its visible text and links
// are what a person should see, scripts behave, and no inserted text becomes markup. Takes one JSON
// argument {agent, fixture, shots}: the whole agent's address, an in-process server with fake
// neighbours behind the dashboard, and the folder for screenshots. Writes one JSON line per check
// ({check, ok, detail}) and a last line {done: true}.
'use strict';
const fs = require('fs');
const path = require('path');
const { chromium } = require('playwright-core');

const args = JSON.parse(process.argv[2]);
const checks = require('./page_checks');
const { check, text, newPage, runChecks } = checks;
const shot = (page, name) => checks.shot(args.shots, page, name);

async function links(page) {
  return page.evaluate(() => Array.from(document.querySelectorAll('a')).map((a) => a.getAttribute('href')));
}

async function agentDashboard(context) {
  const page = await newPage(context);
  const resp = await page.goto(args.agent + '/');
  check('agent dashboard status', resp.status() === 200, resp.status());
  check('agent dashboard title', (await page.title()) === 'Corvane Device', await page.title());
  const t = await text(page);
  for (const want of ['Corvane Device Setup', 'Bind this device to your Corvane account', 'Bind Device to Your Account',
    'Bind Device Now', 'Requires internet connection', 'Internet Connection', 'Network Configuration',
    'Cellular Setup (4G/LTE)', 'Required', 'WiFi Setup', 'System Logs', 'Device Information', 'Firmware Version',
    'Not Bound', 'Detected Cameras', 'No cameras detected', 'MAVLink Connection', 'No MAVLink connection detected',
    'Need Help?', 'Documentation']) {
    check('agent dashboard shows ' + want, t.includes(want), '');
  }
  check('agent dashboard has no cellular section', !t.includes('Cellular Connection Details'), '');
  const hrefs = await links(page);
  for (const want of ['/login', '/cellular/configure', '/wifi/configure', '/system/logs']) {
    check('agent dashboard links ' + want, hrefs.includes(want), hrefs.join(' '));
  }
  check('contact link opens a new tab',
    await page.evaluate(() => { const a = Array.from(document.querySelectorAll('a')).find((x) => x.textContent === 'contact page'); return a && a.target === '_blank' && a.href.startsWith('https://'); }), '');
  // The stylesheet applies: the primary button takes the theme's primary colour.
  const style = await page.evaluate(() => {
    const b = document.querySelector('a.btn-primary');
    const cs = getComputedStyle(b);
    return { bg: cs.backgroundColor, color: cs.color, radius: getComputedStyle(document.documentElement).getPropertyValue('--radius').trim() };
  });
  check('stylesheet applies', style.bg === 'rgb(23, 23, 23)' && style.color === 'rgb(250, 250, 250)', JSON.stringify(style));
  check('radius custom property', style.radius === '0.5rem', style.radius);
  await shot(page, 'agent-dashboard');
  await page.close();
}

async function fixtureDashboard(context) {
  const page = await newPage(context);
  await page.goto(args.fixture + '/');
  const t = await text(page);
  for (const want of ['Device Successfully Bound', 'This device is bound to your Corvane account and ready for use.',
    'Unbind Device', 'Connected via', 'WiFi', 'Cellular Connection Details', 'Cellular Connected (Internet via other connection)',
    'Excellent', '4G LTE', 'Registered', 'Refresh Cellular Status', 'SIM Ready', 'Bound',
    'Camera <img src=x onerror=window.__injected=1>', 'LibCamera Device', '1920x1080', 'Active', 'Inactive',
    'TCP on 10.1.1.1:5760']) {
    check('fixture dashboard shows ' + want, t.includes(want), '');
  }
  check('no injected markup ran', await page.evaluate(() => window.__injected === undefined && !document.querySelector('img')), '');
  check('unbind is a POST form to /logout', await page.evaluate(() => {
    const f = document.querySelector('form'); return f && f.method === 'post' && f.getAttribute('action') === '/logout';
  }), '');
  const lit = await page.evaluate(() => document.querySelectorAll('#cellular-status .bar.lit').length);
  check('signal gauge lights three bars for 80', lit === 3, lit);
  const barColour = await page.evaluate(() => getComputedStyle(document.querySelector('#cellular-status .bar.lit')).backgroundColor);
  check('lit bar in the foreground colour', barColour === 'rgb(10, 10, 10)', barColour);
  await shot(page, 'fixture-dashboard');
  // Refresh Cellular Status reloads the whole page.
  await Promise.all([page.waitForEvent('load'), page.click('text=Refresh Cellular Status')]);
  check('refresh reloads the page', (await text(page)).includes('Cellular Connection Details'), '');
  await page.close();
}

async function logsPage(context) {
  const page = await newPage(context);
  const resp = await page.goto(args.agent + '/system/logs');
  check('logs status', resp.status() === 200, resp.status());
  check('logs title', (await page.title()) === 'System Logs', await page.title());
  const t = await text(page);
  for (const want of ['Back to main page', 'View corvane-agent service logs and diagnostics', 'Show last:', 'Log level:',
    'Refresh', 'Download', 'Time', 'Level', 'Message']) {
    check('logs shows ' + want, t.includes(want), '');
  }
  const rows = await page.evaluate(() => document.querySelectorAll('#logs-table tbody tr').length);
  check('logs has rows', rows > 0 && t.includes('Showing ' + rows + ' log entries'), rows);
  check('100 lines selected by default', (await page.$eval('#lines', (s) => s.value)) === '100', '');
  await shot(page, 'logs');
  // Download: a tab-separated header and one line per row.
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('text=Download')]);
  const file = await download.path();
  const body = fs.readFileSync(file, 'utf8');
  const lines = body.split('\n').filter((l) => l.length > 0);
  check('download file name', /^corvane-agent-logs-\d{4}-\d\d-\d\d-\d\d-\d\d-\d\d\.txt$/.test(download.suggestedFilename()), download.suggestedFilename());
  check('download header', lines[0] === 'Time\tLevel\tMessage', lines[0]);
  check('download one line per row', lines.length === rows + 1, lines.length + ' vs ' + rows);
  check('download columns', lines.slice(1).every((l) => l.split('\t').length >= 3 && /^\d\d:\d\d:\d\d$/.test(l.split('\t')[0])), lines[1]);
  // Changing a select navigates with both filters.
  await Promise.all([page.waitForURL('**/system/logs?lines=50&level=all'), page.selectOption('#lines', '50')]);
  check('lines select navigates', page.url().endsWith('/system/logs?lines=50&level=all'), page.url());
  await Promise.all([page.waitForURL('**/system/logs?lines=50&level=warn'), page.selectOption('#level', 'warn')]);
  const levels = await page.evaluate(() => Array.from(document.querySelectorAll('#logs-table tbody td:nth-child(2)')).map((c) => c.textContent.trim()));
  check('warn filter', levels.every((l) => l === 'WARN') || (levels.length === 1), levels.join(','));
  await page.close();
}

async function errorPage(context) {
  const page = await newPage(context);
  const message = '<img src=x onerror="window.__injected=1"> network unreachable';
  await page.clock.install();
  await page.goto(args.agent + '/error?message=' + encodeURIComponent(message));
  check('error title', (await page.title()) === 'Setup Error - Corvane Device', await page.title());
  const t = await text(page);
  for (const want of ['Setup Error', 'Something went wrong during the setup process', 'Error Details', message,
    'Start Over', 'Go Back', 'Refresh Page', 'Troubleshooting Tips',
    'Verify that the WiFi password is correct (case-sensitive)', 'Still having issues?', 'Copy error details']) {
    check('error shows ' + want, t.includes(want), '');
  }
  check('error message is text, not markup', await page.evaluate(() => window.__injected === undefined && !document.querySelector('img')), '');
  check('start over goes home', (await links(page)).includes('/'), '');
  await page.click('button[title="Copy error message"]');
  await page.waitForSelector('text=Error message copied to clipboard');
  const copied = await page.evaluate(() => navigator.clipboard.readText());
  check('copy puts the message on the clipboard', copied === message, copied);
  await page.click('text=Copy error details');
  await page.waitForSelector('text=Support information copied to clipboard');
  const report = await page.evaluate(() => navigator.clipboard.readText());
  check('support report', report.startsWith('Corvane Setup Error Report\nDate: ') && report.includes('\nError Message: ' + message + '\n\nPlease provide this information when contacting support.'), report);
  await shot(page, 'error');
  // "network" in the message: a retry notice at 10 s and a reload 5 s later.
  await page.clock.fastForward(10000);
  await page.waitForSelector('text=Auto-retry attempt 1/3 in 5 seconds...');
  check('auto-retry notice', true, '');
  const reloaded = page.waitForEvent('load');
  await page.clock.fastForward(5000);
  await reloaded;
  check('auto-retry reloads', true, '');
  await page.close();

  const quiet = await newPage(context);
  await quiet.clock.install();
  await quiet.goto(args.agent + '/error?message=APN+is+required');
  let navigated = false;
  quiet.on('load', () => { navigated = true; });
  await quiet.clock.fastForward(60000);
  await quiet.waitForTimeout(200);
  check('no retry without network words', !navigated && (await text(quiet)).includes('APN is required'), '');
  await quiet.close();
}

runChecks(chromium, { acceptDownloads: true, viewport: { width: 1100, height: 900 } }, args.agent,
  [agentDashboard, fixtureDashboard, logsPage, errorPage]);
