// The DuckDB reference of query_bench: loads the CSV copies of the bench's
// runs and steps into an in-memory DuckDB (untimed), then runs each
// statement `rounds` times, timing the statement and the reading of all its
// rows, and prints one "name<TAB>median ms<TAB>rows" line per statement.
//   node query_bench_duckdb.mjs <node_modules> <runs.csv> <steps.csv> <rounds> <statements.json>
//     statements: [{"name", "sql"}]
import { readFileSync } from 'node:fs';
import { pathToFileURL } from 'node:url';
import path from 'node:path';

const [modules, runsCsv, stepsCsv, roundsText, statementsFile] = process.argv.slice(2);
const { DuckDBInstance } = await import(pathToFileURL(path.join(modules, '@duckdb/node-api/lib/index.js')).href);
const now = () => Number(process.hrtime.bigint()) / 1e6;
const quote = (text) => `'${text.replaceAll("'", "''")}'`;

const instance = await DuckDBInstance.create(':memory:');
const connection = await instance.connect();
await connection.run(
  `CREATE TABLE runs AS SELECT * FROM read_csv(${quote(runsCsv)}, header = true, columns = ` +
    `{'document_id': 'VARCHAR', 'session_id': 'VARCHAR', 'agent_id': 'VARCHAR', 'agent_name': 'VARCHAR'})`);
await connection.run(
  `CREATE TABLE steps AS SELECT * FROM read_csv(${quote(stepsCsv)}, header = true, columns = ` +
    `{'document_id': 'VARCHAR', 'session_id': 'VARCHAR', 'step_id': 'BIGINT', 'source': 'VARCHAR', 'message_value': 'VARCHAR'})`);
// The same indexes the other two sides have on these columns.
await connection.run('CREATE INDEX steps_document ON steps(document_id)');
await connection.run('CREATE INDEX runs_document ON runs(document_id)');

const rounds = Number(roundsText);
for (const { name, sql } of JSON.parse(readFileSync(statementsFile, 'utf8'))) {
  const samples = [];
  let rows = 0;
  for (let r = 0; r < rounds; ++r) {
    const start = now();
    const reader = await connection.runAndReadAll(sql);
    rows = reader.getRows().length;
    samples.push(now() - start);
  }
  samples.sort((a, b) => a - b);
  console.log(`${name}\t${samples[Math.floor(samples.length / 2)].toFixed(3)}\t${rows}`);
}
connection.closeSync?.();
