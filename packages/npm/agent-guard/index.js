// agent-guard for Node.js: starts a helper under agent-guard, so that the helper, and whatever it
// starts in its process group, never outlives this process or its pipes.
'use strict';

const childProcess = require('node:child_process');
const EventEmitter = require('node:events');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Readable, Writable } = require('node:stream');
const { fileURLToPath } = require('node:url');
const { inspect } = require('node:util');

const supported = ['darwin-arm64', 'darwin-x64', 'linux-arm64', 'linux-x64'];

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
  const directory = path.join(path.dirname(manifest), 'bin');
  return process.versions.electron ? outsideArchive(directory) : directory;
}

// The settings that leave the binaries out of an Electron app's archive, for the message that
// asks for them: both tools take minimatch globs over the app's files.
const unpackSettings =
  'with electron-builder, asarUnpack: ["**/node_modules/@agent-guard/**"]; with Electron ' +
  'Forge, packagerConfig: { asar: { unpack: "**/node_modules/@agent-guard/**" } }';

// `directory` as the system can run programs from it in a packed Electron app. There the app's
// files are in one archive (resources/app.asar), which Electron's fs reads as a directory, and
// require.resolve gives paths inside it; the system reads no such path, and can start no program
// from one. The packers leave the files they are told to out of the archive, in a directory
// beside it named for it with .unpacked, under the same relative path. The archive is found as
// Electron finds it: the last component of the path named *.asar, in any case, that is not a
// directory on disk (asked through original-fs, Electron's fs that knows nothing of archives); a
// component is one only whole (not foo.asar.d), and a directory so named is a directory (an app
// left unpacked somewhere under projects.asar/). Throws, naming the settings, where the binaries
// were packed.
function outsideArchive(directory) {
  const parts = directory.split(path.sep);
  for (let at = parts.length - 1; at > 0; at--) {
    const name = parts[at];
    if (!name.toLowerCase().endsWith('.asar')) continue;
    const diskFs = require('original-fs');  // asked for only where an archive may be
    const archive = parts.slice(0, at + 1).join(path.sep);
    let isDirectory = false;
    try {
      isDirectory = diskFs.statSync(archive).isDirectory();
    } catch {
      // not there on disk, as a member of another archive: Electron takes it for the archive too
    }
    if (isDirectory) continue;
    const unpacked = [...parts.slice(0, at), `${name}.unpacked`, ...parts.slice(at + 1)]
      .join(path.sep);
    const packed = ['agent-guard', 'agent-guard-launch']
      .filter((binary) => !diskFs.existsSync(path.join(unpacked, binary)));
    if (packed.length > 0) {
      throw new Error(`agent-guard: the binaries are packed in the Electron app's archive ` +
                      `${archive}, from inside which no program can be started; leave them out ` +
                      `of it, into ${unpacked} (where ${packed.join(' and ')} ` +
                      `${packed.length > 1 ? 'are' : 'is'} missing): ${unpackSettings}`);
    }
    return unpacked;
  }
  return directory;
}

// The file system as the system sees it where it starts the helper: under Electron original-fs,
// since Electron's fs reads the inside of its archives (app.asar) as directories and files, and
// no program can be started from there, nor a working directory taken there (a helper packed in
// the archive would pass every check and then end the run with a silent SIGKILL).
function systemFs() {
  return process.versions.electron ? require('original-fs') : fs;
}

function binary(name) {
  const file = path.join(binaryDirectory(), name);
  fs.accessSync(file, fs.constants.X_OK);
  return file;
}

// A value as Node's errors describe what they received.
function describe(value) {
  if (value === null || value === undefined) return `${value}`;
  if (typeof value === 'function' && value.name) return `function ${value.name}`;
  if (typeof value === 'object') return `an instance of ${value.constructor?.name ?? 'Object'}`;
  const text = inspect(value, { colors: false });
  return `type ${typeof value} (${text.length > 28 ? `${text.slice(0, 25)}...` : text})`;
}

// The TypeError child_process gives for an argument (or an option: a name with a dot, which
// Node calls a property) of the wrong type.
function invalidType(name, expected, value) {
  const error = new TypeError(`The "${name}" ${name.includes('.') ? 'property' : 'argument'} ` +
                              `must be ${expected}. Received ${describe(value)}`);
  error.code = 'ERR_INVALID_ARG_TYPE';
  return error;
}

// The TypeError for an option the guard cannot honour.
function unsupported(option, why) {
  const error = new TypeError(`agent-guard: the option ${option} is not supported: ${why}`);
  error.code = 'ERR_INVALID_ARG_VALUE';
  return error;
}

