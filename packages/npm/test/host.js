// A Node host using the installed agent-guard package: spawn() over an echo helper (bytes
// unchanged both ways, end of input ends the group), kill() over a helper that hangs with a
// stubborn worker, a bare helper name found on PATH, command() with the MCP SDK's stdio client
// over a real MCP server, and node_modules/.bin/agent-guard-launch. Each run must end with the
// guard killed by SIGKILL and its whole group gone. Bad input is reported as child_process
// reports it, with nothing started. Helper names are found as the launcher finds them (the
// shared table of cases), and how ending the input, destroy() and kill() end a run whose helper
// does not read is what the README says.
//
// Usage: node host.js TEST_HELPER MCP_NODE_MODULES HELPER_SEARCH_CASES
'use strict';
const assert = require('node:assert');
const childProcess = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { inspect } = require('node:util');
const guard = require('agent-guard');

const [helper, modules, searchCases] = process.argv.slice(2);

function liveMembers(pgid) {
  const members = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    let stat;
    try {
      stat = fs.readFileSync(`/proc/${name}/stat`, 'latin1');
    } catch {
      continue;
    }
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    if (Number(fields[2]) === pgid && !'ZX'.includes(fields[0])) members.push(name);
  }
  return members;
}

async function groupGone(pgid) {
  for (const deadline = Date.now() + 5000; Date.now() < deadline;) {
    if (liveMembers(pgid).length === 0) return;
    await new Promise((resolve) => setTimeout(resolve, 5));
  }
  throw new Error(`group ${pgid} still alive: ${liveMembers(pgid)}`);
}

function ended(child) {
  return new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
}

async function echoes(child, sent) {
  const chunks = [];
  let length = 0;
  const received = new Promise((resolve) => {
    child.stdout.on('data', (chunk) => {
      chunks.push(chunk);
      length += chunk.length;
      if (length >= sent.length) resolve(Buffer.concat(chunks));
    });
  });
  child.stdin.write(sent);
  return received;
}

// This process's live children, from /proc.
function children() {
  const found = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    let stat;
    try {
      stat = fs.readFileSync(`/proc/${name}/stat`, 'latin1');
    } catch {
      continue;
    }
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    if (Number(fields[1]) === process.pid && !'ZX'.includes(fields[0])) found.push(name);
  }
  return found;
}

// What spawn() reports for a helper it cannot start: child_process's 'error', then 'close'.
function launchFailure(child) {
  const error = new Promise((resolve) => child.once('error', resolve));
  const close = new Promise((resolve) => child.once('close', (...status) => resolve(status)));
  return Promise.all([error, close]);
}

