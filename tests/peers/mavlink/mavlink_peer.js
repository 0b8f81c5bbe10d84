// A flight controller stand-in built on node-mavlink. Sends a fixed set of frames (HEARTBEAT v1
// and v2, ATTITUDE, a signed HEARTBEAT) and prints what it receives, checked by node-mavlink's
// own splitter (checksums against its CRC_EXTRA table) and decoded:
//   node mavlink_peer.js udp <host:port>      sends from a bound UDP socket to the agent's UDP server
//   node mavlink_peer.js tcp-server <port>    accepts the agent's TCP client (port 0: any), then sends
//   node mavlink_peer.js serial <path>        opens a serial device (a pty), then sends
// Lines out: "READY <port>", "SENT <hex>", "RECV <msgid> <hex>", "CRCERROR <hex>".
'use strict';
const dgram = require('dgram');
const fs = require('fs');
const net = require('net');
const tty = require('tty');
const { PassThrough } = require('stream');
const { MavLinkPacketSplitter, MavLinkPacketParser } = require('node-mavlink');
const frames = require('./frames');

const [mode, where] = process.argv.slice(2);
const out = (line) => process.stdout.write(line + '\n');

function outgoing() {
  const list = [frames.v2(frames.heartbeat(), 1), frames.v1(frames.heartbeat(), 2)];
  for (let i = 0; i < 5; ++i) list.push(frames.v2(frames.attitude(i), 3 + i));
  list.push(frames.signed(frames.heartbeat(), 8));
  return list;
}

// What comes back, through node-mavlink's parser.
const input = new PassThrough();
input
  .pipe(new MavLinkPacketSplitter({}, { onCrcError: (buf) => out('CRCERROR ' + buf.toString('hex')) }))
  .pipe(new MavLinkPacketParser())
  .on('data', (packet) => out(`RECV ${packet.header.msgid} ${packet.buffer.toString('hex')}`));

function sendAll(write) {
  for (const f of outgoing()) {
    write(f);
    out('SENT ' + f.toString('hex'));
  }
}

if (mode === 'udp') {
  const [host, port] = where.split(':');
  const sock = dgram.createSocket('udp4');
  sock.on('message', (msg) => input.write(msg));
  sock.bind(0, '127.0.0.1', () => {
    out('READY ' + sock.address().port);
    sendAll((f) => sock.send(f, Number(port), host));
  });
} else if (mode === 'tcp-server') {
  const server = net.createServer((conn) => {
    conn.on('data', (d) => input.write(d));
    conn.on('error', () => {});
    sendAll((f) => conn.write(f));
  });
  server.listen(Number(where), '127.0.0.1', () => out('READY ' + server.address().port));
} else if (mode === 'serial') {
  const fd = fs.openSync(where, 'r+');
  const stream = new tty.ReadStream(fd);
  stream.setRawMode(true);
  stream.on('data', (d) => input.write(d));
  stream.on('error', () => process.exit(0));
  out('READY 0');
  sendAll((f) => fs.writeSync(fd, f));
} else {
  out('unknown mode ' + mode);
  process.exit(2);
}
process.on('SIGTERM', () => process.exit(0));
