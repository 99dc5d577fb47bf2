#!/usr/bin/env node
// Local stand-ins for the FCM HTTP v1 and APNs HTTP/2 gateways, for tests and benchmarks on
// loopback: real TLS, real HTTP/2, JWT signatures checked against the given public keys,
// every request recorded as one JSON line, and answers chosen by the device token's prefix:
//   dead...  unregistered (FCM 404 UNREGISTERED, APNs 410 Unregistered)
//   badd...  invalid token (FCM 400 INVALID_ARGUMENT on message.token, APNs 400 BadDeviceToken)
//   a400...  FCM 400 INVALID_ARGUMENT about the message, not the token; APNs 400 BadPayload
//   a429...  429 with Retry-After the first time the token is seen, then success
//   a500...  500, always
//   a501...  500 the first time, then success
//   a502...  the connection is dropped the first time, then success
//   a401...  FCM: every access token issued so far is revoked, 401; then success
//   a403...  APNs: 403 ExpiredProviderToken the first time, then success
//   hang...  no answer at all the first time (the caller's time-out ends it), then success
//   tric...  the first time: the status and headers, then the body one byte a second, never
//            ending; then success
//   anything else: success
// Like the real gateways, FCM refuses a message (notification and data) over 4096 bytes with
// 400 INVALID_ARGUMENT, and APNs a payload over 4096 bytes with 413 PayloadTooLarge.
// Usage: node fake-gateways.js --mode fcm|apns --cert C --key K --public-key P --log L
//        --port-file F [--client-email E] [--token-lifetime S] [--key-id I] [--team-id T]
//        [--topic B] [--retry-after S] [--port P]
// Listens on 127.0.0.1 on port P (default: a free one), written to the port file once it
// accepts connections.
'use strict';

const crypto = require('crypto');
const fs = require('fs');
const http2 = require('http2');

function parseArgs(argv) {
  const args = {};
  for (let i = 2; i + 1 < argv.length; i += 2) {
    if (!argv[i].startsWith('--')) throw new Error('unexpected argument ' + argv[i]);
    args[argv[i].slice(2)] = argv[i + 1];
  }
  for (const required of ['mode', 'cert', 'key', 'public-key', 'log', 'port-file'])
    if (!args[required]) throw new Error('missing --' + required);
  return args;
}

const args = parseArgs(process.argv);
const mode = args.mode;
if (mode !== 'fcm' && mode !== 'apns') throw new Error('--mode must be fcm or apns');
const publicKey = crypto.createPublicKey(fs.readFileSync(args['public-key']));
const retryAfter = args['retry-after'] || '1';
const tokenLifetime = Number(args['token-lifetime'] || '3600');
const logFd = fs.openSync(args.log, 'a');
const MAX_BODY = 1024 * 1024;

const nowSeconds = () => Math.floor(Date.now() / 1000);
const seenTokens = new Set();
function firstTime(token) {
  if (seenTokens.has(token)) return false;
  seenTokens.add(token);
  return true;
}

// A JWT's parts, checked: the signature against the public key, then the caller's claims check.
const verifiedSignatures = new Map();
function checkJwt(jwt, alg, checkClaims) {
  const parts = String(jwt || '').split('.');
  if (parts.length !== 3) return { valid: false, error: 'not a JWT' };
  let header, claims;
  try {
    header = JSON.parse(Buffer.from(parts[0], 'base64url').toString('utf8'));
    claims = JSON.parse(Buffer.from(parts[1], 'base64url').toString('utf8'));
  } catch (e) {
    return { valid: false, error: 'undecodable JWT' };
  }
  const result = { valid: false, header, claims, error: '' };
  if (header.alg !== alg) return { ...result, error: 'alg is not ' + alg };
  let signed = verifiedSignatures.get(jwt);
  if (signed === undefined) {
    const signature = Buffer.from(parts[2], 'base64url');
    const data = Buffer.from(parts[0] + '.' + parts[1]);
    // ES256 signatures are raw r||s (64 bytes), as JWS has them.
    signed = alg === 'RS256'
      ? crypto.verify('sha256', data, publicKey, signature)
      : signature.length === 64 && crypto.verify('sha256', data, { key: publicKey, dsaEncoding: 'ieee-p1363' }, signature);
    verifiedSignatures.set(jwt, signed);
  }
  if (!signed) return { ...result, error: 'bad signature' };
  const claimsError = checkClaims(header, claims);
  if (claimsError) return { ...result, error: claimsError };
  return { ...result, valid: true };
}

let connections = 0;
let requests = 0;
function record(entry) {
  fs.writeSync(logFd, JSON.stringify(entry) + '\n');
}

// ---- FCM ----
const accessTokens = new Map();  // token -> expiry (seconds)
let accessCounter = 0;