async function checkBadInput() {
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'agent-guard-test-'));
  const unrunnable = path.join(scratch, 'not-executable');
  fs.writeFileSync(unrunnable, '#!/bin/sh\n', { mode: 0o644 });
  const directory = path.dirname(helper);
  // [what, spawn's arguments, the code, the path at fault]
  const failures = [
    ['a missing helper', ['/nonexistent/helper', ['x']], 'ENOENT', '/nonexistent/helper'],
    ['a directory', [directory, []], 'EACCES', directory],
    ['a file that is not executable', [unrunnable, []], 'EACCES', unrunnable],
    ['a bare name not on PATH', ['no-such-helper', [], { env: { PATH: scratch } }], 'ENOENT',
      'no-such-helper'],
    ['a missing cwd', [helper, ['echo'], { cwd: '/nonexistent/cwd' }], 'ENOENT', '/nonexistent/cwd'],
  ];
  for (const [what, args, code, where] of failures) {
    const child = guard.spawn(...args);
    const [error, [exitCode, signal]] = await launchFailure(child);
    assert.strictEqual(error.code, code, what);
    assert.strictEqual(error.errno, -os.constants.errno[code], what);
    assert.strictEqual(error.path, where, what);
    assert.ok(error.message.includes(where), `${what}: ${error.message}`);
    assert.deepStrictEqual([child.pid, exitCode, signal], [undefined, error.errno, null], what);
    assert.strictEqual(child.kill(), false, what);
    assert.deepStrictEqual(children(), [], `${what}: something started`);
    if (!args[2]?.cwd) {
      // What child_process itself reports for the same program.
      const [plain] = await launchFailure(childProcess.spawn(...args));
      assert.deepStrictEqual([error.code, error.errno, error.syscall, error.path],
                             [plain.code, plain.errno, plain.syscall, plain.path], what);
    }
  }
  // Thrown at once, as child_process throws it, with its code and message: a NUL byte, which
  // would cut the string short; a cwd of a type it takes for none; a PATH with no text.
  const thrownAlike = [
    ['a helper path', [`${helper}\0x`, ['echo']]],
    ['a bare name', ['guard\0helper', ['echo']]],
    ['an argument', [helper, ['echo', 'a\0b']]],
    ['the cwd', [helper, ['echo'], { cwd: '/tmp\0x' }]],
    ['the cwd as a Buffer', [helper, ['echo'], { cwd: Buffer.from('/tmp\0x') }]],
    ['the cwd as a URL', [helper, ['echo'], { cwd: new URL('file:///tmp/%00x') }]],
    ['an environment value', [helper, ['echo'], { env: { PATH: '/bin\0:/usr/bin' } }]],
    ['a cwd that is a number', [helper, ['echo'], { cwd: 5 }]],
    ['a cwd that is a boolean', [helper, ['echo'], { cwd: true }]],
    ['a cwd that is an object', ['guard_helper', ['echo'], { cwd: {} }]],
    ['a PATH that is a Symbol', ['guard_helper', ['echo'], { env: { PATH: Symbol('s') } }]],
  ];
  for (const [what, args] of thrownAlike) {
    let plain;
    try {
      childProcess.spawn(...args);
    } catch (error) {
      plain = error;
    }
    assert.ok(plain instanceof TypeError, `child_process: ${what}`);
    assert.throws(() => guard.spawn(...args), (error) => error instanceof TypeError &&
                  error.code === plain.code && error.message === plain.message,
                  `${what}: as ${plain.message}`);
    assert.deepStrictEqual(children(), [], `${what}: something started`);
  }
  // A Symbol, which has no text, as an argument: child_process throws the TypeError a template
  // string throws for it (having started the program first: not called here), and so does the
  // package, before anything starts.
  let symbolError;
  try {
    `${Symbol('s')}`;
  } catch (error) {
    symbolError = error;
  }
  for (const call of [() => guard.spawn(helper, ['echo', Symbol('s')]),
    () => guard.command(helper, ['echo', Symbol('s')])]) {
    assert.throws(call, (error) => error instanceof TypeError &&
                  error.message === symbolError.message, 'a Symbol argument');
    assert.deepStrictEqual(children(), [], 'a Symbol argument: something started');
  }
  for (const args of [[`${helper}\0x`], [helper, ['a\0b']]]) {
    assert.throws(() => guard.command(...args), (error) => error instanceof TypeError &&
                  error.code === 'ERR_INVALID_ARG_VALUE' && /null bytes/.test(error.message));
  }
  for (const [file, code] of [['/nonexistent/helper', 'ENOENT'], [directory, 'EACCES'],
    [unrunnable, 'EACCES']]) {
    assert.throws(() => guard.command(file), (error) => error.code === code && error.path === file,
                  `command(${file})`);
  }
  // Thrown at once, as child_process throws them.
  const thrown = [
    ['args that are a string', () => guard.spawn(helper, 'echo'), 'ERR_INVALID_ARG_TYPE', /args/],
    ['args that are a number', () => guard.spawn(helper, 5), 'ERR_INVALID_ARG_TYPE', /args/],
    ['a helper that is no string', () => guard.spawn(5), 'ERR_INVALID_ARG_TYPE', /helper/],
    ['options that are a string', () => guard.spawn(helper, [], 'x'), 'ERR_INVALID_ARG_TYPE',
      /options/],
    ['shell: true', () => guard.spawn(helper, ['echo'], { shell: true }), 'ERR_INVALID_ARG_VALUE',
      /shell is not supported: the guard runs the helper itself/],
    ['shell: a path', () => guard.spawn(helper, ['echo'], { shell: '/bin/sh' }),
      'ERR_INVALID_ARG_VALUE', /shell/],
    ['stdio', () => guard.spawn(helper, ['echo'], { stdio: 'inherit' }), 'ERR_INVALID_ARG_VALUE',
      /stdio is not supported/],
    ['detached: false', () => guard.spawn(helper, ['echo'], { detached: false }),
      'ERR_INVALID_ARG_VALUE', /detached/],
    ['argv0', () => guard.spawn(helper, ['echo'], { argv0: 'tool' }), 'ERR_INVALID_ARG_VALUE',
      /argv0 is not supported: the guard starts the helper with its path/],
    ["command()'s args that are a string", () => guard.command(helper, 'echo'),
      'ERR_INVALID_ARG_TYPE', /args/],
  ];
  for (const [what, call, code, message] of thrown) {
    assert.throws(call, (error) => error instanceof TypeError && error.code === code &&
                  message.test(error.message), what);
    assert.deepStrictEqual(children(), [], `${what}: something started`);
  }
  fs.rmSync(scratch, { recursive: true });
  console.log(`ok: bad input is reported as child_process reports it, with nothing started ` +
              `(${failures.length} 'error' events, ${thrown.length + thrownAlike.length} ` +
              'TypeErrors)');
}

