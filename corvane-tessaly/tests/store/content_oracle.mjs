// Opens a Storyline content store (objects.lance) with LanceDB and checks
// its version, schema and every row's metadata columns against a JSON spec.
//   node content_oracle.mjs <node_modules> <db dir> <spec.json>
import { readFileSync } from 'node:fs';
import { load, check, finish } from '../../../corvane-lance/tests/oracle/oracle_common.mjs';

const [modules, dir, specPath] = process.argv.slice(2);
const lancedb = await load(modules, '@lancedb/lancedb/dist/index.js');
const spec = JSON.parse(readFileSync(specPath, 'utf8'));
const db = await lancedb.connect(dir);
const table = await db.openTable('objects');
check(await table.version() === spec.version, `version ${await table.version()} != ${spec.version}`);
check(await table.countRows() === spec.rows.length, `count ${await table.countRows()} != ${spec.rows.length}`);
const fields = (await table.schema()).fields.map((f) => `${f.name}:${f.type}:${f.nullable}`);
const wantFields = ['content_id:Utf8:false', 'logical_type:Uint8:false', 'media_type:Utf8:true',
  'raw_length:Uint64:false', 'stored_length:Uint64:false', 'codec:Uint8:false', 'preview:Utf8:true',
  'payload:LargeBinary:false', 'created_at_ms:Int64:false'];
check(JSON.stringify(fields) === JSON.stringify(wantFields), `fields ${JSON.stringify(fields)}`);
const got = await table.query()
  .select(['content_id', 'logical_type', 'media_type', 'raw_length', 'stored_length', 'codec', 'preview', 'created_at_ms'])
  .toArray();
got.sort((a, b) => (a.content_id < b.content_id ? -1 : 1));
const rows = got.map((r) => ({
  content_id: r.content_id, logical_type: Number(r.logical_type), media_type: r.media_type,
  raw_length: Number(r.raw_length), stored_length: Number(r.stored_length), codec: Number(r.codec),
  preview_length: Buffer.byteLength(r.preview, 'utf8'), created_at_ms: Number(r.created_at_ms),
}));
check(JSON.stringify(rows) === JSON.stringify(spec.rows), `rows ${JSON.stringify(rows)} != ${JSON.stringify(spec.rows)}`);
for (const r of spec.rows) {
  const hit = await table.query().where(`content_id = '${r.content_id}'`).select(['raw_length']).toArray();
  check(hit.length === 1 && Number(hit[0].raw_length) === r.raw_length, `lookup of ${r.content_id}`);
}
finish();
