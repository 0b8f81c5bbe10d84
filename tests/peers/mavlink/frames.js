// Frames encoded by node-mavlink, shared by the peer and the generator of golden frames.
'use strict';
const { MavLinkProtocolV1, MavLinkProtocolV2, MavLinkPacketSignature, common, minimal, ardupilotmega } = require('node-mavlink');

function heartbeat() {
  const m = new minimal.Heartbeat();
  m.type = 2; m.autopilot = 3; m.baseMode = 81; m.customMode = 0; m.systemStatus = 4; m.mavlinkVersion = 3;
  return m;
}
function attitude(i) {
  const m = new common.Attitude();
  m.timeBootMs = 1000 + i; m.roll = 0.1; m.pitch = -0.2; m.yaw = 1.5; m.rollspeed = 0; m.pitchspeed = 0.01; m.yawspeed = 0;
  return m;
}
function ahrs() {
  const m = new ardupilotmega.Ahrs();
  m.omegaIx = 0.5; m.errorRp = 1; m.errorYaw = 2;
  return m;
}
const key = MavLinkPacketSignature.key('corvane test key');
const v1 = (m, seq = 0) => new MavLinkProtocolV1(1, 1).serialize(m, seq);
const v2 = (m, seq = 0) => new MavLinkProtocolV2(1, 1).serialize(m, seq);
const signed = (m, seq = 0) => new MavLinkProtocolV2(1, 1, MavLinkProtocolV2.IFLAG_SIGNED).sign(v2signedRaw(m, seq), 1, key, MavLinkProtocolV2.SIGNATURE_START_TIME + 1234);
function v2signedRaw(m, seq) {
  return new MavLinkProtocolV2(1, 1, MavLinkProtocolV2.IFLAG_SIGNED).serialize(m, seq);
}
module.exports = { heartbeat, attitude, ahrs, v1, v2, signed };

if (require.main === module) {
  const out = {
    heartbeat_v1: v1(heartbeat()), heartbeat_v2: v2(heartbeat()), attitude_v2: v2(attitude(0), 7),
    attitude_v1: v1(attitude(0), 8), heartbeat_signed: signed(heartbeat(), 9), ahrs_v2: v2(ahrs(), 10),
  };
  for (const [k, b] of Object.entries(out)) console.log(k, b.toString('hex'));
}