// What child_process makes of options it takes as something else: an empty cwd is none (this
// process's), and a PATH that is no string is its text ('null', '5', 'a,b' for [a, b],
// '[object Object]'). The helper is found where child_process finds it, and run there.
async function checkOptionsAsText() {
  const scratch = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'agent-guard-text-')));
  const home = process.cwd();
  process.chdir(scratch);
  const ran = async (child) => {
    let out = '';
    child.stdout.on('data', (chunk) => { out += chunk; });
    await new Promise((resolve) => child.on('close', resolve));
    return path.resolve(scratch, out.trim());  // the helper's $0, the file run
  };
  const values = [null, 5, [`${scratch}/x`, `${scratch}/y`], {}];
  try {
    for (const value of values) {
      const directory = path.resolve(scratch, `${value}`);
      const tool = path.join(directory, 'tool');
      fs.mkdirSync(directory, { recursive: true });
      fs.writeFileSync(tool, '#!/bin/sh\necho "$0"\n', { mode: 0o755 });
      const options = { env: { PATH: value }, cwd: '' };
      const what = `PATH ${inspect(value)} and cwd ''`;
      assert.strictEqual(await ran(childProcess.spawn('tool', [], options)), tool,
                         `child_process, ${what}`);
      const child = guard.spawn('tool', [], options);
      assert.strictEqual(child.spawnargs[2], tool, what);
      assert.strictEqual(await ran(child), tool, what);
      await groupGone(child.pid);
    }
  } finally {
    process.chdir(home);
    fs.rmSync(scratch, { recursive: true });
  }
  console.log(`ok: an empty cwd and a PATH that is no string are what child_process makes of ` +
              `them (${values.length} cases)`);
}

