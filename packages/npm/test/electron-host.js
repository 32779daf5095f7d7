// An Electron app's main process using the agent-guard package, as the app ships: packed into an
// archive by @electron/asar, with the binaries left out of it (the README's unpack glob), packed
// in with the rest, or not packed at all; under directories whose names hold .asar without being
// archives. Where the binaries are out of the archive, spawn() starts the guard from
// app.asar.unpacked and relays bytes both ways, and command()'s launcher runs from there too;
// where they are packed, spawn() and guardPath throw the error that names the settings; outside
// Electron, nothing of this applies.
//
// What is simulated, and why: there is no Electron here. Electron patches fs so that it reads
// inside an archive as a directory, and its module loader, on that fs, resolves
// require.resolve('@agent-guard/<platform>/package.json') to a path inside the archive
// (resources/app.asar/node_modules/...); plain Node reads no such path. So this host loads the
// package's index.js with the bytes the archive holds for it (read with @electron/asar), under
// the file name Electron gives it, and answers the package's require.resolve of a file inside the
// archive with the path Electron would give, after checking that the archive's index lists that
// file. It sets process.versions.electron, and gives require('original-fs') plain Node's fs, which
// is what Electron's original-fs is: fs without archive support, and the package's require('fs')
// an fs that reads inside the archives as Electron's does (a member is a file or a directory that
// exists and may be read and run; an open reads a copy of it). Everything the package does with
// the path it is given (the look for the unpacked binaries, the spawn) is real, on the files
// @electron/asar wrote.
//
// Usage: node electron-host.js APP_DIR PLATFORM ELECTRON_ASAR_MODULE TEST_HELPER
'use strict';
const assert = require('node:assert');
const childProcess = require('node:child_process');
const fs = require('node:fs');
const Module = require('node:module');
const os = require('node:os');
const path = require('node:path');

const [app, platform, asarModule, helper] = process.argv.slice(2);
const asar = require(asarModule);

// The pattern the README gives for Electron Forge's packagerConfig.asar.unpack, which Forge
// passes, through @electron/packager, to @electron/asar as it is.
const unpack = '**/node_modules/@agent-guard/**';

// The archives the host stands in for Electron's fs on.
const archives = new Set();

// The archive `file` is inside, and its path in there; null for a file on disk.
function inArchive(file) {
  for (const archive of archives) {
    if (file.startsWith(archive + path.sep)) {
      return { archive, member: path.relative(archive, file) };
    }
  }
  return null;
}

const resolveFilename = Module._resolveFilename;
Module._resolveFilename = function resolve(request, parent, ...rest) {
  if (parent && parent.filename && inArchive(parent.filename) && !request.startsWith('node:')
      && !Module.isBuiltin(request)) {
    for (const directory of parent.paths) {
      const candidate = path.join(directory, request);
      const where = inArchive(candidate);
      if (!where) continue;
      try {
        asar.statFile(where.archive, where.member);  // throws where the archive has no such file
        return candidate;
      } catch {
        // not in this node_modules: on to the next, as Node's resolution goes
      }
    }
  }
  return resolveFilename.call(this, request, parent, ...rest);
};
// A system error as fs throws it.
function fsError(code, call, file) {
  return Object.assign(new Error(`${code}: ${call} '${file}'`), { code, syscall: call, path: file });
}

// The entry of the archive's index for `where`, or null where it has none (the archive itself is
// its root directory).
function member(where, file) {
  if (where.member === '') return { files: {} };
  try {
    return asar.statFile(where.archive, where.member);
  } catch {
    throw fsError('ENOENT', 'stat', file);
  }
}