// The errors child_process reports with 'error' after it returns; it throws any other at once.
const reportedLater = ['EACCES', 'EAGAIN', 'EMFILE', 'ENFILE', 'ENOENT'];

// The error child_process gives when it cannot start `file`: code ENOENT, EACCES, ...; `where`
// is the path at fault (the helper, or the working directory).
// Any other code is one child_process throws at once, in its own shorter form.
function launchError(code, file, args, where = file, detail = '') {
  if (!reportedLater.includes(code)) {
    const error = new Error(`spawn ${code}`);
    Object.assign(error, { errno: -(os.constants.errno[code] ?? 0), code, syscall: 'spawn' });
    return error;
  }
  const error = new Error(`spawn ${file} ${code}${detail}`);
  error.errno = -(os.constants.errno[code] ?? 0);
  error.code = code;
  error.syscall = `spawn ${file}`;
  error.path = where;
  error.spawnargs = args;
  return error;
}

// The TypeError child_process gives for a string it cannot pass to the system: one with a NUL
// byte in it, which would end it there.
function nullBytes(what, value, allowed = 'a string') {
  const error = new TypeError(`The ${what} must be ${allowed} without null bytes. ` +
                              `Received ${inspect(value)}`);
  error.code = 'ERR_INVALID_ARG_VALUE';
  return error;
}

function checkHelper(helper) {
  if (typeof helper !== 'string') throw invalidType('helper', 'of type string', helper);
  if (helper === '') {
    const error = new TypeError("The argument 'helper' cannot be empty. Received ''");
    error.code = 'ERR_INVALID_ARG_VALUE';
    throw error;
  }
  if (helper.includes('\0')) throw nullBytes("argument 'file'", helper);
}

// An argument as child_process makes it a string: a Symbol, which has no text of its own, throws
// the TypeError a template string throws for it.
function argText(arg) {
  return `${arg}`;
}

// The working directory option as text: a string, a Uint8Array (a Buffer) or a file: URL, as
// child_process takes it, or undefined where it leaves this process's: null, undefined and ''
// (Node drops an empty one). Any other type throws child_process's TypeError. (Node 20 drops a
// Buffer without a word; its text is passed on as the guard's working directory instead, so that
// the helper runs where it was found.)
function cwdText(cwd) {
  if (cwd === undefined || cwd === null) return undefined;
  let text = cwd;
  if (cwd instanceof URL) {
    text = fileURLToPath(cwd);
  } else if (cwd instanceof Uint8Array) {
    text = Buffer.from(cwd).toString();
  } else if (typeof cwd !== 'string') {
    throw invalidType('options.cwd', 'of type string or an instance of Buffer or URL', cwd);
  }
  return text === '' ? undefined : text;
}

// Throws, as child_process.spawn does at once, for a NUL byte in the arguments, the working
// directory or the environment: were they let through, the strings would end at the NUL (the
// helper's path and cwd checked for the wrong file), or the guard's spawn would throw with the
// guard's own argument numbers.
function checkNullBytes(args, options = {}) {
  args.forEach((arg, index) => {
    if (arg.includes('\0')) throw nullBytes(`argument 'args[${index}]'`, arg);
  });
  const { cwd, env } = options;
  const text = cwdText(cwd);
  if (text?.includes('\0')) {
    throw nullBytes("property 'options.cwd'", cwd instanceof URL ? text : cwd,
                    'a string, Uint8Array, or URL');
  }
  // As child_process checks them: every key, inherited ones too, and the values that are
  // strings (any other is made text, which the system's copy ends at a NUL).
  if (env !== undefined && env !== null) {
    for (const key in env) {
      const value = env[key];
      if (value === undefined) continue;
      if (key.includes('\0') || (typeof value === 'string' && value.includes('\0'))) {
        throw nullBytes(`property 'options.env['${key}']'`, key.includes('\0') ? key : value);
      }
    }
  }
}

// The directories searched for a bare name where PATH is not set: the system's default path, as
// confstr(_CS_PATH) gives it (and so as execvp and the launcher search).
const defaultPath =
  process.platform === 'darwin' ? '/usr/bin:/bin:/usr/sbin:/sbin' : '/bin:/usr/bin';