// node_modules/.bin/agent-guard-launch becomes the launcher in its own place, and so the guard:
// the same pid, this process its parent.
async function checkLauncherOnPath() {
  const launcher = path.resolve('node_modules/.bin/agent-guard-launch');
  const version = require('agent-guard/package.json').version;
  const answer = childProcess.spawnSync(launcher, ['--version'], { encoding: 'utf8' });
  assert.strictEqual(answer.stdout, `agent-guard-launch ${version}\n`);
  const refused = childProcess.spawnSync(launcher, ['/nonexistent/helper'], { encoding: 'utf8' });
  assert.strictEqual(refused.status, 2);
  assert.match(refused.stderr, /^agent-guard-launch: no helper to run at \/nonexistent\/helper[^\n]*\n$/);
  const child = childProcess.spawn(launcher, [helper, 'echo'], { stdio: ['pipe', 'pipe', 'inherit'] });
  const exit = ended(child);
  assert.ok((await echoes(child, Buffer.from('on PATH\n'))).equals(Buffer.from('on PATH\n')));
  const stat = fs.readFileSync(`/proc/${child.pid}/stat`, 'latin1');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  assert.strictEqual(fs.readFileSync(`/proc/${child.pid}/comm`, 'latin1'), 'agent-guard\n');
  assert.deepStrictEqual([Number(fields[1]), Number(fields[3])], [process.pid, child.pid]);
  child.stdin.end();
  assert.strictEqual((await exit).signal, 'SIGKILL');
  await groupGone(child.pid);
  console.log('ok: node_modules/.bin/agent-guard-launch answers --version, refuses a missing ' +
              'helper, and becomes the guard under this host');
}

// The live processes with `argument` among their arguments.
function processesWith(argument) {
  const found = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const args = fs.readFileSync(`/proc/${name}/cmdline`, 'latin1').split('\0');
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'latin1');
      if (args.includes(argument) && !'ZX'.includes(stat[stat.lastIndexOf(')') + 2])) {
        found.push(Number(name));
      }
    } catch {
      // gone meanwhile
    }
  }
  return found;
}

// A host (a shell) that starts ARGS as a plain child, naming itself (--host-pid) and /bin/sleep
// $MARKER as the helper, with its own standard input and output, and dies by SIGKILL $DELAY
// seconds later. An asynchronous command's input would be /dev/null: it is given the host's own.
const dyingHost = 'exec 3<&-; exec 4<&0; "$@" --host-pid $$ /bin/sleep "$MARKER" <&4 4<&- & ' +
  'exec 4<&-; sleep "$DELAY"; kill -9 $$';

// Hosts that name themselves (--host-pid, passed through) to node_modules/.bin/agent-guard-launch
// and die 0-10 ms after starting it, with busy loops beside them, while this process holds the
// run's pipes (so that only the host's end can end the run) and the host's orphans are taken in by
// a process that stays (as a service manager takes them): no run outlives its host. A run still
// there 60 s after its host died has outlived it. (Without --host-pid, a host that dies before the
// script's shell starts cannot be told from one that handed it on: the README says so; that is
// not tried here.)
async function checkHostRace() {
  const launcher = path.resolve('node_modules/.bin/agent-guard-launch');
  const busy = [0, 1].map(() => childProcess.spawn('/bin/sh', ['-c', 'while :; do :; done']));
  const outlived = [];
  try {
    for (let run = 0; run < 20; run++) {
      const marker = `${process.pid}${String(run).padStart(3, '0')}`;
      const env = { ...process.env, MARKER: marker,
        DELAY: (run % 10 / 1000 + Math.random() / 1000).toFixed(4) };
      const keeper = childProcess.spawn(helper, ['adopt-orphans', '/bin/sh', '-c', dyingHost,
        'host', launcher], { env, stdio: ['pipe', 'pipe', 'ignore', 'pipe'] });
      const exit = ended(keeper);
      const report = await new Promise((resolve) => keeper.stdio[3].once('data', resolve));
      assert.strictEqual(String(report), 'ended\n');  // the host is gone
      // A deadline against a run that stays, not a measure: on a loaded machine the script may
      // take seconds to start and then be refused.
      for (const deadline = Date.now() + 60000; Date.now() < deadline;) {
        if (processesWith(marker).length === 0) break;
        await new Promise((resolve) => setTimeout(resolve, 10));
      }
      const left = processesWith(marker);
      if (left.length > 0) {
        outlived.push(left);
        for (const pid of left) {
          try {
            console.error('left:', fs.readFileSync(`/proc/${pid}/stat`, 'utf8').trim());
          } catch {
            // ended meanwhile
          }
        }
      }
      for (const pid of left) {
        try {
          process.kill(pid, 'SIGKILL');
        } catch {
          // ended meanwhile
        }
      }
      keeper.kill('SIGKILL');
      await exit;
      keeper.stdio.forEach((stream) => stream?.destroy());
    }
  } finally {
    busy.forEach((loop) => loop.kill('SIGKILL'));
  }
  assert.deepStrictEqual(outlived, [], 'runs that outlived their host');
  console.log('ok: a host that names itself to node_modules/.bin/agent-guard-launch and dies ' +
              '0-10 ms after starting it leaves no run behind (20 runs)');
}

