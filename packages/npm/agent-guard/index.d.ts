import type { ChildProcessByStdio, SpawnOptions } from 'node:child_process';
import type { Readable, Writable } from 'node:stream';

/**
 * Options passed on to child_process.spawn (cwd, env, uid, gid, signal, ...). The guard decides
 * the rest: it leads a new process group (`detached`), runs the helper itself (no `shell`), and
 * its standard input and output are pipes to the helper (no `stdio`), and the helper's argument
 * zero is its path (no `argv0`); passing any of these throws a TypeError.
 */
export type GuardSpawnOptions = Omit<SpawnOptions, 'argv0' | 'detached' | 'shell' | 'stdio'>;

/**
 * The guard's ChildProcess: `stdin` and `stdout` are the pipes to and from the helper; `stderr`
 * is null, because the guard discards the helper's standard error, always.
 */
export type GuardChildProcess = ChildProcessByStdio<Writable, Readable, null>;

/**
 * Starts `helper` (an absolute path, or a name found on PATH) with `args` under agent-guard, as
 * the leader of a new process group with this process's pid first. Write to `stdin`, read
 * `stdout`; ending `stdin` or `kill()` ends the run and the helper's whole group at once, so
 * read all you need before ending it. A helper that is missing or cannot be run, or a missing
 * `cwd`, is reported as child_process reports it: an 'error' event (ENOENT, EACCES), with
 * nothing started. Arguments of the wrong type throw a TypeError.
 */
export function spawn(
  helper: string,
  args?: readonly string[],
  options?: GuardSpawnOptions,
): GuardChildProcess;
export function spawn(helper: string, options?: GuardSpawnOptions): GuardChildProcess;

/** Options of command(). */
export interface GuardCommandOptions {
  /**
   * The pid of the host that will start the command, passed to the launcher (--host-pid), which
   * ends at once where its parent is not that host (the host died before it started). Default:
   * this process's pid; null: not passed (the launcher takes its parent for its host).
   */
  hostPid?: number | null;
}

/**
 * The command line that runs `helper` under the guard through agent-guard-launch, for hosts that
 * start a command as a plain child. Throws the error child_process would give (ENOENT, EACCES)
 * where the helper cannot be run.
 */
export function command(helper: string, args?: readonly string[],
                        options?: GuardCommandOptions): { command: string; args: string[] };

/**
 * The guard binary for this platform (in a packed Electron app, its copy in app.asar.unpacked);
 * throws, naming the platform, where there is none, or naming the settings that unpack it where
 * an Electron app packed it in its archive (in an ES module, read when the module loads:
 * undefined there).
 */
export const guardPath: string;

/**
 * The launcher binary for this platform (in a packed Electron app, its copy in app.asar.unpacked);
 * throws, naming the platform, where there is none, or naming the settings that unpack it where
 * an Electron app packed it in its archive (in an ES module, read when the module loads:
 * undefined there).
 */
export const launcherPath: string;