// The working directory, as the guard and the helper it starts will have it: this process's
// where no cwd is given. Where the system cannot tell it (removed, say), /proc/self/cwd reaches
// the same directory from the guard and its helper, which inherit it, where the system has it
// (`inherited`: the caller starts the guard itself; command()'s launcher runs elsewhere).
function workingDirectory(inherited) {
  try {
    return process.cwd();
  } catch (error) {
    if (!systemError(error) || !inherited) throw error;
    try {
      if (systemFs().statSync('/proc/self/cwd').isDirectory()) return '/proc/self/cwd';
    } catch {
      // no such view of the system here: the first error stands
    }
    throw error;
  }
}

// `name` made absolute from `directory`, as text: the system resolves `..` and symbolic links
// when it runs the file (`link/..` is the parent of link's target, not the directory link is in),
// and a trailing slash keeps its meaning (`tool/` for a file: ENOTDIR).
function joined(directory, name) {
  if (name.startsWith('/')) return name;
  return directory.endsWith('/') ? directory + name : `${directory}/${name}`;
}

// The longest PATH entry execvp tries (glibc's, where PATH_MAX is 4096), in bytes: it passes
// over a longer one, with no error of its own.
const longestEntry = 4095;

// Whether execvp passes over a file it could not run for a later PATH entry (glibc's execvpe):
// only where the error says it is not there, or not to be run; any other ends the search.
const passedOver = ['EACCES', 'ENOENT', 'ESTALE', 'ENOTDIR', 'ENODEV', 'ETIMEDOUT'];

// Finds `helper` as glibc's execvp finds and runs a program, and as the launcher does, and checks
// that it can be run, before anything starts (the guard, unable to start its helper, ends the run
// with a silent SIGKILL): a name with a slash as it is (made absolute from the working directory
// as text), a bare name in the directories of PATH (from `env`, or this process's; the system's
// default path where it is not set), in order, an empty entry being the working directory and one
// of 4096 bytes or more passed over. The working directory is the helper's: the cwd option where
// given, for names, entries and a script's relative #! interpreter alike. A file there that
// execve would refuse with EACCES, ENOENT (a script whose interpreter is missing, too), ENOTDIR,
// ESTALE, ENODEV or ETIMEDOUT is passed over; EACCES is reported if none later can run; any other
// refusal (ELOOP, ENAMETOOLONG) ends the search there. A file execve knows no format for
// (ENOEXEC: a script without a #! line, an empty file) is run as execvp runs it: with /bin/sh.
// Returns the file and whether it runs through the shell; throws the error child_process gives,
// naming the working directory when that is at fault.
function resolveHelper(helper, args, options = {}, inherited = false) {
  let cwd = cwdText(options.cwd);
  if (cwd !== undefined) {
    let problem;
    try {
      const disk = systemFs();
      problem = disk.statSync(cwd).isDirectory() ? null : 'ENOTDIR';
      if (!problem) disk.accessSync(cwd, disk.constants.X_OK);
    } catch (error) {
      if (!systemError(error)) throw error;
      problem = error.code;
    }
    if (problem) {
      throw launchError(problem, helper, args, cwd, `: the working directory ${cwd} ` +
                        (problem === 'ENOENT' ? 'does not exist' : `cannot be used (${problem})`));
    }
    if (!cwd.startsWith('/')) cwd = joined(workingDirectory(inherited), cwd);
  } else if (!helper.startsWith('/')) {
    cwd = workingDirectory(inherited);
  }
  if (helper.includes('/')) {
    const file = joined(cwd, helper);
    const outcome = execveOutcome(file, cwd);
    if (outcome === null || outcome === 'ENOEXEC') return { file, shell: outcome !== null };
    throw launchError(outcome, file, args);
  }
  let refused = false;  // as execvp: one found that cannot be run is reported if none can
  let last = 'ENOENT';
  const searched = (options.env || process.env).PATH;
  // Any value but undefined as child_process passes it, as text, which the system's copy of it
  // ends at a NUL.
  const entries = (searched === undefined ? defaultPath : `${searched}`.split('\0')[0]).split(':');
  for (let [at, dir] of entries.entries()) {
    if (Buffer.byteLength(dir) > longestEntry) {
      // Too long for execvp's buffer: passed over, and the search ends if it was the last.
      // glibc's execvp then goes on from the colon after it, which it takes for the start of an
      // empty entry: the working directory is tried in its place.
      if (at === entries.length - 1) break;
      dir = '';
    }
    const file = joined(dir.startsWith('/') ? dir : joined(cwd, dir || '.'), helper);
    const outcome = execveOutcome(file, cwd);
    if (outcome === null || outcome === 'ENOEXEC') return { file, shell: outcome !== null };
    if (!passedOver.includes(outcome)) throw launchError(outcome, helper, args);
    refused = refused || outcome === 'EACCES';
    last = outcome;
  }
  throw launchError(refused ? 'EACCES' : last, helper, args);
}