// A value of the shared table with $S made `scratch` and each $LN a path of N characters that is
// not there.
function inScratch(text, scratch) {
  return text.replaceAll('$S', scratch)
    .replace(/\$L(\d+)/g, (_, length) => `/${'y'.repeat(Number(length) - 1)}`);
}

// Makes the files of a case of the shared table under `scratch` (the kinds are the table's).
function makeLayout(layout, scratch) {
  for (const entry of layout.split(',')) {
    const equals = entry.indexOf('=');
    const [file, kind] = [entry.slice(0, equals), entry.slice(equals + 1)];
    const where = path.join(scratch, file);
    fs.mkdirSync(kind === 'dir' ? where : path.dirname(where), { recursive: true });
    if (kind.startsWith('link:')) {
      fs.symlinkSync(kind.slice(5).replaceAll('$S', scratch), where);
    } else if (kind !== 'dir') {
      const content = { exec: '#!/bin/sh\nexit 0\n', plain: '#!/bin/sh\nexit 0\n',
        noshebang: 'exit 0\n', empty: '', bareshebang: '#!' }[kind] ??
        `#!${kind.slice('script:'.length).replaceAll('$S', scratch)}\nexit 0\n`;
      fs.writeFileSync(where, content, { mode: kind === 'plain' ? 0o644 : 0o755 });
    }
  }
}

// The shared table of helper names: spawn() runs what the launcher would run (the same file, or
// /bin/sh with it), or reports what the launcher refuses, with the error child_process gives,
// by 'error' or thrown as child_process reports or throws it.
async function checkHelperSearch() {
  const lines = fs.readFileSync(searchCases, 'utf8').split('\n');
  const cases = lines.filter((line) => line && !line.startsWith('#'))
    .map((line) => line.split('\t'));
  assert.ok(cases.length >= 10, 'the table of cases');
  const home = process.cwd();
  for (const [what, layout, searched, cwd, name, expected] of cases) {
    const scratch = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'agent-guard-search-')));
    makeLayout(layout, scratch);
    const removed = cwd.startsWith('removed:');
    const directory = path.join(scratch, removed ? cwd.slice('removed:'.length) : cwd);
    fs.mkdirSync(directory, { recursive: true });
    const env = searched === '-' ? {} : { PATH: inScratch(searched, scratch) };
    // This host's own working directory is the scratch directory, the helper's the case's.
    let options = { env, cwd: directory };
    process.chdir(scratch);
    if (removed) {
      process.chdir(directory);
      fs.rmdirSync(directory);
      options = { env };
    }
    try {
      if (!expected.includes('/')) {
        let child;
        try {
          child = guard.spawn(name, [], options);
        } catch (error) {
          assert.ok(!['ENOENT', 'EACCES'].includes(expected), `${what}: thrown ${error.code}`);
          assert.strictEqual(error.code, expected, what);
          assert.strictEqual(error.errno, -os.constants.errno[expected], what);
          continue;
        }
        const [error] = await launchFailure(child);
        assert.strictEqual(error.code, expected, what);
      } else {
        const child = guard.spawn(name, [], options);
        const exit = ended(child);
        const shell = expected.startsWith('sh ');
        const file = child.spawnargs[shell ? 3 : 2];
        assert.strictEqual(child.spawnargs.length, shell ? 4 : 3, `${what}: ${child.spawnargs}`);
        if (shell) assert.strictEqual(child.spawnargs[2], '/bin/sh', what);
        assert.ok(path.isAbsolute(file), `${what}: ${file}`);
        // The same file, reached as the guard reaches it (through this working directory).
        const wanted = fs.statSync(expected.slice(shell ? 3 : 0).replaceAll('$S', scratch));
        assert.strictEqual(fs.statSync(file).ino, wanted.ino, `${what}: ${file}`);
        child.stdin.end();
        await exit;
      }
    } finally {
      process.chdir(home);
      fs.rmSync(scratch, { recursive: true });
    }
  }
  console.log(`ok: helper names are found as the launcher finds them (${cases.length} cases)`);
}

