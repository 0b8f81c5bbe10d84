// The browser side of the MAVLink browser test: headless Chromium (through tests/peers/browser's
// playwright-core) answers the device's offer and reports every message of each data channel the
// device opens. JSON lines in: {"type":"offer"|"candidate", ...} as webrtc_peer.js reads them,
// {"type":"send","label":L,"hex":H} (binary message on channel L), {"type":"ping","id":I,"timestamp":T}
// (on "corvane-rtt"). Lines out: "answer", "candidate", {"type":"open","label"},
// {"type":"message","label","hex","binary"}, "log".
'use strict';
const path = require('path');
const readline = require('readline');
const { chromium } = require(path.join(__dirname, '../browser/node_modules/playwright-core'));

const out = (obj) => process.stdout.write(JSON.stringify(obj) + '\n');

const PAGE = `<!doctype html><html><body><script>
const send = (m) => window.toDevice(JSON.stringify(m));
const hex = (buf) => Array.from(new Uint8Array(buf)).map((b) => b.toString(16).padStart(2, '0')).join('');
const unhex = (h) => new Uint8Array(h.match(/../g).map((x) => parseInt(x, 16)));
const pc = new RTCPeerConnection({ iceServers: [], bundlePolicy: 'max-bundle' });
const channels = {};
pc.onicecandidate = (e) => send({ type: 'candidate', candidate: e.candidate ? e.candidate.toJSON() : null });
pc.onconnectionstatechange = () => send({ type: 'log', msg: 'connectionState=' + pc.connectionState });
pc.ondatachannel = (e) => {
  const ch = e.channel;
  ch.binaryType = 'arraybuffer';
  channels[ch.label] = ch;
  ch.onopen = () => send({ type: 'open', label: ch.label });
  ch.onmessage = (m) => send({ type: 'message', label: ch.label, binary: typeof m.data !== 'string',
                               hex: typeof m.data === 'string' ? hex(new TextEncoder().encode(m.data)) : hex(m.data) });
};
window.onDevice = async (text) => {
  const m = JSON.parse(text);
  try {
    if (m.type === 'offer') {
      await pc.setRemoteDescription({ type: 'offer', sdp: m.sdp });
      const answer = await pc.createAnswer();
      await pc.setLocalDescription(answer);
      send({ type: 'answer', sdp: pc.localDescription.sdp });
    } else if (m.type === 'candidate' && m.candidate && m.candidate.candidate) {
      await pc.addIceCandidate(m.candidate);
    } else if (m.type === 'send') {
      channels[m.label].send(unhex(m.hex));
    } else if (m.type === 'ping') {
      channels['corvane-rtt'].send(JSON.stringify({ type: 'ping', id: m.id, timestamp: m.timestamp }));
    }
  } catch (err) {
    send({ type: 'log', msg: 'error handling ' + m.type + ': ' + err });
  }
};
</script></body></html>`;

(async () => {
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync', '--allow-loopback-in-peer-connection',
           '--disable-features=WebRtcHideLocalIpsWithMdns'],
  });
  const page = await browser.newPage();
  await page.exposeFunction('toDevice', (text) => process.stdout.write(text + '\n'));
  page.on('console', (msg) => out({ type: 'log', msg: 'console: ' + msg.text() }));
  await page.setContent(PAGE);
  out({ type: 'ready' });
  const rl = readline.createInterface({ input: process.stdin });
  rl.on('line', (line) => {
    page.evaluate((t) => window.onDevice(t), line).catch((err) => out({ type: 'log', msg: String(err) }));
  });
  rl.on('close', async () => {
    await browser.close();
    process.exit(0);
  });
})().catch((err) => {
  out({ type: 'log', msg: 'browser peer failed: ' + err });
  process.exit(1);
});
