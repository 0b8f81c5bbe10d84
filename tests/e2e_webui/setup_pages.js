// Headless Chromium over the set-up pages: binding and unbinding the device, joining Wi-Fi (the form
// and the background join's progress stream), and setting an APN. Takes one JSON argument
// {base, peers, shots, phase, code}: the server's address, the folder holding playwright-core, the
// folder for screenshots, the phase ("main"; "hotspot": the set-up hotspot is up; "offline": the
// account service is out of reach; "nowifi": no Wi-Fi manager), and the user code the fake
// device-code server hands out. Writes one JSON line per check ({check, ok, detail}) and a last
// line {done: true}.
'use strict';
const path = require('path');

const args = JSON.parse(process.argv[2]);
const { chromium } = require(path.join(args.peers, 'node_modules', 'playwright-core'));
const checks = require(path.join(args.peers, 'page_checks.js'));
const { check, text, newPage, runChecks } = checks;
const shot = (page, name) => checks.shot(args.shots, page, name);

// The page's own script navigates (sometimes twice at once); waits until it has settled on `url`.
async function settlesAt(page, url, timeout) {
  const end = Date.now() + timeout;
  while (Date.now() < end) {
    if (page.url() === url) {
      try {
        await page.waitForLoadState('load');
        await page.waitForTimeout(300);
        if (page.url() === url) return true;
      } catch (e) {
        // navigated again meanwhile
      }
    }
    await page.waitForTimeout(100);
  }
  return false;
}

async function toastSeen(page, wanted, timeout) {
  try {
    await page.waitForFunction((w) => Array.from(document.querySelectorAll('.toast-text')).some((t) => t.textContent === w),
      wanted, { timeout });
    return true;
  } catch (e) {
    return false;
  }
}

async function bindAndUnbind(context) {
  const page = await newPage(context);
  const resp = await page.goto(args.base + '/login');
  check('login status', resp.status() === 200, resp.status());
  check('login title', (await page.title()) === 'Bind Device - Corvane', await page.title());
  let t = await text(page);
  for (const want of ['Bind Your Corvane Device', 'How to bind your device', 'Click the button', 'Sign in to your account',
    'Enter the device code', 'Authorize the device', 'Device Information', 'Device Name', 'e2e-drone', 'Ready to bind',
    'Your Device Code', 'Enter this code when prompted:', args.code, 'Open Corvane Login', 'Waiting for authorization',
    'Complete the login process in the new tab', 'Need Help?', 'Visit Corvane Support →']) {
    check('login shows ' + want, t.includes(want), '');
  }
  check('login error box hidden', await page.isHidden('#error-box'), '');
  const link = await page.getAttribute('#login-link', 'href');
  check('verification link names the device', link === 'http://verify.test/device?hostname=e2e-drone', link);
  check('verification link opens a new tab', (await page.getAttribute('#login-link', 'target')) === '_blank', '');
  // The countdown comes from the stream's progress events.
  await page.waitForFunction(() => /^Code expires in \d+:\d\d$/.test(document.getElementById('countdown').textContent),
    null, { timeout: 15000 }).catch(() => {});
  const countdown = await page.textContent('#countdown');
  check('countdown runs', /^Code expires in 1[45]:\d\d$/.test(countdown), countdown);
  await page.click('#copy-code');
  check('copy toast', await toastSeen(page, 'Device code copied to clipboard', 5000), '');
  check('clipboard holds the code', (await page.evaluate(() => navigator.clipboard.readText())) === args.code, '');
  await shot(page, 'login');
  // The fake server approves on the second poll; the page then goes home.
  check('bound toast', await toastSeen(page, 'Device successfully bound!', 30000), '');
  check('back on the dashboard', await settlesAt(page, args.base + '/', 10000), page.url());
  t = await text(page);
  check('dashboard shows the binding', t.includes('Device Successfully Bound'), '');
  await shot(page, 'bound');

  await Promise.all([page.waitForNavigation(), page.click('form[action="/logout"] button')]);
  t = await text(page);
  check('unbind title', (await page.title()) === 'Device Unbound - Corvane', await page.title());
  for (const want of ['Device Unbound Successfully', 'This device has been disconnected from your Corvane account.',
    'Redirecting to setup page...', 'You will be automatically redirected in', 'Click here if you\'re not redirected automatically']) {
    check('unbind shows ' + want, t.includes(want), '');
  }
  await shot(page, 'unbound');
  check('unbind returns home', await settlesAt(page, args.base + '/', 15000), page.url());
  check('dashboard offers binding again', (await text(page)).includes('Bind Device to Your Account'), '');

  // A refused login: the stream's error reaches the error box.
  await page.goto(args.base + '/login');
  await page.waitForSelector('#error-box:not(.hidden)', { timeout: 30000 }).catch(() => {});
  const error = await page.textContent('#error-text');
  check('refusal shown', error.includes('access_denied'), error);
  check('waiting box hidden after refusal', await page.isHidden('#waiting-box'), '');
  check('try again offered', (await text(page)).includes('Try Again'), '');
  await shot(page, 'login-refused');
  await page.close();
}

