// A small Google Cloud Storage JSON-API test server with an OAuth2 token
// endpoint, a metadata-server token endpoint and fault injection.
//
// Tokens: POST /token takes the JWT-bearer grant and verifies the assertion's
// RS256 signature against the public half of the test key given on the
// command line, its audience (this server's /token URL), its scope and its
// expiry; GET /computeMetadata/v1/instance/service-accounts/default/token
// answers only with "Metadata-Flavor: Google". Every storage request must
// carry a token issued by one of the two.
//
// Storage: objects in memory with a generation counter; uploads
// (uploadType=media) honour ifGenerationMatch (0 = must not exist) with 412;
// GET metadata, GET ?alt=media with Range, DELETE, and listing with prefix,
// delimiter, maxResults and pageToken.
//
// Faults: POST /__faults with rules {"method","path" (substring),"action":
// "status"|"hang"|"apply_then_hang","status","count"}; GET /__stats.
//
// Usage: node fake_gcs_server.js <test-key.pem>; prints "LISTENING <port>".
'use strict';
const http = require('http');
const crypto = require('crypto');
const fs = require('fs');

const publicKey = crypto.createPublicKey(fs.readFileSync(process.argv[2]));
const objects = new Map();  // "bucket/name" -> {body, generation, updated}
const tokens = new Set();
let generation = 1000;
let rules = [];
let port = 0;
const stats = { token_grants: 0, metadata_grants: 0, uploads: 0, conflicts: 0 };

function json(res, status, value) {
  const body = JSON.stringify(value);
  res.writeHead(status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(body) });
  res.end(body);
}
function error(res, status, message) { json(res, status, { error: { code: status, message } }); }

function readBody(req) {
  return new Promise((resolve) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks)));
  });
}

function b64url(buf) { return Buffer.from(buf, 'base64url'); }

function grant(res, prefix) {
  const token = `${prefix}-${crypto.randomBytes(8).toString('hex')}`;
  tokens.add(token);
  json(res, 200, { access_token: token, expires_in: 3600, token_type: 'Bearer' });
}

function handleToken(res, body) {
  const form = new URLSearchParams(body.toString('utf8'));
  if (form.get('grant_type') !== 'urn:ietf:params:oauth:grant-type:jwt-bearer') return error(res, 400, 'bad grant_type');
  const parts = (form.get('assertion') || '').split('.');
  if (parts.length !== 3) return error(res, 400, 'malformed assertion');
  const header = JSON.parse(b64url(parts[0]).toString('utf8'));
  const claims = JSON.parse(b64url(parts[1]).toString('utf8'));
  const ok = crypto.verify('RSA-SHA256', Buffer.from(parts[0] + '.' + parts[1]), publicKey, b64url(parts[2]));
  const now = Math.floor(Date.now() / 1000);
  if (!ok || header.alg !== 'RS256') return error(res, 401, 'invalid_grant: bad signature');
  if (claims.aud !== `http://127.0.0.1:${port}/token`) return error(res, 401, 'invalid_grant: bad audience');
  if (claims.scope !== 'https://www.googleapis.com/auth/devstorage.read_write') return error(res, 401, 'bad scope');
  if (!(claims.exp > now && claims.iat <= now + 5 && claims.exp - claims.iat <= 3600)) return error(res, 401, 'expired');
  stats.token_grants += 1;
  grant(res, 'sa');
}

function takeRule(method, path) {
  for (const rule of rules) {
    if (rule.count <= 0) continue;
    if (rule.method && rule.method !== method) continue;
    if (rule.path && !path.includes(rule.path)) continue;
    rule.count -= 1;
    return rule;
  }
  return null;
}

function meta(bucket, name, o) {
  return { kind: 'storage#object', bucket, name, size: String(o.body.length), generation: String(o.generation),
           updated: o.updated.toISOString(), etag: 'CAE=' };
}