// A helper that does not read until told to, through a fifo, under more input than the pipes
// hold: `end()` ends the run only once Node has handed everything written to the pipe (here:
// once the helper reads); destroy() and kill() end it at once.
async function checkEndsWithFullPipes() {
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'agent-guard-full-'));
  for (const how of ['end', 'destroy', 'kill']) {
    const fifo = path.join(scratch, `go-${how}`);
    childProcess.execFileSync('mkfifo', [fifo]);
    const child = guard.spawn('/bin/sh', ['-c', 'echo ready; read go <"$0"; cat >/dev/null',
      fifo]);
    const exit = ended(child);
    await new Promise((resolve) => child.stdout.once('data', resolve));
    child.stdin.write(Buffer.alloc(8 << 20));  // far more than the guard's pipes hold
    await new Promise((resolve) => setTimeout(resolve, 200));
    assert.ok(child.stdin.writableLength > 0, `${how}: the pipes are full`);
    const start = Date.now();
    if (how === 'end') {
      child.stdin.end();
      // Not yet: the bytes still queued in Node wait for the helper.
      const early = await Promise.race([exit, new Promise((resolve) => setTimeout(resolve, 500))]);
      assert.strictEqual(early, undefined, 'end() with bytes still queued ended the run at once');
      fs.writeFileSync(fifo, 'go\n');  // the helper reads all: the queue drains, the pipe closes
    } else {
      child.stdin.on('error', () => {});  // the queued writes are dropped
      if (how === 'destroy') child.stdin.destroy();
      else child.kill();
    }
    assert.strictEqual((await exit).signal, 'SIGKILL', how);
    const took = Date.now() - start;
    if (how !== 'end') assert.ok(took < 5000, `${how}() took ${took} ms`);
    await groupGone(child.pid);
  }
  fs.rmSync(scratch, { recursive: true });
  console.log('ok: over full pipes and a helper that does not read, end() ends the run once the ' +
              'queue drains, destroy() and kill() at once');
}