function fcmError(code, status, message, details) {
  return { status: code, body: { error: { code, message, status, details: details || [] } } };
}
const fcmDetail = (errorCode) => ({ '@type': 'type.googleapis.com/google.firebase.fcm.v1.FcmError', errorCode });

function fcmToken(req, body) {
  const form = new URLSearchParams(body);
  const jwt = checkJwt(form.get('assertion'), 'RS256', (header, claims) => {
    if (form.get('grant_type') !== 'urn:ietf:params:oauth:grant-type:jwt-bearer') return 'wrong grant_type';
    if (header.typ !== 'JWT') return 'typ is not JWT';
    if (args['client-email'] && claims.iss !== args['client-email']) return 'iss is not the client e-mail';
    if (claims.scope !== 'https://www.googleapis.com/auth/firebase.messaging') return 'wrong scope';
    if (typeof claims.aud !== 'string' || !claims.aud.endsWith('/token')) return 'aud is not the token endpoint';
    if (!(claims.exp > nowSeconds()) || claims.exp - claims.iat > 3600) return 'expired or too long-lived';
    if (claims.iat > nowSeconds() + 300) return 'issued in the future';
    return '';
  });
  if (!jwt.valid) return { jwt, status: 400, body: { error: 'invalid_grant', error_description: jwt.error } };
  const token = 'fake-access-' + (++accessCounter);
  accessTokens.set(token, nowSeconds() + tokenLifetime);
  return { jwt, status: 200, body: { access_token: token, expires_in: tokenLifetime, token_type: 'Bearer' } };
}

function fcmSend(req, body) {
  const bearer = String(req.headers.authorization || '').replace(/^Bearer /, '');
  const expiry = accessTokens.get(bearer);
  if (!expiry || expiry <= nowSeconds()) return fcmError(401, 'UNAUTHENTICATED', 'Request had invalid authentication credentials.');
  let message;
  try {
    message = JSON.parse(body).message;
  } catch (e) {
    return fcmError(400, 'INVALID_ARGUMENT', 'Invalid JSON payload received.');
  }
  const token = message && typeof message.token === 'string' ? message.token : '';
  if (!token) return fcmError(400, 'INVALID_ARGUMENT', 'Recipient of the message is not set.');
  // FCM takes at most 4096 bytes of message (notification and data) per device.
  const { token: _, ...carried } = message;
  if (Buffer.byteLength(JSON.stringify(carried)) > 4096)
    return fcmError(400, 'INVALID_ARGUMENT', 'Android message is too big', [fcmDetail('INVALID_ARGUMENT')]);
  const answer = commonAnswer(req, token);
  if (answer) return answer;
  if (token.startsWith('dead')) return fcmError(404, 'NOT_FOUND', 'Requested entity was not found.', [fcmDetail('UNREGISTERED')]);
  if (token.startsWith('badd'))
    return fcmError(400, 'INVALID_ARGUMENT', 'The registration token is not a valid FCM registration token', [
      fcmDetail('INVALID_ARGUMENT'),
      { '@type': 'type.googleapis.com/google.rpc.BadRequest', fieldViolations: [{ field: 'message.token', description: 'Invalid registration token' }] },
    ]);
  if (token.startsWith('a400'))
    return fcmError(400, 'INVALID_ARGUMENT', 'Invalid value at \'message.data[0].value\'', [
      fcmDetail('INVALID_ARGUMENT'),
      { '@type': 'type.googleapis.com/google.rpc.BadRequest', fieldViolations: [{ field: 'message.data[0].value', description: 'Invalid value' }] },
    ]);
  if (token.startsWith('a401') && firstTime(token)) {
    accessTokens.clear();
    return fcmError(401, 'UNAUTHENTICATED', 'Request had invalid authentication credentials.');
  }
  return { status: 200, body: { name: 'projects/fake/messages/' + requests } };
}