async function wifiForm(context) {
  const page = await newPage(context);
  const resp = await page.goto(args.base + '/wifi/configure');
  check('wifi status', resp.status() === 200, resp.status());
  check('wifi title', (await page.title()) === 'WiFi Configuration', await page.title());
  const t = await text(page);
  for (const want of ['WiFi Configuration', 'Connect your device to a wireless network', 'Connect your device to the internet',
    'WiFi Network', 'WiFi Password', 'Open networks don\'t require a password', 'Account Login', 'Start Setup Process',
    'Setup Information', 'The setup process typically takes 2-3 minutes']) {
    check('wifi shows ' + want, t.includes(want), '');
  }
  const options = await page.evaluate(() => Array.from(document.querySelectorAll('#wifi_ssid_select option')).map((o) => o.textContent));
  check('scan listed', JSON.stringify(options) === JSON.stringify(['Choose a network...', 'Home', 'Cafe <5G>', 'Other network...']),
    JSON.stringify(options));
  check('first field focused', await page.evaluate(() => document.activeElement.id === 'wifi_ssid_select'), '');

  await page.click('#submit-button');
  check('nothing chosen', (await page.textContent('#wifi_ssid_select-error')) === 'Please select a WiFi network', '');
  check('correction toast', await toastSeen(page, 'Please correct the errors above', 3000), '');
  check('still on the form', page.url() === args.base + '/wifi/configure', page.url());
  await shot(page, 'wifi-validation');

  await page.selectOption('#wifi_ssid_select', '__custom__');
  check('custom block shown', await page.isVisible('#custom_wifi_ssid'), '');
  check('custom field focused', await page.evaluate(() => document.activeElement.id === 'custom_wifi_ssid'), '');
  check('selection error cleared', (await page.textContent('#wifi_ssid_select-error')) === '', '');
  await page.click('#submit-button');
  check('blank custom name', (await page.textContent('#custom_wifi_ssid-error')) === 'Please enter a custom network name', '');
  await page.selectOption('#wifi_ssid_select', 'Home');
  check('custom block hidden again', await page.isHidden('#custom-block'), '');

  await page.fill('#wifi_password', 'home-passphrase');
  await page.click('#toggle-password');
  check('password shown', (await page.getAttribute('#wifi_password', 'type')) === 'text', '');
  await page.click('#toggle-password');
  check('password hidden', (await page.getAttribute('#wifi_password', 'type')) === 'password', '');
  await shot(page, 'wifi-form');
  await Promise.all([page.waitForNavigation(), page.click('#submit-button')]);
  check('joined, then the binding start page', new URL(page.url()).pathname === '/bind', page.url());
  check('binding start page is the dashboard', (await page.title()) === 'Corvane Device', await page.title());

  // The background join and its progress stream, as a page script would drive them.
  await page.goto(args.base + '/wifi/configure');
  const events = await page.evaluate(async () => {
    const body = new URLSearchParams({ ssid: 'Cafe <5G>', password: 'cafe-passphrase' });
    const reply = await fetch('/wifi/transition', { method: 'POST', body });
    const started = await reply.json();
    const seen = await new Promise((resolve) => {
      const list = [];
      const source = new EventSource('/wifi/transition/events?ssid=' + encodeURIComponent('Cafe <5G>'));
      source.onmessage = (e) => {
        const data = JSON.parse(e.data);
        list.push(data);
        if (data.type !== 'progress') {
          source.close();
          resolve(list);
        }
      };
      source.onerror = () => { source.close(); resolve(list); };
    });
    return { started, seen };
  });
  check('transition started', events.started.success === true && events.started.message === 'WiFi transition started',
    JSON.stringify(events.started));
  const last = events.seen[events.seen.length - 1] || {};
  check('transition completes', last.type === 'complete' && last.message === 'Connected to Cafe <5G>', JSON.stringify(events.seen));
  check('progress before completion',
    events.seen.slice(0, -1).every((e) => e.type === 'progress' && e.step === 'connecting' && e.message === 'Connecting to Cafe <5G>...'),
    JSON.stringify(events.seen));
  check('no passphrase in events', !JSON.stringify(events.seen).includes('passphrase'), '');
  await page.close();
}

