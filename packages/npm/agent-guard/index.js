// agent-guard for Node.js: starts a helper under agent-guard, so that the helper, and whatever it
// starts in its process group, never outlives this process or its pipes.
'use strict';

const childProcess = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const supported = ['darwin-arm64', 'linux-arm64', 'linux-x64'];

// The directory of this platform's binaries, from the package npm installed for it.
function binaryDirectory() {
  const platform = `${process.platform}-${process.arch}`;
  if (!supported.includes(platform)) {
    throw new Error(`agent-guard: no binary for ${platform} (there are binaries for ` +
                    `${supported.join(', ')})`);
  }
  let manifest;
  try {
    manifest = require.resolve(`@agent-guard/${platform}/package.json`);
  } catch {
    throw new Error(`agent-guard: the package @agent-guard/${platform}, which holds the binary ` +
                    `for ${platform}, is not installed (was the install run with ` +
                    `--no-optional or --omit=optional?)`);
  }
  return path.join(path.dirname(manifest), 'bin');
}

function binary(name) {
  const file = path.join(binaryDirectory(), name);
  fs.accessSync(file, fs.constants.X_OK);
  return file;
}

// Finds `helper` as child_process.spawn would: a name with a slash as it is (made absolute from
// `cwd`), a bare name on PATH (from `env`, or this process's). The guard runs exactly the absolute
// path it is given.
function resolveHelper(helper, options = {}) {
  if (typeof helper !== 'string' || helper === '') {
    throw new TypeError('agent-guard: the helper must be a non-empty string');
  }
  const cwd = options.cwd ? String(options.cwd) : process.cwd();
  if (helper.includes('/')) {
    return path.resolve(cwd, helper);
  }
  const env = options.env || process.env;
  for (const dir of (env.PATH || '').split(path.delimiter)) {
    const candidate = path.resolve(cwd, dir || '.', helper);
    try {
      if (fs.statSync(candidate).isFile()) {
        fs.accessSync(candidate, fs.constants.X_OK);
        return candidate;
      }
    } catch {
      // not here
    }
  }
  const error = new Error(`agent-guard: ${helper} not found on PATH`);
  error.code = 'ENOENT';
  throw error;
}

// Starts `helper` with `args` under the guard: the guard leads a new process group (a new
// session) with this process's pid first; its standard input and output are piped, its standard
// error ignored unless options.stdio names a third entry. cwd and env pass through to the guard
// and so to the helper. Returns Node's ChildProcess for the guard: write to child.stdin, read
// child.stdout; child.stdin.end() or child.kill() ends the run, and the whole group with it.
function spawn(helper, args = [], options = {}) {
  const { stdio, ...rest } = options;
  const stderr = Array.isArray(stdio) && stdio.length > 2 ? stdio[2] : 'ignore';
  const command = [String(process.pid), resolveHelper(helper, options), ...args.map(String)];
  return childProcess.spawn(binary('agent-guard'), command,
                            { ...rest, detached: true, stdio: ['pipe', 'pipe', stderr] });
}

// The command line that runs `helper` with `args` under the guard through agent-guard-launch,
// for hosts that take a command and start it as a plain child: the MCP SDK's
// StdioClientTransport, a settings file.
function command(helper, args = []) {
  return { command: binary('agent-guard-launch'), args: [resolveHelper(helper), ...args.map(String)] };
}

module.exports = {
  spawn,
  command,
  get guardPath() {
    return binary('agent-guard');
  },
  get launcherPath() {
    return binary('agent-guard-launch');
  },
};
