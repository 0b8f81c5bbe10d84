// A flight controller that keeps sending: a node-mavlink HEARTBEAT (v2) every interval, as a
// real autopilot does, until it is stopped.
//   node heartbeat_peer.js serial <path> [interval_ms]   writes to a serial device (a pty)
//   node heartbeat_peer.js udp <host:port> [interval_ms] sends from a bound UDP socket
// Lines out: "READY <port>" once, "SENT <hex>" per frame, "RECV <hex>" per datagram received (udp).
'use strict';
const dgram = require('dgram');
const fs = require('fs');
const frames = require('./frames');

const [mode, where, intervalText] = process.argv.slice(2);
const interval = Number(intervalText || 200);
const out = (line) => process.stdout.write(line + '\n');

let seq = 0;
function every(write) {
  setInterval(() => {
    const f = frames.v2(frames.heartbeat(), seq++ & 0xff);
    write(f);
    out('SENT ' + f.toString('hex'));
  }, interval);
}

if (mode === 'serial') {
  const fd = fs.openSync(where, fs.constants.O_RDWR | fs.constants.O_NOCTTY);
  out('READY 0');
  every((f) => {
    try {
      fs.writeSync(fd, f);
    } catch (err) {
      process.exit(0);  // the device went away
    }
  });
} else if (mode === 'udp') {
  const [host, port] = where.split(':');
  const sock = dgram.createSocket('udp4');
  sock.on('message', (msg) => out('RECV ' + msg.toString('hex')));
  sock.bind(0, '127.0.0.1', () => {
    out('READY ' + sock.address().port);
    every((f) => sock.send(f, Number(port), host));
  });
} else {
  out('unknown mode ' + mode);
  process.exit(2);
}
process.on('SIGTERM', () => process.exit(0));