// Whether `error` is the system's answer (ENOENT, EACCES, ...), not a TypeError of fs's.
function systemError(error) {
  return typeof error.code === 'string' && error.code in os.constants.errno;
}

// The first bytes of `file`, as many as Linux reads to tell its format; null where it cannot be
// read (a binary with execute permission only, as far as anyone here can tell).
function header(file) {
  const disk = systemFs();
  let fd;
  try {
    fd = disk.openSync(file, 'r');
  } catch {
    return null;
  }
  try {
    const bytes = Buffer.alloc(256);
    return bytes.subarray(0, disk.readSync(fd, bytes, 0, bytes.length, 0));
  } catch {
    return null;
  } finally {
    disk.closeSync(fd);
  }
}

// ELF, Mach-O (either byte order, 32 or 64 bits) and universal binaries.
const binaryMagic = ['7f454c46', 'feedface', 'feedfacf', 'cefaedfe', 'cffaedfe', 'cafebabe'];

// The interpreter a #! line names, as Linux reads it from the file's first bytes (past the file's
// end its buffer holds NULs): after #! and any blanks, up to a blank, a NUL or the end of the
// line, which without a newline (looked for before the first NUL) is the buffer's last byte; null
// (ENOEXEC) where the line is blanks alone, or where the name runs on to the end of what Linux
// reads. '' where a NUL comes first (#! and blanks alone, shorter than the buffer, no newline):
// Linux opens "" as the interpreter, the working directory, and fails with EACCES.
function interpreterOf(bytes) {
  const buffer = Buffer.alloc(256);
  bytes.copy(buffer, 0, 0, 256);
  const nul = buffer.indexOf(0);
  const newline = buffer.subarray(0, nul === -1 ? 256 : nul).indexOf(0x0a);
  const whole = newline !== -1;
  const end = whole ? newline : 255;
  const ends = (byte) => byte === 0x20 || byte === 0x09 || byte === 0x00;
  let start = 2;
  while (start < end && (buffer[start] === 0x20 || buffer[start] === 0x09)) start++;
  if (start === end) return null;
  let stop = start;
  while (stop < end && !ends(buffer[stop])) stop++;
  if (stop === end && !whole && !ends(buffer[255])) return null;
  return buffer.subarray(start, stop).toString('latin1');
}

// What execve does with `file`: null where it runs it, 'ENOEXEC' where it knows no format for it
// (execvp then runs it with the shell), or the error it fails with. A #! line's interpreter is
// checked as the file is, nested as deep as Linux allows (ELOOP beyond), a relative one from
// `cwd`, the helper's working directory, as the kernel finds it (undefined: this process's, which
// the helper inherits); binaries are taken as runnable.
function execveOutcome(file, cwd, depth = 0) {
  try {
    const disk = systemFs();
    if (!disk.statSync(file).isFile()) return 'EACCES';
    disk.accessSync(file, disk.constants.X_OK);
  } catch (error) {
    if (!systemError(error)) throw error;
    return error.code;
  }
  const bytes = header(file);
  if (bytes === null || binaryMagic.includes(bytes.subarray(0, 4).toString('hex'))) return null;
  const interpreter = bytes[0] === 0x23 && bytes[1] === 0x21 ? interpreterOf(bytes) : null;
  if (interpreter === null) return 'ENOEXEC';
  if (interpreter === '') return 'EACCES';
  if (depth >= 5) return 'ELOOP';
  return execveOutcome(cwd === undefined ? interpreter : joined(cwd, interpreter), cwd, depth + 1);
}

// What child_process.spawn returns for a program it could not start: no pid, 'error' with the
// reason on the next tick, then 'close' with the negated errno, and destroyed stdin and stdout.
function failedLaunch(error, file, args) {
  const child = Object.create(childProcess.ChildProcess.prototype);
  EventEmitter.call(child);
  Object.assign(child, {
    pid: undefined, exitCode: null, signalCode: null, killed: false, connected: false,
    spawnfile: file, spawnargs: [file, ...args],
    _handle: null,  // as a failed spawn leaves it: kill() does nothing and returns false
  });
  child.stdin = new Writable({ write(chunk, encoding, done) { done(); } });
  child.stdout = new Readable({ read() {} });
  child.stderr = null;
  child.stdio = [child.stdin, child.stdout, null];
  process.nextTick(() => {
    child.exitCode = error.errno;
    child.stdin.destroy();
    child.stdout.destroy();
    setImmediate(() => child.emit('close', error.errno, null));
    child.emit('error', error);
  });
  return child;
}

