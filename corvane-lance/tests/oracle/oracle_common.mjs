// Shared by the LanceDB oracle scripts: loading the pinned modules and
// reporting what failed (exit status 1) or "OK".
import { pathToFileURL } from 'node:url';
import path from 'node:path';

export const load = (modules, file) => import(pathToFileURL(path.join(modules, file)).href);
export const failures = [];
export const check = (cond, what) => { if (!cond) failures.push(what); };
export function finish() {
  if (failures.length) {
    console.log(failures.join('\n'));
    process.exit(1);
  }
  console.log('OK');
}
