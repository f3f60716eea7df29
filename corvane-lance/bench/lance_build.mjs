// Times table creation and index builds with LanceDB: prints the milliseconds
// of the fastest of `runs` attempts.
//   node lance_build.mjs <node_modules> create <db dir> <table> <runs>
//     reads the whole table, then writes it again as a new 2.0 table
//   node lance_build.mjs <node_modules> btree|fts <db dir> <table> <runs> <column>
//     builds a btree, or a Jieba full-text index, on a copy of the table
import { pathToFileURL } from 'node:url';
import { cpSync, rmSync } from 'node:fs';
import path from 'node:path';
const [modules, mode, dir, name, runsText, column] = process.argv.slice(2);
const lancedb = await import(pathToFileURL(path.join(modules, '@lancedb/lancedb/dist/index.js')).href);
const runs = Number(runsText || 1);
const copyName = `${name}_lancedb_copy`;
const copyDir = path.join(dir, `${copyName}.lance`);
const db = await lancedb.connect(dir);
let best = Infinity;
if (mode === 'create') {
  // The Lance JSON column does not survive LanceDB's own read-then-write
  // ("Failed to encode JSON"), so LanceDB writes the other columns only.
  const source = await db.openTable(name);
  const columns = (await source.schema()).fields.map((f) => f.name).filter((n) => n !== 'metrics');
  const data = await source.query().select(columns).toArrow();
  for (let i = 0; i < runs; i++) {
    rmSync(copyDir, { recursive: true, force: true });
    const start = process.hrtime.bigint();
    await db.createTable(copyName, data, { mode: 'overwrite', dataStorageVersion: '2.0' });
    best = Math.min(best, Number(process.hrtime.bigint() - start) / 1e6);
  }
} else {
  rmSync(copyDir, { recursive: true, force: true });
  cpSync(path.join(dir, `${name}.lance`), copyDir, { recursive: true });
  const t = await db.openTable(copyName);
  const config = () => mode === 'btree' ? lancedb.Index.btree()
    : lancedb.Index.fts({ baseTokenizer: 'jieba/default', withPosition: false, lowercase: true, stem: false,
                          removeStopWords: false, asciiFolding: false });
  for (let i = 0; i < runs; i++) {
    const start = process.hrtime.bigint();
    await t.createIndex(column, { config: config(), replace: true });
    best = Math.min(best, Number(process.hrtime.bigint() - start) / 1e6);
  }
}
rmSync(copyDir, { recursive: true, force: true });
console.log(JSON.stringify({ ms: best }));