// Starts `helper` with `args` under the guard: the guard leads a new process group (a new
// session) with this process's pid first; its standard input and output are piped, and the
// helper's standard error is discarded by the guard. cwd, env and the other options of
// child_process.spawn pass through to the guard and so to the helper; shell, detached, stdio and
// argv0 are the guard's to decide and refused. Returns Node's ChildProcess for the guard: write to
// child.stdin, read child.stdout; child.stdin.end() or child.kill() ends the run, and the whole
// group with it. A helper that cannot be started is reported as child_process reports it.
function spawn(helper, args, options) {
  checkHelper(helper);
  if (Array.isArray(args)) {
    args = args.map(argText);
  } else if (args === undefined || args === null) {
    args = [];
  } else if (typeof args === 'object') {  // spawn(helper, options), as child_process allows
    options = args;
    args = [];
  } else {
    throw invalidType('args', 'an instance of Array', args);
  }
  if (options === undefined) {
    options = {};
  } else if (options === null || typeof options !== 'object') {
    throw invalidType('options', 'of type object', options);
  }
  if (options.shell) {
    throw unsupported('shell', 'the guard runs the helper itself, with no shell; give the ' +
                      'program and its arguments');
  }
  if (options.detached !== undefined && options.detached !== true) {
    throw unsupported('detached: false', 'the guard must lead a new process group');
  }
  // child_process would give the guard this argument zero, and the helper, whose argument zero
  // the guard sets to its path, would never see it.
  if (options.argv0 !== undefined) {
    throw unsupported('argv0', "the guard starts the helper with its path as its argument zero");
  }
  if (options.stdio !== undefined) {
    throw unsupported('stdio', 'standard input and output are pipes to the helper, and the ' +
                      "guard discards the helper's standard error");
  }
  checkNullBytes(args, options);
  const guard = binary('agent-guard');
  let found;
  try {
    found = resolveHelper(helper, args, options, true);
  } catch (error) {
    // As child_process: a program that is missing or refused is reported by 'error'; any other
    // failure to start it (ELOOP, ENOTDIR, ...) is thrown.
    if (error instanceof TypeError || !reportedLater.includes(error.code)) throw error;
    return failedLaunch(error, helper, args);
  }
  const program = found.shell ? ['/bin/sh', found.file] : [found.file];
  const { shell, stdio, detached, ...rest } = options;
  return childProcess.spawn(guard, [String(process.pid), ...program, ...args], {
    ...rest, cwd: cwdText(options.cwd), detached: true, stdio: ['pipe', 'pipe', 'ignore'],
  });
}

// The command line that runs `helper` with `args` under the guard through agent-guard-launch,
// for hosts that take a command and start it as a plain child: the MCP SDK's
// StdioClientTransport, a settings file. The launcher is told this process's pid as its host's
// (--host-pid), so that a run whose host is already gone when the launcher starts never starts;
// `options.hostPid` names another host (the process that will start the command), or, null,
// leaves the launcher to take its parent for its host. Throws the error child_process would give
// where the helper cannot be run.
function command(helper, args = [], options = {}) {
  checkHelper(helper);
  if (!Array.isArray(args)) throw invalidType('args', 'an instance of Array', args);
  if (options === null || typeof options !== 'object') {
    throw invalidType('options', 'of type object', options);
  }
  args = args.map(argText);
  checkNullBytes(args);
  // Process 1 is not told: the launcher refuses such a host with a line of its own.
  const host = options.hostPid === undefined ? (process.pid > 1 ? process.pid : null)
    : options.hostPid;
  if (host !== null && typeof host !== 'number') {
    throw invalidType('options.hostPid', 'of type number', host);
  }
  if (host !== null && !(Number.isSafeInteger(host) && host > 1 && host <= 0x7fffffff)) {
    const error = new RangeError('The value of "options.hostPid" is out of range. It must be a ' +
                                 'process id (an integer above 1), or null. ' +
                                 `Received ${inspect(host)}`);
    error.code = 'ERR_OUT_OF_RANGE';
    throw error;
  }
  const launcher = binary('agent-guard-launch');
  const hostArgs = host === null ? [] : ['--host-pid', String(host)];
  // The launcher finds the file again as execvp runs it, with the shell where execve would not.
  return { command: launcher, args: [...hostArgs, resolveHelper(helper, args).file, ...args] };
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
