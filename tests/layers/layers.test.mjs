// The layers of the check as the build keeps them: each layer's sources compile with a view of
// the tree that holds only its own folder and those of the layers below, so that an include
// pointing up a layer names no file and the build fails. Run by ctest with the build directory.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

const build = process.env.VELMORA_BUILD;
const source = process.env.VELMORA_SOURCE;
// What each layer's sources may include: their own folder and those of the layers below.
const below = {
  base: ['base'],
  http: ['base', 'http'],
  cache: ['base', 'cache'],
  documents: ['base', 'documents'],
  run: ['base', 'http', 'cache', 'documents', 'run'],
  served: ['base', 'http', 'cache', 'documents', 'run', 'served'],
};
const commands = JSON.parse(fs.readFileSync(`${build}/compile_commands.json`, 'utf8'));

test('every layer source compiles with its own view of the tree, and not with the tree', () => {
  const root = path.resolve(source);
  let checked = 0;
  for (const { file, command } of commands) {
    const match = /check_velmora_host\/(\w+)\/[^/]+\.cc$/.exec(file);
    if (!match || !(match[1] in below)) continue;
    const includes = [...command.matchAll(/-I(\S+)/g)].map(([, dir]) => path.resolve(dir));
    assert.ok(includes.includes(path.resolve(`${build}/layers/${match[1]}`)), file);
    assert.ok(!includes.includes(root), `${file} sees the whole tree`);
    checked += 1;
  }
  assert.ok(checked > 30, `${checked} sources`);
});

test('a view holds its layer and those below it, and nothing above', () => {
  for (const [layer, allowed] of Object.entries(below)) {
    const view = `${build}/layers/${layer}/check_velmora_host`;
    assert.deepEqual(fs.readdirSync(view).sort(), [...allowed].sort(), layer);
    for (const other of Object.keys(below).filter((l) => !allowed.includes(l))) {
      const header = fs.readdirSync(`${source}/check_velmora_host/${other}`).find((f) => f.endsWith('.h'));
      const probe = `#include "check_velmora_host/${other}/${header}"\n`;
      assert.throws(
        () => execFileSync('c++', ['-std=c++20', '-fsyntax-only', '-x', 'c++', '-', `-I${build}/layers/${layer}`], { input: probe, stdio: ['pipe', 'ignore', 'ignore'] }),
        undefined,
        `${layer} includes ${other}/${header}`,
      );
    }
  }
});
