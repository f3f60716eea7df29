// A small S3-compatible test server with fault injection.
//
// It keeps objects in memory and implements the subset the object-store
// tests use: PUT / GET (with Range) / HEAD / DELETE of objects, path-style or
// virtual-host style ("<bucket>.localhost:<port>"), and
// ListObjectsV2 (prefix, delimiter, max-keys, continuation-token). Writes
// follow S3's conditional rules: If-Match with a stale or missing ETag and
// If-None-Match: * on an existing key answer 412 PreconditionFailed; the
// check and the write happen in one step, so racing conditional writers see
// exactly one winner. Every request must carry a valid SigV4 signature and a
// body that matches its x-amz-content-sha256. Two key pairs exist: AKIDFAULT
// with the secret "fault-secret" for every bucket but "secondbucket", and
// AKIDSECOND with "second-secret" for "secondbucket" only; a key used on the
// other's bucket answers 403 AccessDenied.
//
// Faults are scripted over HTTP: POST /__faults with a JSON list of rules
//   {"method": "PUT", "key": "<substring>", "action": "status", "status": 503, "count": 2}
//   {"action": "hang", ...}             never answers (the client times out)
//   {"action": "apply_then_hang", ...}  performs the write, then never answers
//   {"action": "drop_continuation_token", ...}  a truncated listing page without its token
// Each matching request consumes one count. GET /__stats returns counters;
// DELETE /__faults clears the rules.
//
// Usage: node fault_s3_server.js [port]  (port 0 picks a free one); prints
// "LISTENING <port>" on stdout once it accepts connections.
'use strict';
const http = require('http');
const crypto = require('crypto');

const buckets = new Map();  // bucket -> Map(key -> {body, etag, modified})
let rules = [];
const stats = { requests: 0, puts_applied: 0, conflicts: 0, faults: 0, connections: 0 };

function bucketOf(name) {
  if (!buckets.has(name)) buckets.set(name, new Map());
  return buckets.get(name);
}

function xmlEscape(s) {
  return s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
}

function sendError(res, status, code, message) {
  const body = `<?xml version="1.0" encoding="UTF-8"?><Error><Code>${code}</Code><Message>${xmlEscape(message)}</Message></Error>`;
  res.writeHead(status, { 'content-type': 'application/xml', 'content-length': Buffer.byteLength(body) });
  res.end(body);
}

function takeRule(method, key) {
  for (const rule of rules) {
    if (rule.count <= 0) continue;
    if (rule.method && rule.method !== method) continue;
    if (rule.key && !key.includes(rule.key)) continue;
    rule.count -= 1;
    stats.faults += 1;
    return rule;
  }
  return null;
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', reject);
  });
}

const SECRETS = { AKIDFAULT: 'fault-secret', AKIDSECOND: 'second-secret' };
const SECOND_BUCKET = 'secondbucket';

function keyMayUseBucket(keyId, bucket) {
  return (keyId === 'AKIDSECOND') === (bucket === SECOND_BUCKET);
}

function rfc3986(s) {
  return encodeURIComponent(s).replace(/[!'()*]/g, (c) => '%' + c.charCodeAt(0).toString(16).toUpperCase());
}

// Recomputes the signature independently of the client; null when valid.
function signatureProblem(req, body, bucket) {
  const m = /^AWS4-HMAC-SHA256 Credential=([^/]+)\/(\d{8})\/([^/]+)\/s3\/aws4_request,\s*SignedHeaders=([a-z0-9;-]+),\s*Signature=([0-9a-f]{64})$/.exec(req.headers['authorization'] || '');
  if (!m) return 'missing or malformed SigV4 authorization';
  const [, keyId, date, region, signedHeaders, signature] = m;
  const secret = SECRETS[keyId];
  if (!secret) return 'unknown access key id';
  if (!keyMayUseBucket(keyId, bucket)) return `access key ${keyId} may not use bucket ${bucket}`;
  const payloadHash = req.headers['x-amz-content-sha256'];
  if (payloadHash !== 'UNSIGNED-PAYLOAD' && payloadHash !== crypto.createHash('sha256').update(body).digest('hex')) {
    return 'body does not match x-amz-content-sha256';
  }
  const [rawPath, rawQuery = ''] = req.url.split('?');
  const query = rawQuery === '' ? [] : rawQuery.split('&').map((kv) => {
    const [k, v = ''] = kv.split('=');
    return [rfc3986(decodeURIComponent(k)), rfc3986(decodeURIComponent(v))];
  });
  query.sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : a[1] < b[1] ? -1 : 1));
  const names = signedHeaders.split(';');
  const canonical = [req.method, rawPath, query.map(([k, v]) => k + '=' + v).join('&'),
    names.map((n) => n + ':' + String(req.headers[n] || '').trim().replace(/ +/g, ' ')).join('\n') + '\n',
    signedHeaders, payloadHash].join('\n');
  const amzDate = req.headers['x-amz-date'] || '';
  const scope = `${date}/${region}/s3/aws4_request`;
  const toSign = ['AWS4-HMAC-SHA256', amzDate, scope, crypto.createHash('sha256').update(canonical).digest('hex')].join('\n');
  let key = crypto.createHmac('sha256', 'AWS4' + secret).update(date).digest();
  for (const part of [region, 's3', 'aws4_request']) key = crypto.createHmac('sha256', key).update(part).digest();
  const expected = crypto.createHmac('sha256', key).update(toSign).digest('hex');
  return expected === signature ? null : 'signature does not match';
}

