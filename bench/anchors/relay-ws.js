#!/usr/bin/env node
// A minimal relay on Node's `ws` package, written as a user would in an afternoon: the anchor
// that scripts/bench-relay --against node measures localclient against. It speaks the client
// protocol for what the benchmark drives (self-address, send with or without a reply SURB,
// reply through a SURB) on N endpoints, and prints the listening lines localclient prints.
//
// Usage: relay-ws.js --endpoints N --port 0 [anything else is ignored]
'use strict';

const crypto = require('crypto');
const { WebSocketServer } = require('ws');

const args = process.argv.slice(2);
const endpointCount = Number(args[args.indexOf('--endpoints') + 1] || 1);

const endpoints = []; // { address: Buffer, key: string, connections: Set }
const byAddress = new Map();
const surbs = new Map(); // surb (hex) -> connection

function length(n) {
  const b = Buffer.alloc(8);
  b.writeBigUInt64BE(BigInt(n));
  return b;
}

function error(ws, text) {
  ws.send(Buffer.concat([Buffer.from([0]), Buffer.from(text)]));
}

function handle(ws, endpoint, data) {
  if (data.length === 0) return error(ws, 'empty request');
  const tag = data[0];
  if (tag === 2) return ws.send(Buffer.concat([Buffer.from([2]), endpoint.address]));
  if (tag === 0) {
    if (data.length < 106) return error(ws, 'truncated send request');
    const flag = data[1];
    const to = byAddress.get(data.subarray(2, 98).toString('hex'));
    const message = data.subarray(106);
    if (to === undefined) return error(ws, 'unknown recipient address');
    let head;
    if (flag === 1) {
      const surb = crypto.randomBytes(32);
      surbs.set(surb.toString('hex'), ws);
      head = Buffer.concat([Buffer.from([1, 1]), length(surb.length), surb,
                            length(message.length)]);
    } else {
      head = Buffer.concat([Buffer.from([1, 0]), length(message.length)]);
    }
    const out = Buffer.concat([head, message]);
    for (const peer of to.connections) peer.send(out);
    return;
  }
  if (tag === 1) {
    const s = Number(data.readBigUInt64BE(1));
    const surb = data.subarray(9, 9 + s).toString('hex');
    const message = data.subarray(9 + s + 8);
    const holder = surbs.get(surb);
    if (holder === undefined) return error(ws, 'unknown reply SURB');
    surbs.delete(surb);
    holder.send(Buffer.concat([Buffer.from([1, 0]), length(message.length), message]));
    return;
  }
  error(ws, 'unknown request tag');
}

for (let k = 0; k < endpointCount; k++) {
  const address = crypto.randomBytes(96);
  const endpoint = { address, connections: new Set() };
  endpoints.push(endpoint);
  byAddress.set(address.toString('hex'), endpoint);
  const server = new WebSocketServer({ host: '127.0.0.1', port: 0, maxPayload: 1 << 30 });
  server.on('connection', (ws) => {
    ws.binaryType = 'nodebuffer';
    endpoint.connections.add(ws);
    ws.on('message', (data) => handle(ws, endpoint, data));
    ws.on('close', () => endpoint.connections.delete(ws));
    ws.on('error', () => {});
  });
  server.on('listening', () => {
    const port = server.address().port;
    process.stderr.write(`relay-ws: listening on ws://127.0.0.1:${port} ` +
                         `(endpoint ${k + 1}, address ${address.toString('hex')})\n`);
  });
}

process.on('SIGTERM', () => process.exit(0));