// fs as Electron's main process has it: the inside of an archive read as a tree of files.
const electronFs = new Proxy(fs, {
  get(target, name) {
    const through = (call) => (file, ...rest) => {
      const where = typeof file === 'string' ? inArchive(file) ?? (archives.has(file) ?
        { archive: file, member: '' } : null) : null;
      return where ? call(where, file, ...rest) : target[name](file, ...rest);
    };
    const stat = (entry) => ({ isFile: () => !entry.files, isDirectory: () => !!entry.files });
    switch (name) {
      case 'statSync':
        return through((where, file) => stat(member(where, file)));
      case 'accessSync':
        return through((where, file) => { member(where, file); });
      case 'existsSync':
        return through((where, file) => { try { member(where, file); return true; } catch { return false; } });
      case 'openSync':
        return through((where, file, ...rest) => {
          if (member(where, file).files) throw fsError('EISDIR', 'open', file);
          const copy = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'agent-guard-asar-')), 'member');
          fs.writeFileSync(copy, asar.extractFile(where.archive, where.member));
          return fs.openSync(copy, ...rest);
        });
      default:
        return target[name];
    }
  },
});

const load = Module._load;
Module._load = function loadModule(request, parent, ...rest) {
  if (request === 'original-fs') return fs;
  if ((request === 'fs' || request === 'node:fs') && process.versions.electron && parent &&
      inArchive(parent.filename ?? '')) {
    return electronFs;
  }
  return load.call(this, request, parent, ...rest);
};

// A fresh copy of the package from `file`, whose bytes are read from its archive where it is in
// one, as Electron's loader reads them.
function loadPackage(file) {
  const where = inArchive(file);
  const source = where ? asar.extractFile(where.archive, where.member).toString()
    : fs.readFileSync(file, 'utf8');
  const loaded = new Module(file, null);
  loaded.filename = file;
  loaded.paths = Module._nodeModulePaths(path.dirname(file));
  loaded._compile(source, file);
  return loaded.exports;
}

function setElectron(on) {
  if (on) {
    Object.defineProperty(process.versions, 'electron',
                          { value: '31.0.0', enumerable: true, configurable: true });
  } else {
    delete process.versions.electron;
  }
}

function ended(child) {
  return new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
}

async function echoes(child, sent) {
  const chunks = [];
  let length = 0;
  const received = new Promise((resolve, reject) => {
    child.on('error', reject);
    child.stdout.on('data', (chunk) => {
      chunks.push(chunk);
      length += chunk.length;
      if (length >= sent.length) resolve(Buffer.concat(chunks));
    });
  });
  child.stdin.write(sent);
  return received;
}

// The file the process `pid` runs.
function executableOf(pid) {
  return fs.readlinkSync(`/proc/${pid}/exe`);
}