function handlePut(req, res, objects, key, body, rule) {
  const existing = objects.get(key);
  const ifMatch = req.headers['if-match'];
  const ifNoneMatch = req.headers['if-none-match'];
  if (ifNoneMatch !== undefined && ifNoneMatch.trim() === '*' && existing) {
    stats.conflicts += 1;
    return sendError(res, 412, 'PreconditionFailed', 'At least one of the pre-conditions you specified did not hold');
  }
  if (ifMatch !== undefined && (!existing || existing.etag !== ifMatch.trim())) {
    stats.conflicts += 1;
    if (!existing) return sendError(res, 404, 'NoSuchKey', 'The specified key does not exist.');
    return sendError(res, 412, 'PreconditionFailed', 'At least one of the pre-conditions you specified did not hold');
  }
  const etag = '"' + crypto.createHash('md5').update(body).digest('hex') + '"';
  objects.set(key, { body, etag, modified: new Date() });
  stats.puts_applied += 1;
  if (rule && rule.action === 'apply_then_hang') return;  // the write landed; the answer never comes
  res.writeHead(200, { etag, 'content-length': 0 });
  res.end();
}

function handleGet(req, res, objects, key, headOnly) {
  const obj = objects.get(key);
  if (!obj) {
    if (headOnly) { res.writeHead(404); return res.end(); }
    return sendError(res, 404, 'NoSuchKey', 'The specified key does not exist.');
  }
  const headers = { etag: obj.etag, 'last-modified': obj.modified.toUTCString(), 'accept-ranges': 'bytes' };
  let body = obj.body;
  let status = 200;
  const range = req.headers['range'];
  if (range && !headOnly) {
    const m = /^bytes=(\d+)-(\d*)$/.exec(range);
    if (!m) return sendError(res, 400, 'InvalidRange', 'bad range');
    const start = Number(m[1]);
    if (start >= body.length) return sendError(res, 416, 'InvalidRange', 'The requested range is not satisfiable');
    const end = m[2] === '' ? body.length - 1 : Math.min(Number(m[2]), body.length - 1);
    headers['content-range'] = `bytes ${start}-${end}/${body.length}`;
    body = body.subarray(start, end + 1);
    status = 206;
  }
  headers['content-length'] = headOnly ? obj.body.length : body.length;
  res.writeHead(status, headers);
  res.end(headOnly ? undefined : body);
}