function list(res, bucket, q) {
  const prefix = q.get('prefix') || '';
  const delimiter = q.get('delimiter') || '';
  const max = Number(q.get('maxResults') || 1000);
  const after = q.get('pageToken') || '';
  const names = [...objects.keys()].filter((k) => k.startsWith(bucket + '/')).map((k) => k.slice(bucket.length + 1))
    .filter((n) => n.startsWith(prefix)).sort();
  const items = [];
  const prefixes = [];
  let next = '';
  for (const name of names) {
    if (after && name <= after) continue;
    let item = name;
    if (delimiter) {
      const i = name.indexOf(delimiter, prefix.length);
      if (i >= 0) item = name.slice(0, i + 1);
    }
    if (item !== name && prefixes.includes(item)) continue;
    if (items.length + prefixes.length >= max) { next = items.length ? items[items.length - 1].name : name; break; }
    if (item !== name) prefixes.push(item); else items.push(meta(bucket, name, objects.get(bucket + '/' + name)));
  }
  const out = { kind: 'storage#objects', items, prefixes };
  if (next) out.nextPageToken = next;
  json(res, 200, out);
}

async function handle(req, res) {
  const url = new URL(req.url, 'http://127.0.0.1');
  const body = await readBody(req);
  if (url.pathname === '/__faults') {
    rules = req.method === 'DELETE' ? [] : rules.concat(JSON.parse(body.toString('utf8')));
    res.writeHead(204);
    return res.end();
  }
  if (url.pathname === '/__stats') return json(res, 200, stats);
  if (url.pathname === '/token' && req.method === 'POST') return handleToken(res, body);
  if (url.pathname === '/computeMetadata/v1/instance/service-accounts/default/token') {
    if (req.headers['metadata-flavor'] !== 'Google') return error(res, 403, 'missing Metadata-Flavor');
    stats.metadata_grants += 1;
    return grant(res, 'meta');
  }
  const auth = req.headers['authorization'] || '';
  if (!auth.startsWith('Bearer ') || !tokens.has(auth.slice(7))) return error(res, 401, 'Invalid Credentials');
  const rule = takeRule(req.method, url.pathname + url.search);
  if (rule && rule.action === 'status') return error(res, rule.status, 'injected fault');
  if (rule && rule.action === 'hang') return;
  let m = /^\/upload\/storage\/v1\/b\/([^/]+)\/o$/.exec(url.pathname);
  if (m && req.method === 'POST') {
    const bucket = decodeURIComponent(m[1]);
    const name = url.searchParams.get('name');
    const key = bucket + '/' + name;
    const cond = url.searchParams.get('ifGenerationMatch');
    const existing = objects.get(key);
    if (cond !== null) {
      const current = existing ? String(existing.generation) : '0';
      if (current !== cond) { stats.conflicts += 1; return error(res, 412, 'conditionNotMet'); }
    }
    const o = { body, generation: ++generation, updated: new Date() };
    objects.set(key, o);
    stats.uploads += 1;
    if (rule && rule.action === 'apply_then_hang') return;
    return json(res, 200, meta(bucket, name, o));
  }
  m = /^\/storage\/v1\/b\/([^/]+)\/o$/.exec(url.pathname);
  if (m && req.method === 'GET') return list(res, decodeURIComponent(m[1]), url.searchParams);
  m = /^\/storage\/v1\/b\/([^/]+)\/o\/(.+)$/.exec(url.pathname);
  if (m) {
    const bucket = decodeURIComponent(m[1]);
    const name = decodeURIComponent(m[2]);
    const o = objects.get(bucket + '/' + name);
    if (req.method === 'DELETE') {
      if (!o) return error(res, 404, 'No such object');
      objects.delete(bucket + '/' + name);
      res.writeHead(204);
      return res.end();
    }
    if (!o) return error(res, 404, 'No such object');
    if (url.searchParams.get('alt') !== 'media') return json(res, 200, meta(bucket, name, o));
    let data = o.body;
    let status = 200;
    const range = /^bytes=(\d+)-(\d*)$/.exec(req.headers['range'] || '');
    if (range) {
      const start = Number(range[1]);
      if (start >= data.length) return error(res, 416, 'Requested range not satisfiable');
      const end = range[2] === '' ? data.length - 1 : Math.min(Number(range[2]), data.length - 1);
      data = data.subarray(start, end + 1);
      status = 206;
    }
    res.writeHead(status, { 'content-length': data.length, 'x-goog-generation': String(o.generation) });
    return res.end(data);
  }
  return error(res, 404, 'unknown route');
}

const server = http.createServer((req, res) => handle(req, res).catch((e) => error(res, 500, String(e))));
server.listen(0, '127.0.0.1', () => {
  port = server.address().port;
  process.stdout.write(`LISTENING ${port}\n`);
});
process.on('SIGTERM', () => process.exit(0));
