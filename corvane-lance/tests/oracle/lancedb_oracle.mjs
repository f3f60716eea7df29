// Opens tables written by our table store with LanceDB and checks them
// against a JSON spec; or writes a table with LanceDB for our reader.
//   node lancedb_oracle.mjs check <node_modules> <db dir> <spec.json>
//   node lancedb_oracle.mjs write <node_modules> <db dir>
import { readFileSync } from 'node:fs';
import { load, failures, check, finish } from './oracle_common.mjs';

const [mode, modules, dir, specPath] = process.argv.slice(2);
const lancedb = await load(modules, '@lancedb/lancedb/dist/index.js');
const arrow = await load(modules, 'apache-arrow/Arrow.node.js');

async function ids(table, where, column = 'id') {
  let q = table.query();
  if (where) q = q.where(where);
  const rows = await q.select([column]).toArray();
  return rows.map((r) => Number(r[column])).sort((a, b) => a - b);
}

if (mode === 'check') {
  const spec = JSON.parse(readFileSync(specPath, 'utf8'));
  const db = await lancedb.connect(dir);
  for (const t of spec.tables) {
    const table = await db.openTable(t.name);
    const count = await table.countRows();
    check(count === t.count, `${t.name}: count ${count} != ${t.count}`);
    const version = await table.version();
    check(version === t.version, `${t.name}: version ${version} != ${t.version}`);
    const schema = await table.schema();
    const fields = schema.fields.map((f) => `${f.name}:${f.type}:${f.nullable}`);
    check(JSON.stringify(fields) === JSON.stringify(t.fields), `${t.name}: fields ${JSON.stringify(fields)} != ${JSON.stringify(t.fields)}`);
    for (const f of t.filters ?? []) {
      const got = await ids(table, f.where, t.key);
      check(JSON.stringify(got) === JSON.stringify(f.ids), `${t.name}: where ${f.where} gave ${JSON.stringify(got)}, want ${JSON.stringify(f.ids)}`);
    }
    for (const j of t.json ?? []) {
      const rows = await table.query().where(j.where).select([j.column]).toArray();
      const got = rows.length ? rows[0][j.column] : undefined;
      const text = got == null ? null : (typeof got === 'string' ? got : Buffer.from(got).toString());
      check(text === j.text, `${t.name}: json ${j.where} gave ${text}, want ${j.text}`);
    }
    for (const j of t.json_extract ?? []) {
      const rows = await table.query().where(j.where).select({ v: j.expr }).toArray();
      const got = rows.length ? String(rows[0].v) : undefined;
      check(got === j.value, `${t.name}: ${j.expr} gave ${got}, want ${j.value}`);
    }
    for (const v of t.versions ?? []) {
      await table.checkout(v.version);
      const c = await table.countRows();
      check(c === v.count, `${t.name}: version ${v.version} count ${c} != ${v.count}`);
      await table.checkoutLatest();
    }
  }
} else if (mode === 'write') {
  const db = await lancedb.connect(dir);
  const schema = new arrow.Schema([
    new arrow.Field('id', new arrow.Int64(), false),
    new arrow.Field('name', new arrow.Utf8(), true),
    new arrow.Field('cat', new arrow.Utf8(), true),
    new arrow.Field('flag', new arrow.Bool(), true),
    new arrow.Field('ts', new arrow.TimestampNanosecond('UTC'), true),
    new arrow.Field('doc', new arrow.Utf8(), true, new Map([['ARROW:extension:name', 'arrow.json']])),
  ]);
  const batch = (first, n) => {
    const rows = [];
    for (let i = first; i < first + n; i++) {
      rows.push({ id: BigInt(i), name: i % 7 === 0 ? null : `name-${i}`, cat: ['a', 'b', 'c', null][i % 4],
        flag: i % 3 === 0 ? null : i % 2 === 0, ts: i % 5 === 0 ? null : 1700000000000 + i,
        doc: i % 6 === 0 ? null : JSON.stringify({ k: i, s: `v${i}` }) });
    }
    const children = schema.fields.map((f) => arrow.vectorFromArray(rows.map((r) => r[f.name]), f.type).data[0]);
    return new arrow.Table(schema, arrow.makeData({ type: new arrow.Struct(schema.fields), length: n, children }));
  };
  const t = await db.createTable('fromlance', batch(0, 300), { mode: 'overwrite', storageOptions: { new_table_data_storage_version: '2.0' } });
  await t.add(batch(300, 200));
  await t.delete('id = 3 OR id = 150 OR id = 420');
  await t.delete('id >= 490');
  // A throwaway copy that LanceDB also compacts.
  const c = await db.createTable('compacted', batch(0, 300), { mode: 'overwrite', storageOptions: { new_table_data_storage_version: '2.0' } });
  await c.add(batch(300, 200));
  await c.delete('id = 3 OR id = 150 OR id = 420');
  await c.delete('id >= 490');
  await c.optimize();
} else {
  failures.push(`unknown mode ${mode}`);
}
finish();
