// Checks the btree and bitmap indexes of tables written by our table store
// with LanceDB, or has LanceDB index a table for our reader.
//   node lancedb_index_oracle.mjs check <node_modules> <db dir> <spec.json>
//     spec: {"tables":[{"name", "key", "count", "indices":[{"name","columns","type"}],
//            "filters":[{"where", "ids", "indexed"}]}]}
//   node lancedb_index_oracle.mjs index <node_modules> <db dir> <table>
//     creates a btree on "id" (lance_id_idx) and a bitmap on "s" (lance_s_idx)
import { readFileSync } from 'node:fs';
import { load, failures, check, finish } from './oracle_common.mjs';

const [mode, modules, dir, arg] = process.argv.slice(2);
const lancedb = await load(modules, '@lancedb/lancedb/dist/index.js');

if (mode === 'check') {
  const spec = JSON.parse(readFileSync(arg, 'utf8'));
  const db = await lancedb.connect(dir);
  for (const t of spec.tables) {
    const table = await db.openTable(t.name);
    const count = await table.countRows();
    check(count === t.count, `${t.name}: count ${count} != ${t.count}`);
    const listed = (await table.listIndices())
      .map((i) => ({ name: i.name, columns: i.columns, type: i.indexType }))
      .sort((a, b) => a.name.localeCompare(b.name));
    check(JSON.stringify(listed) === JSON.stringify(t.indices),
      `${t.name}: indices ${JSON.stringify(listed)} != ${JSON.stringify(t.indices)}`);
    for (const f of t.filters) {
      const rows = await table.query().where(f.where).select([t.key]).toArray();
      const got = rows.map((r) => Number(r[t.key])).sort((a, b) => a - b);
      check(JSON.stringify(got) === JSON.stringify(f.ids),
        `${t.name}: where ${f.where} gave ${JSON.stringify(got)}, want ${JSON.stringify(f.ids)}`);
      if (f.indexed) {
        const plan = await table.query().where(f.where).explainPlan();
        check(plan.includes('ScalarIndexQuery'), `${t.name}: where ${f.where} does not use an index:\n${plan}`);
      }
    }
  }
} else if (mode === 'index') {
  const db = await lancedb.connect(dir);
  const table = await db.openTable(arg);
  await table.createIndex('id', { config: lancedb.Index.btree(), name: 'lance_id_idx' });
  await table.createIndex('s', { config: lancedb.Index.bitmap(), name: 'lance_s_idx' });
} else {
  failures.push(`unknown mode ${mode}`);
}
finish();