async function cellularForm(context) {
  const page = await newPage(context);
  const resp = await page.goto(args.base + '/cellular/configure');
  check('cellular status', resp.status() === 200, resp.status());
  check('cellular title', (await page.title()) === 'Configure Cellular', await page.title());
  const t = await text(page);
  for (const want of ['Back to main page', 'Configure Cellular Connection', 'Enter your carrier\'s APN settings to enable cellular connectivity',
    'Access Point Name (APN) *', 'Contact your carrier if you\'re unsure about the correct APN', 'The following fields are optional',
    'Username', 'Password', 'SIM PIN', 'Leave empty if your SIM doesn\'t require a PIN', 'Connect automatically',
    'Common Carrier APNs', '• AT&T: broadband', '• Verizon: vzwinternet', '• Sprint: cinet.spcs', 'Cancel', 'Configure Cellular',
    'Make sure your SIM card is properly inserted and activated before configuring.', 'Need help? Visit our contact page.']) {
    check('cellular shows ' + want, t.includes(want), '');
  }
  check('empty form', (await page.inputValue('#apn')) === '' && (await page.isChecked('#auto_connect')), '');
  // The browser itself refuses an empty APN.
  await page.click('button[type=submit]');
  await page.waitForTimeout(300);
  check('empty APN blocked by the browser', page.url() === args.base + '/cellular/configure' &&
    (await page.evaluate(() => !document.getElementById('apn').validity.valid)), page.url());
  await page.fill('#apn', '  internet  ');
  await page.fill('#username', ' carrier-user ');
  await page.fill('#password', ' carrier-secret ');
  await page.uncheck('#auto_connect');
  await shot(page, 'cellular');
  await Promise.all([page.waitForNavigation(), page.click('button[type=submit]')]);
  check('configured, back home', page.url() === args.base + '/', page.url());

  await page.goto(args.base + '/cellular/configure');
  check('prefilled APN', (await page.inputValue('#apn')) === 'internet', await page.inputValue('#apn'));
  check('prefilled user', (await page.inputValue('#username')) === 'carrier-user', await page.inputValue('#username'));
  check('password never prefilled', (await page.inputValue('#password')) === '', '');
  check('auto-connect as stored', !(await page.isChecked('#auto_connect')), '');
  await shot(page, 'cellular-prefilled');
  await Promise.all([page.waitForNavigation(), page.click('text=Cancel')]);
  check('cancel goes home', page.url() === args.base + '/', page.url());
  await page.close();
}

async function hotspotJoin(context) {
  const page = await newPage(context);
  await page.goto(args.base + '/wifi/configure');
  await page.selectOption('#wifi_ssid_select', 'Home');
  await page.fill('#wifi_password', 'home-passphrase');
  await Promise.all([page.waitForNavigation(), page.click('#submit-button')]);
  check('instruction title', (await page.title()) === 'Connecting to WiFi Network', await page.title());
  const t = await text(page);
  for (const want of ['Connecting to WiFi', 'Your device is connecting to Home', 'Device connected!', '✓ Hotspot stopped',
    '✓ Connected to Home', '✓ Available at http://e2e-drone.local:80', 'Next Steps', 'Connect your phone/computer to Home',
    'Visit http://e2e-drone.local:80 to continue setup', 'Complete device login to your account', 'Continue to Login']) {
    check('instruction shows ' + want, t.includes(want), '');
  }
  check('instruction links to login', (await page.getAttribute('a.btn-primary', 'href')) === '/login', '');
  check('no passphrase on the page', !(await page.content()).includes('home-passphrase'), '');
  await shot(page, 'wifi-instruction');
  await page.close();
}

async function connectivityPage(context) {
  const page = await newPage(context);
  const resp = await page.goto(args.base + '/login');
  check('connectivity status', resp.status() === 200, resp.status());
  check('connectivity title', (await page.title()) === 'Network Configuration Required - Corvane', await page.title());
  const t = await text(page);
  for (const want of ['Network Configuration Required', 'Unable to reach Corvane servers.', 'Configure Network Connection',
    'Recommended', 'Configure Cellular (4G/LTE)', 'Required for drone operation over 4G network', 'Connect to WiFi',
    'Cannot reach Corvane servers', 'Device binding requires internet connection', 'Modem Status', 'No modem detected']) {
    check('connectivity shows ' + want, t.includes(want), '');
  }
  const hrefs = await page.evaluate(() => Array.from(document.querySelectorAll('a')).map((a) => a.getAttribute('href')));
  check('connectivity links the set-up pages', hrefs.includes('/cellular/configure') && hrefs.includes('/wifi/configure'),
    hrefs.join(' '));
  await shot(page, 'connectivity');
  await page.close();
}

async function wifiUnavailable(context) {
  const page = await newPage(context);
  await page.goto(args.base + '/wifi/configure');
  check('unavailable title', (await page.title()) === 'WiFi Service Unavailable', await page.title());
  const t = await text(page);
  for (const want of ['WiFi Service Unavailable', 'WiFi management is only available on Linux systems', 'Platform Detected: linux',
    'Manual Configuration Steps', 'Connect to WiFi Manually', 'Verify Internet Connection', 'Refresh This Page',
    'Alternative Options', 'Refresh Page', 'Home', 'Need Help?']) {
    check('unavailable shows ' + want, t.includes(want), '');
  }
  await shot(page, 'wifi-unavailable');
  await page.close();
}

const phases = { main: [bindAndUnbind, wifiForm, cellularForm], hotspot: [hotspotJoin], offline: [connectivityPage], nowifi: [wifiUnavailable] };
runChecks(chromium, { viewport: { width: 1100, height: 900 } }, args.base, phases[args.phase] || []);