async function main() {
  assert.ok(fs.statSync(guard.guardPath).mode & 0o111, 'guardPath is executable');
  assert.ok(fs.statSync(guard.launcherPath).mode & 0o111, 'launcherPath is executable');

  // Bytes unchanged both ways; end of input ends the run.
  {
    const child = guard.spawn(helper, ['echo']);
    const exit = ended(child);
    const sent = crypto.randomBytes(1 << 20);
    assert.ok((await echoes(child, sent)).equals(sent), 'echoed bytes differ');
    child.stdin.end();
    assert.strictEqual((await exit).signal, 'SIGKILL');
    await groupGone(child.pid);
    console.log('ok: spawn() echoes 1 MiB unchanged, end of input ends the group');
  }
  // A bare name found on PATH, with cwd and env passed through.
  {
    const env = { ...process.env, PATH: path.dirname(helper), GUARD_TEST_MARKER: 'passed' };
    const child = guard.spawn(path.basename(helper), ['report'], { env, cwd: '/tmp' });
    const exit = ended(child);
    let out = '';
    child.stdout.on('data', (chunk) => { out += chunk; });
    await exit;
    assert.match(out, /cwd=\/tmp\n/);
    assert.match(out, /fds=0,1,2\n/);
    assert.match(out, /marker=passed\n/);
    await groupGone(child.pid);
    // A Buffer's text is the working directory, where the helper was looked for.
    const fromBuffer = guard.spawn(path.basename(helper), ['report'],
                                   { env, cwd: Buffer.from('/tmp') });
    let reported = '';
    fromBuffer.stdout.on('data', (chunk) => { reported += chunk; });
    await ended(fromBuffer);
    assert.match(reported, /cwd=\/tmp\n/);
    console.log('ok: a bare helper name is found on PATH; cwd and env pass through');
  }
  // kill() ends a helper that hangs, and the worker it left.
  {
    const child = guard.spawn(helper, ['hang']);
    const exit = ended(child);
    await new Promise((resolve) => child.stdout.once('data', resolve));
    child.kill();
    assert.strictEqual((await exit).signal, 'SIGKILL');
    await groupGone(child.pid);
    console.log('ok: kill() ends the whole group of a hung helper');
  }
  // command() for the MCP SDK's stdio client, over a real MCP server.
  {
    const sdk = (file) => require(path.join(modules, '@modelcontextprotocol/sdk/dist/cjs', file));
    const { Client } = sdk('client/index.js');
    const { StdioClientTransport } = sdk('client/stdio.js');
    const server = path.join(modules, '@modelcontextprotocol/server-everything/dist/index.js');
    const line = guard.command(process.execPath, [server, 'stdio']);
    assert.deepStrictEqual(line.args.slice(0, 2), ['--host-pid', String(process.pid)]);
    assert.deepStrictEqual(guard.command(process.execPath, [server], { hostPid: null }).args,
                           [process.execPath, server]);
    assert.deepStrictEqual(guard.command(process.execPath, [], { hostPid: 4242 }).args,
                           ['--host-pid', '4242', process.execPath]);
    for (const [bad, code] of [[1, 'ERR_OUT_OF_RANGE'], [0, 'ERR_OUT_OF_RANGE'],
      [-3, 'ERR_OUT_OF_RANGE'], [1.5, 'ERR_OUT_OF_RANGE'], [NaN, 'ERR_OUT_OF_RANGE'],
      [2 ** 31, 'ERR_OUT_OF_RANGE'],
      ['5', 'ERR_INVALID_ARG_TYPE']]) {
      assert.throws(() => guard.command(process.execPath, [], { hostPid: bad }),
                    (error) => error.code === code, `hostPid ${bad}`);
    }
    const transport = new StdioClientTransport(line);
    const client = new Client({ name: 'agent-guard-package-test', version: '1.0.0' });
    await client.connect(transport);
    const pid = transport.pid;
    const result = await client.callTool({ name: 'echo', arguments: { message: 'hello' } });
    assert.match(JSON.stringify(result), /hello/);
    await client.close();
    await groupGone(pid);
    console.log('ok: command() serves the MCP SDK; closing leaves nothing behind');
  }
  await checkBadInput();
  await checkOptionsAsText();
  await checkHelperSearch();
  await checkEndsWithFullPipes();
  await checkLauncherOnPath();
  await checkHostRace();
}

// Node ends, with status 0, once nothing is left to wait for, even while main() still awaits a
// promise that can no longer settle (an 'error' that never comes): that is a failure too.
let finished = false;
process.on('exit', (code) => {
  if (!finished && code === 0) {
    console.error('the host ended with checks unfinished: a wait that could never end');
    process.exitCode = 1;
  }
});
main().then(() => { finished = true; }, (error) => {
  console.error(error);
  process.exit(1);
});