// ---- APNs ----
function apnsSend(req, body) {
  const token = req.url.startsWith('/3/device/') ? req.url.slice('/3/device/'.length) : '';
  const jwt = checkJwt(String(req.headers.authorization || '').replace(/^bearer /, ''), 'ES256', (header, claims) => {
    if (args['key-id'] && header.kid !== args['key-id']) return 'kid is not the key id';
    if (args['team-id'] && claims.iss !== args['team-id']) return 'iss is not the team id';
    if (typeof claims.iat !== 'number' || claims.iat > nowSeconds() + 60) return 'iat missing or in the future';
    if (nowSeconds() - claims.iat >= 3600) return 'expired';
    return '';
  });
  const reason = (status, text) => ({ jwt, status, body: { reason: text } });
  if (!token) return reason(404, 'BadPath');
  if (!jwt.valid) return reason(403, jwt.error === 'expired' ? 'ExpiredProviderToken' : 'InvalidProviderToken');
  if (!req.headers['apns-topic']) return reason(400, 'MissingTopic');
  if (args.topic && req.headers['apns-topic'] !== args.topic) return reason(400, 'BadTopic');
  if (Buffer.byteLength(body) > 4096) return reason(413, 'PayloadTooLarge');
  try {
    if (typeof JSON.parse(body).aps !== 'object') return reason(400, 'PayloadEmpty');
  } catch (e) {
    return reason(400, 'BadPayload');
  }
  const answer = commonAnswer(req, token);
  if (answer && (answer.hang || answer.trickle || answer.drop)) return { jwt, ...answer };
  if (answer) return { jwt, ...answer, body: { reason: answer.status === 429 ? 'TooManyRequests' : 'InternalServerError' } };
  if (token.startsWith('dead')) return { jwt, status: 410, body: { reason: 'Unregistered', timestamp: Date.now() } };
  if (token.startsWith('badd')) return reason(400, 'BadDeviceToken');
  if (token.startsWith('a400')) return reason(400, 'BadPayload');
  if (token.startsWith('a403') && firstTime(token)) return reason(403, 'ExpiredProviderToken');
  return { jwt, status: 200, headers: { 'apns-id': crypto.randomUUID() } };
}

// The transient answers both gateways give alike.
function commonAnswer(req, token) {
  if (token.startsWith('a429') && firstTime(token))
    return { status: 429, headers: { 'retry-after': retryAfter }, body: fcmError(429, 'RESOURCE_EXHAUSTED', 'Quota exceeded', [fcmDetail('QUOTA_EXCEEDED')]).body };
  if (token.startsWith('a500') || (token.startsWith('a501') && firstTime(token)))
    return fcmError(500, 'INTERNAL', 'Internal error encountered.');
  if (token.startsWith('a502') && firstTime(token)) return { drop: true };
  if (token.startsWith('hang') && firstTime(token)) return { hang: true };
  if (token.startsWith('tric') && firstTime(token)) return { trickle: true };
  return null;
}

function handle(req, res, connection) {
  const chunks = [];
  let size = 0;
  req.on('data', (chunk) => {
    size += chunk.length;
    if (size <= MAX_BODY) chunks.push(chunk);
  });
  req.on('end', () => {
    ++requests;
    const body = Buffer.concat(chunks).toString('utf8');
    let answer;
    if (req.method !== 'POST') answer = { status: 405 };
    else if (mode === 'apns') answer = apnsSend(req, body);
    else if (req.url === '/token') answer = fcmToken(req, body);
    else if (/^\/v1\/projects\/[^/]+\/messages:send$/.test(req.url)) answer = fcmSend(req, body);
    else answer = { status: 404 };
    const headers = {};
    for (const name of ['authorization', 'content-type', 'apns-topic', 'apns-push-type', 'apns-priority'])
      if (req.headers[name] !== undefined) headers[name] = req.headers[name];
    record({
      at: Date.now(), gateway: mode, connection, httpVersion: req.httpVersion, method: req.method, path: req.url, headers, body,
      jwt: answer.jwt || null, status: answer.drop || answer.hang || answer.trickle ? 0 : answer.status,
    });
    if (answer.hang) return;
    if (answer.trickle) {
      res.writeHead(200, { 'content-type': 'application/json' });
      const timer = setInterval(() => res.write(' '), 1000);
      res.on('close', () => clearInterval(timer));
      return;
    }
    if (answer.drop) {
      if (req.stream && req.stream.session) req.stream.session.destroy();
      else req.socket.destroy();
      return;
    }
    res.writeHead(answer.status, { 'content-type': 'application/json', ...(answer.headers || {}) });
    res.end(answer.body === undefined ? '' : JSON.stringify(answer.body));
  });
}

const server = http2.createSecureServer({
  cert: fs.readFileSync(args.cert),
  key: fs.readFileSync(args.key),
  // APNs speaks HTTP/2 only; the FCM endpoints take HTTP/1.1 as well.
  allowHTTP1: mode === 'fcm',
  settings: { maxConcurrentStreams: 1000 },
});
server.on('secureConnection', (socket) => {
  socket.kelvoConnection = ++connections;
});
server.on('request', (req, res) => {
  const socket = req.stream && req.stream.session ? req.stream.session.socket : req.socket;
  handle(req, res, (socket && socket.kelvoConnection) || 0);
});
server.listen(Number(args.port || '0'), '127.0.0.1', () => {
  const temporary = args['port-file'] + '.tmp';
  fs.writeFileSync(temporary, String(server.address().port));
  fs.renameSync(temporary, args['port-file']);
});
process.on('SIGTERM', () => process.exit(0));
