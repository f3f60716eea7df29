// Runs full-text searches with LanceDB over a table our store wrote and
// prints what LanceDB sees, as one JSON line:
//   {"indices":[{"name","type","columns"}],"results":[[{"rowid","score"}...]...]}
//   node lancedb_fts_oracle.mjs <node_modules> <db dir> <table> <queries.json>
// queries.json: [{"text": "...", "columns": ["..."], "limit": n?}]. Needs
// LANCE_LANGUAGE_MODEL_HOME for Jieba indexes.
import { readFileSync } from 'node:fs';
import { load } from './oracle_common.mjs';

const [modules, dir, name, queriesPath] = process.argv.slice(2);
const lancedb = await load(modules, '@lancedb/lancedb/dist/index.js');
const queries = JSON.parse(readFileSync(queriesPath, 'utf8'));
const db = await lancedb.connect(dir);
const table = await db.openTable(name);
const indices = (await table.listIndices()).map((i) => ({ name: i.name, type: i.indexType, columns: i.columns }));
const results = [];
for (const q of queries) {
  const rows = await table.query().fullTextSearch(q.text, { columns: q.columns }).withRowId()
    .select(['_rowid']).limit(q.limit ?? 1000000).toArray();
  results.push(rows.map((r) => ({ rowid: String(r._rowid), score: r._score }))
    .sort((a, b) => (BigInt(a.rowid) < BigInt(b.rowid) ? -1 : 1)));
}
console.log(JSON.stringify({ indices, results }));