function handleList(res, objects, bucket, query, rule) {
  const prefix = query.get('prefix') || '';
  const delimiter = query.get('delimiter') || '';
  const maxKeys = Math.min(Number(query.get('max-keys') || 1000), 1000);
  const after = query.get('continuation-token') || '';
  const keys = [...objects.keys()].filter((k) => k.startsWith(prefix)).sort();
  const contents = [];
  const commons = [];
  let truncated = false;
  let last = '';
  for (const key of keys) {
    if (after && key <= after) continue;
    let item = key;
    if (delimiter) {
      const idx = key.indexOf(delimiter, prefix.length);
      if (idx >= 0) item = key.slice(0, idx + delimiter.length);
    }
    if (item !== key) {
      if (commons.includes(item)) continue;
      if (after && item <= after) continue;
    }
    if (contents.length + commons.length >= maxKeys) { truncated = true; break; }
    if (item !== key) commons.push(item); else contents.push(key);
    last = item === key ? key : item + '\uffff';
  }
  let xml = `<?xml version="1.0" encoding="UTF-8"?><ListBucketResult><Name>${xmlEscape(bucket)}</Name><Prefix>${xmlEscape(prefix)}</Prefix><KeyCount>${contents.length + commons.length}</KeyCount><MaxKeys>${maxKeys}</MaxKeys><IsTruncated>${truncated}</IsTruncated>`;
  if (truncated && !(rule && rule.action === 'drop_continuation_token')) {
    xml += `<NextContinuationToken>${xmlEscape(last)}</NextContinuationToken>`;
  }
  for (const key of contents) {
    const o = objects.get(key);
    xml += `<Contents><Key>${xmlEscape(key)}</Key><LastModified>${o.modified.toISOString()}</LastModified><ETag>${xmlEscape(o.etag)}</ETag><Size>${o.body.length}</Size><StorageClass>STANDARD</StorageClass></Contents>`;
  }
  for (const p of commons) xml += `<CommonPrefixes><Prefix>${xmlEscape(p)}</Prefix></CommonPrefixes>`;
  xml += '</ListBucketResult>';
  res.writeHead(200, { 'content-type': 'application/xml', 'content-length': Buffer.byteLength(xml) });
  res.end(xml);
}

async function handle(req, res) {
  const url = new URL(req.url, 'http://localhost');
  if (url.pathname === '/__faults') {
    if (req.method === 'DELETE') { rules = []; res.writeHead(204); return res.end(); }
    const body = await readBody(req);
    rules = rules.concat(JSON.parse(body.toString('utf8')));
    res.writeHead(204);
    return res.end();
  }
  if (url.pathname === '/__stats') {
    const text = JSON.stringify(stats);
    res.writeHead(200, { 'content-type': 'application/json' });
    return res.end(text);
  }
  stats.requests += 1;
  const body = await readBody(req);
  // Virtual-host style ("<bucket>.localhost:<port>") or path style.
  const parts = url.pathname.split('/');
  const vhost = /^([a-z0-9.-]+)\.localhost(:\d+)?$/.exec(req.headers['host'] || '');
  const bucket = vhost ? vhost[1] : decodeURIComponent(parts[1] || '');
  const key = parts.slice(vhost ? 1 : 2).map(decodeURIComponent).join('/');
  // Injected faults act like an overloaded front end: before authentication.
  const rule = takeRule(req.method, key);
  if (rule && rule.action === 'status') {
    return sendError(res, rule.status, rule.status === 503 ? 'SlowDown' : 'TooManyRequests', 'injected fault');
  }
  if (rule && rule.action === 'hang') return;
  const problem = signatureProblem(req, body, bucket);
  if (problem) {
    return sendError(res, 403, problem.startsWith('access key') ? 'AccessDenied' : 'SignatureDoesNotMatch', problem);
  }
  const objects = bucketOf(bucket);
  if (req.method === 'GET' && key === '') return handleList(res, objects, bucket, url.searchParams, rule);
  if (req.method === 'PUT' && key !== '') return handlePut(req, res, objects, key, body, rule);
  if (req.method === 'PUT') { res.writeHead(200); return res.end(); }  // create bucket
  if (req.method === 'GET') return handleGet(req, res, objects, key, false);
  if (req.method === 'HEAD') return handleGet(req, res, objects, key, true);
  if (req.method === 'DELETE') { objects.delete(key); res.writeHead(204); return res.end(); }
  return sendError(res, 405, 'MethodNotAllowed', 'method not allowed');
}

const server = http.createServer((req, res) => {
  handle(req, res).catch((err) => sendError(res, 500, 'InternalError', String(err)));
});
server.keepAliveTimeout = 30000;
server.on('connection', () => { stats.connections += 1; });
server.listen(Number(process.argv[2] || 0), '127.0.0.1', () => {
  process.stdout.write(`LISTENING ${server.address().port}\n`);
});
process.on('SIGTERM', () => process.exit(0));
