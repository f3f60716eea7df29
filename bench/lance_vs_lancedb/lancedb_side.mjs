// The LanceDB half of the side-by-side table benchmark: runs the same
// operations as lance_vs_lancedb on the same table directories and prints
// one "op<TAB>median ms<TAB>rows" line per operation. Module loading and
// connecting are outside the timed regions.
//   node lancedb_side.mjs <node_modules> <db dir> <plan.json>
//     plan: {"rounds": 3, "ops": [{"name", "kind", "table", ...}]}
//     kinds: query {where?, select?, batch?}, count {where}, btree {column},
//            create {from} (reads `from` untimed, writes "<table>" in 2.0 files),
//            cold_query {wheres, select}: each round in a fresh node process
//            (this script with --cold), timed from connecting to the last row,
//            fts {column}: a Jieba full-text index build,
//            cold_fts {column, word}: as cold_query, a ranked full-text search
//            returning every match (this script with --cold-fts)
//   node lancedb_side.mjs --cold <node_modules> <db dir> <table> <where> <select,...>
//   node lancedb_side.mjs --cold-fts <node_modules> <db dir> <table> <column> <word>
// Jieba needs LANCE_LANGUAGE_MODEL_HOME, which the caller sets.
import { readFileSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { fileURLToPath, pathToFileURL } from 'node:url';
import path from 'node:path';

const now = () => Number(process.hrtime.bigint()) / 1e6;

if (process.argv[2] === '--cold') {
  const [, modules, dir, table, where, select] = process.argv.slice(2);
  const lancedb = await import(pathToFileURL(path.join(modules, '@lancedb/lancedb/dist/index.js')).href);
  const start = now();
  const t = await (await lancedb.connect(dir)).openTable(table);
  let rows = 0;
  for await (const batch of t.query().where(where).select(select.split(',')).execute()) rows += batch.numRows;
  console.log(`${(now() - start).toFixed(3)} ${rows}`);
  process.exit(0);
}

if (process.argv[2] === '--cold-fts') {
  const [, modules, dir, table, column, word] = process.argv.slice(2);
  const lancedb = await import(pathToFileURL(path.join(modules, '@lancedb/lancedb/dist/index.js')).href);
  const start = now();
  const t = await (await lancedb.connect(dir)).openTable(table);
  let rows = 0;
  const q = t.query().fullTextSearch(word, { columns: [column] }).select(['step_id', '_score']).limit(1000000);
  for await (const batch of q.execute()) rows += batch.numRows;
  console.log(`${(now() - start).toFixed(3)} ${rows}`);
  process.exit(0);
}

const [modules, dir, planFile] = process.argv.slice(2);
const lancedb = await import(pathToFileURL(path.join(modules, '@lancedb/lancedb/dist/index.js')).href);
const plan = JSON.parse(readFileSync(planFile, 'utf8'));
const db = await lancedb.connect(dir);
const tables = new Map();
const open = async (name) => {
  if (!tables.has(name)) tables.set(name, await db.openTable(name));
  return tables.get(name);
};

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function runQuery(t, op, round) {
  let q = t.query();
  const where = Array.isArray(op.wheres) ? op.wheres[round % op.wheres.length] : op.where;
  if (where) q = q.where(where);
  if (op.select) q = q.select(op.select);
  let rows = 0;
  for await (const batch of q.execute({ maxBatchLength: op.batch ?? 8192 })) rows += batch.numRows;
  return rows;
}

for (const op of plan.ops) {
  const times = [];
  let rows = 0;
  if (op.kind === 'btree') {
    // One build only: a second would replace the first.
    const t = await open(op.table);
    const start = now();
    await t.createIndex(op.column, { config: lancedb.Index.btree(), name: `${op.column}_idx` });
    times.push(now() - start);
    rows = await t.countRows();
  } else if (op.kind === 'fts') {
    const t = await open(op.table);
    const start = now();
    await t.createIndex(op.column, {
      config: lancedb.Index.fts({ baseTokenizer: 'jieba/default', lowercase: true, stem: false, removeStopWords: false,
                                  asciiFolding: false, withPosition: false }),
      name: `${op.column}_idx`,
    });
    times.push(now() - start);
    rows = await t.countRows();
  } else if (op.kind === 'cold_fts') {
    for (let r = 0; r < plan.rounds; ++r) {
      const out = execFileSync(process.execPath, [fileURLToPath(import.meta.url), '--cold-fts', modules, dir, op.table,
                                                  op.column, op.word]).toString();
      const [ms, n] = out.trim().split(/\s+/);
      times.push(Number(ms));
      rows = Number(n);
    }
  } else if (op.kind === 'cold_query') {
    for (let r = 0; r < plan.rounds; ++r) {
      const out = execFileSync(process.execPath, [fileURLToPath(import.meta.url), '--cold', modules, dir, op.table,
                                                  op.wheres[r % op.wheres.length], op.select.join(',')]).toString();
      const [ms, n] = out.trim().split(/\s+/);
      times.push(Number(ms));
      rows = Number(n);
    }
  } else if (op.kind === 'create') {
    const source = await (await open(op.from)).query().toArrow();
    for (let r = 0; r < plan.rounds; ++r) {
      const start = now();
      const t = await db.createTable(op.table, source, {
        mode: 'overwrite',
        storageOptions: { new_table_data_storage_version: '2.0' },
      });
      times.push(now() - start);
      rows = await t.countRows();
    }
  } else {
    const t = await open(op.table);
    for (let r = 0; r < (op.warmup ?? 1); ++r) await (op.kind === 'count' ? t.countRows(op.where) : runQuery(t, op, r));
    for (let r = 0; r < plan.rounds; ++r) {
      const start = now();
      rows = op.kind === 'count' ? await t.countRows(op.where) : await runQuery(t, op, r);
      times.push(now() - start);
    }
  }
  console.log(`${op.name}\t${median(times).toFixed(3)}\t${rows}`);
}
