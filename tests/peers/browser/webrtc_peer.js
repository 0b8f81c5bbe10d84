// The browser side of the WebRTC end-to-end tests and benchmarks. Reads JSON lines from stdin
// (the device's signalling, each for one peer connection named by "peer") and writes JSON lines
// to stdout (the browser's signalling, stats and logs). The browser answers the device's offers,
// echoes every data-channel message it receives, sends one binary message of its own on each
// channel, opens, floods and closes channels of its own when told, reports each peer connection's receive statistics twice a second, and reports its first
// decoded video frame once, and each video track's first packet and first decoded frame, as soon
// as they are seen.
'use strict';
const readline = require('readline');
const { chromium } = require('playwright-core');

const out = (obj) => process.stdout.write(JSON.stringify(obj) + '\n');

const PAGE = `<!doctype html><html><body><script>
// One RTCPeerConnection per peer id ("p0" when the device names none).
const peers = {};
const send = (m) => window.toDevice(JSON.stringify(m));
// The peer's first decoded video frame, and each video track's first received packet and first
// decoded frame (by its media id: a stream joined again on the same connection comes on a new
// track), each reported once at once (the stats come only twice a second).
function watchFirstFrames(id, P) {
  if (P.firstFrameWatch) return;
  P.firstFrameWatch = setInterval(async () => {
    const stop = () => {
      clearInterval(P.firstFrameWatch);
      P.firstFrameWatch = null;
    };
    if (P.pc.connectionState === 'closed') return stop();
    const seen = {};
    let any = 0;
    try {
      (await P.pc.getStats()).forEach((s) => {
        if (s.type !== 'inbound-rtp' || s.kind !== 'video') return;
        seen[s.mid] = { packets: s.packetsReceived || 0, frames: s.framesDecoded || 0 };
        any = Math.max(any, s.framesDecoded || 0);
      });
    } catch (err) {
      return;
    }
    if (any > 0 && !P.firstFrameSeen) {
      P.firstFrameSeen = true;
      send({ type: 'first-frame', peer: id });
    }
    for (const [mid, track] of [...P.waitingMids]) {
      const s = seen[mid];
      if (!s || !P.waitingMids.has(mid)) continue;
      if (!track.packet && (s.packets > 0 || s.frames > 0)) {
        track.packet = true;
        send({ type: 'track-first-packet', peer: id, mid });
      }
      if (s.frames > 0) {
        P.waitingMids.delete(mid);
        send({ type: 'track-first-frame', peer: id, mid });
      }
    }
    if (P.firstFrameSeen && P.waitingMids.size === 0 && P.firstFrameWatch) stop();
  }, 5);
}
function peer(id) {
  if (peers[id]) return peers[id];
  const pc = new RTCPeerConnection({ iceServers: [], bundlePolicy: 'max-bundle' });
  const P = peers[id] = { pc, channels: {}, tracks: [], waitingMids: new Map() };
  pc.onicecandidate = (e) => send({ type: 'candidate', peer: id, candidate: e.candidate ? e.candidate.toJSON() : null });
  pc.onconnectionstatechange = () => send({ type: 'log', msg: id + ' connectionState=' + pc.connectionState });
  pc.ontrack = (e) => {
    P.tracks.push({ kind: e.track.kind, id: e.track.id, stream: e.streams.length ? e.streams[0].id : '' });
    const el = document.createElement(e.track.kind === 'video' ? 'video' : 'audio');
    el.muted = true; el.autoplay = true;
    el.srcObject = e.streams.length ? e.streams[0] : new MediaStream([e.track]);
    document.body.appendChild(el);
    el.play().catch(() => {});
    if (e.track.kind === 'video') {
      P.waitingMids.set(e.transceiver.mid, { packet: false });
      watchFirstFrames(id, P);
    }
  };
  pc.ondatachannel = (e) => {
    const ch = e.channel;
    ch.binaryType = 'arraybuffer';
    const st = P.channels[ch.label] = { open: false, received: 0, binary: 0, echoed: 0 };
    ch.onopen = () => {
      st.open = true;
      ch.send(new Uint8Array([0xFE, 0x42, 0x00, 0x01]).buffer);
    };
    ch.onmessage = (m) => {
      st.received++;
      if (typeof m.data !== 'string') st.binary++;
      ch.send(m.data);
      st.echoed++;
    };
  };
  return P;
}
window.onDevice = async (text) => {
  const m = JSON.parse(text);
  const id = m.peer || 'p0';
  const pc = peer(id).pc;
  try {
    if (m.type === 'offer') {
      await pc.setRemoteDescription({ type: 'offer', sdp: m.sdp });
      const answer = await pc.createAnswer();
      await pc.setLocalDescription(answer);
      send({ type: 'answer', peer: id, sdp: pc.localDescription.sdp });
    } else if (m.type === 'candidate' && m.candidate && m.candidate.candidate) {
      await pc.addIceCandidate(m.candidate);
    } else if (m.type === 'close') {
      pc.close();
    } else if (m.type === 'open-channels') {
      // Channels of the page's own (no renegotiation: the association is up).
      const P = peer(id);
      P.own = P.own || [];
      for (const label of m.labels) P.own.push(pc.createDataChannel(label));
    } else if (m.type === 'send-channels') {
      // m.count messages of m.bytes bytes each on every open channel of the page's own.
      const text = 'x'.repeat(m.bytes);
      for (const ch of peer(id).own || []) {
        for (let i = 0; i < m.count && ch.readyState === 'open'; i++) ch.send(text);
      }
    } else if (m.type === 'close-channels') {
      for (const ch of peer(id).own || []) ch.close();
    }
  } catch (err) {
    send({ type: 'log', msg: id + ' error handling ' + m.type + ': ' + err });
  }
};
setInterval(async () => {
  for (const [id, P] of Object.entries(peers)) {
    const report = await P.pc.getStats();
    const inbound = [];
    report.forEach((s) => {
      if (s.type === 'inbound-rtp') {
        const codec = s.codecId ? report.get(s.codecId) : null;
        inbound.push({ kind: s.kind, mid: s.mid, mimeType: codec ? codec.mimeType : '', packetsReceived: s.packetsReceived || 0,
                       framesDecoded: s.framesDecoded || 0, bytesReceived: s.bytesReceived || 0,
                       pliCount: s.pliCount || 0, keyFramesDecoded: s.keyFramesDecoded || 0,
                       packetsLost: s.packetsLost || 0, nackCount: s.nackCount || 0,
                       freezeCount: s.freezeCount || 0,
                       totalFreezesDurationMs: Math.round((s.totalFreezesDuration || 0) * 1000) });
      }
    });
    // The page's own channels: how many are in each state, and each one's state by its index.
    const own = { states: (P.own || []).map((ch) => ch.readyState), open: 0, closed: 0 };
    for (const st of own.states) if (st === 'open') own.open++; else if (st === 'closed') own.closed++;
    send({ type: 'stats', peer: id, state: P.pc.connectionState, tracks: P.tracks, channels: P.channels, inbound, own });
  }
}, 500);
</script></body></html>`;

(async () => {
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync', '--allow-loopback-in-peer-connection',
           '--disable-features=WebRtcHideLocalIpsWithMdns', '--autoplay-policy=no-user-gesture-required'],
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