// Runs the guard from `expected` through spawn(), and the launcher through command(), each over
// the echo helper, and checks that both come from there and relay every byte.
async function runsFrom(guard, expected) {
  assert.strictEqual(guard.guardPath, path.join(expected, 'agent-guard'));
  assert.strictEqual(guard.launcherPath, path.join(expected, 'agent-guard-launch'));
  const sent = Buffer.from(Array.from({ length: 70000 }, (unused, at) => (at * 7) % 256));
  const child = guard.spawn(helper, ['echo']);
  const exit = ended(child);
  const executable = await new Promise((resolve) => {
    child.on('spawn', () => resolve(executableOf(child.pid)));
  });
  assert.deepStrictEqual(await echoes(child, sent), sent);
  assert.strictEqual(executable, fs.realpathSync(path.join(expected, 'agent-guard')));
  child.stdin.end();
  assert.deepStrictEqual(await exit, { code: null, signal: 'SIGKILL' });

  const { command, args } = guard.command(helper, ['echo']);
  assert.strictEqual(command, path.join(expected, 'agent-guard-launch'));
  const launched = childProcess.spawn(command, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  const launchedExit = ended(launched);
  assert.deepStrictEqual(await echoes(launched, sent), sent);
  // The launcher became the guard it found beside itself, out of the archive too.
  assert.strictEqual(executableOf(launched.pid),
                     fs.realpathSync(path.join(expected, 'agent-guard')));
  launched.stdin.end();
  assert.deepStrictEqual(await launchedExit, { code: null, signal: 'SIGKILL' });
}

// How `spawner` (child_process's spawn, or the package's) reports that it cannot start `file`
// with `options`: 'thrown CODE' or 'emitted CODE' (its 'error' event); null where it starts it.
function spawnError(spawner, file, options = {}) {
  return new Promise((resolve) => {
    let child;
    try {
      child = spawner(file, [], options);
    } catch (error) {
      resolve(`thrown ${error.code}`);
      return;
    }
    child.on('error', (error) => resolve(`emitted ${error.code}`));
    child.on('spawn', () => {
      child.kill('SIGKILL');
      resolve(null);
    });
  });
}

// A helper, and a working directory, that the app packed into its archive: Electron's fs reads
// both, the system neither. The package reports them as child_process does, never starting a run
// that ends at once: a packed helper however it is reached (by its path, on PATH, from a cwd
// outside, as a script's interpreter, through a link on disk), and a cwd in the archive.
async function refusesWhatIsPacked(guard, project) {
  const packed = path.join(project, 'server.sh');
  assert.ok(electronFs.statSync(packed).isFile(), 'a file, as Electron reads the archive');
  const outside = path.dirname(project);  // resources/, on disk
  const script = path.join(outside, 'packed-interpreter.sh');
  fs.writeFileSync(script, `#!${packed}\n`, { mode: 0o755 });
  const link = path.join(outside, 'packed-link');
  fs.symlinkSync(packed, link);
  const searched = (entries) => ({ env: { ...process.env, PATH: entries } });
  const cases = [
    ['a packed helper', packed],
    ['a bare name on a PATH entry in the archive', 'server.sh', searched(project)],
    ['a bare name on a PATH entry in the archive, then one without it', 'server.sh',
      searched(`${project}:${path.join(outside, 'none')}`)],
    ['a bare name on a relative PATH entry in the archive', 'server.sh',
      { ...searched(path.basename(project)), cwd: outside }],
    ['a relative path into the archive from a cwd outside', path.relative(outside, packed),
      { cwd: outside }],
    ["a script whose #! interpreter is in the archive", script],
    ['a link on disk into the archive', link],
    ['a cwd in the archive', helper, { cwd: project }],
  ];
  for (const [what, file, options] of cases) {
    const expected = await spawnError(childProcess.spawn, file, options);
    assert.ok(expected, `${what}: the system starts nothing from inside an archive`);
    assert.strictEqual(await spawnError(guard.spawn, file, options), expected, `spawn(): ${what}`);
  }
  for (const file of [packed, script, link]) {
    const expected = await spawnError(childProcess.spawn, file);
    assert.throws(() => guard.command(file), (error) => expected.endsWith(` ${error.code}`),
                  `command(${file})`);
  }
}

// Each layout: how the app is packed (`unpacked`: the binaries left out by the README's glob, or
// by `unpack`; `packed`: in the archive with the rest; `none`: an app directory, as with asar
// turned off), the archive's name, the directories above resources/ (named to look like
// archives, but directories), the directory inside the app that holds its node_modules, whether
// Electron runs it, and what the package must do.
const cases = [
  { what: 'binaries unpacked', pack: 'unpacked', archive: 'app.asar', above: '', electron: true,
    expect: 'runs' },
  { what: 'binaries unpacked, under a directory named like an archive', pack: 'unpacked',
    archive: 'app.asar', above: 'projects.asar', electron: true, expect: 'runs' },
  { what: 'binaries unpacked with native modules, in one glob as Forge takes it', pack: 'unpacked',
    unpack: '{**/*.node,**/node_modules/@agent-guard/**}', archive: 'app.asar', above: '',
    electron: true, expect: 'runs' },
  { what: 'binaries unpacked, an archive of another name, in capitals as Electron takes it too',
    pack: 'unpacked', archive: 'Other.ASAR', above: '', electron: true, expect: 'runs' },
  { what: 'binaries unpacked, in the archive under a directory whose name holds .asar',
    pack: 'unpacked', archive: 'app.asar', above: '', within: 'lib.asar.d', electron: true,
    expect: 'runs' },
  { what: 'binaries packed', pack: 'packed', archive: 'app.asar', above: '', electron: true,
    expect: 'settings' },
  { what: 'binaries packed, under a directory named like an archive', pack: 'packed',
    archive: 'app.asar', above: 'projects.asar', electron: true, expect: 'settings' },
  { what: 'no archive, under a directory named like one', pack: 'none', archive: '',
    above: 'projects.asar', electron: true, expect: 'runs' },
  { what: 'no archive, under a directory whose name holds .asar', pack: 'none', archive: '',
    above: 'old.asar.d', electron: true, expect: 'runs' },
  { what: 'binaries unpacked, outside Electron', pack: 'unpacked', archive: 'app.asar', above: '',
    electron: false, expect: 'unchanged' },
  { what: 'binaries unpacked, a helper and a working directory packed', pack: 'unpacked',
    archive: 'app.asar', above: '', packedHelper: true, electron: true, expect: 'refused' },
];

async function main() {
  const binaries = path.join('node_modules', '@agent-guard', platform, 'bin');
  for (const test of cases) {
    const root = fs.mkdtempSync(path.join(os.tmpdir(), 'agent-guard-electron-'));
    try {
      const resources = path.join(root, test.above, 'resources');
      fs.mkdirSync(resources, { recursive: true });
      let appRoot;
      let source = app;
      if (test.within || test.packedHelper) {
        source = path.join(root, 'source');
        fs.cpSync(app, path.join(source, test.within ?? ''),
                  { recursive: true, verbatimSymlinks: true });
      }
      if (test.packedHelper) {
        fs.writeFileSync(path.join(source, 'server.sh'), '#!/bin/sh\nexec cat\n', { mode: 0o755 });
      }
      if (test.pack === 'none') {
        appRoot = path.join(resources, 'app');
        fs.cpSync(source, appRoot, { recursive: true, verbatimSymlinks: true });
      } else {
        appRoot = path.join(resources, test.archive);
        const options = test.pack === 'unpacked' ? { unpack: test.unpack ?? unpack } : {};
        await asar.createPackageWithOptions(source, appRoot, options);
        archives.add(appRoot);
      }
      const project = path.join(appRoot, test.within ?? '');
      const given = path.join(project, binaries);  // as Electron's require.resolve gives it
      const unpacked = path.join(`${appRoot}.unpacked`, test.within ?? '', binaries);
      if (test.pack !== 'none') {
        // The archive as the tool wrote it: the binaries listed in it, and on disk beside it
        // only where they were left out.
        asar.statFile(appRoot, path.relative(appRoot, path.join(given, 'agent-guard')));
        assert.strictEqual(fs.existsSync(path.join(unpacked, 'agent-guard')),
                           test.pack === 'unpacked', test.what);
      }
      setElectron(test.electron);
      const guard = loadPackage(path.join(project, 'node_modules', 'agent-guard', 'index.js'));
      if (test.expect === 'runs') {
        await runsFrom(guard, test.pack === 'none' ? given : unpacked);
      } else if (test.expect === 'refused') {
        await refusesWhatIsPacked(guard, project);
      } else if (test.expect === 'settings') {
        const named = (error) => error instanceof Error && !(error instanceof TypeError) &&
          error.message.startsWith('agent-guard: the binaries are packed in the Electron ' +
                                   `app's archive ${appRoot}, `) &&
          error.message.includes('asarUnpack: ["**/node_modules/@agent-guard/**"]') &&
          error.message.includes(`packagerConfig: { asar: { unpack: "${unpack}" } }`) &&
          error.message.includes(unpacked);
        assert.throws(() => guard.spawn(helper, ['echo']), named, test.what);
        assert.throws(() => guard.command(helper, ['echo']), named, test.what);
        assert.throws(() => guard.guardPath, named, test.what);
      } else {
        // Plain Node takes the path as it is, and the system refuses it (app.asar is a file).
        assert.throws(() => guard.guardPath, (error) => error.code === 'ENOTDIR' &&
          error.path === path.join(given, 'agent-guard'), test.what);
      }
      console.log(`ok: ${test.what}`);
    } finally {
      setElectron(false);
      fs.rmSync(root, { recursive: true, force: true });
    }
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
