// Times a full scan of one table with LanceDB: prints the milliseconds of
// the fastest of three scans of the given columns.
//   node lance_scan.mjs <node_modules> <db dir> <table> <col,col,...>
import { pathToFileURL } from 'node:url';
import path from 'node:path';
const [modules, dir, name, cols] = process.argv.slice(2);
const lancedb = await import(pathToFileURL(path.join(modules, '@lancedb/lancedb/dist/index.js')).href);
const db = await lancedb.connect(dir);
const t = await db.openTable(name);
let best = Infinity;
let rows = 0;
for (let i = 0; i < 3; i++) {
  const start = process.hrtime.bigint();
  rows = 0;
  for await (const batch of t.query().select(cols.split(','))) rows += batch.numRows;
  best = Math.min(best, Number(process.hrtime.bigint() - start) / 1e6);
}
console.log(JSON.stringify({ ms: best, rows }));
