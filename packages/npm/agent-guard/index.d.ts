import type { ChildProcessByStdio, SpawnOptions, StdioNull, StdioPipe } from 'node:child_process';
import type { Readable, Writable } from 'node:stream';

/** Options passed on to child_process.spawn; stdio[2] alone is taken from `stdio`. */
export type GuardSpawnOptions = Omit<SpawnOptions, 'detached' | 'stdio'> & {
  stdio?: [unknown?, unknown?, (StdioNull | StdioPipe | 'inherit' | number)?];
};

/**
 * Starts `helper` (an absolute path, or a name found on PATH) with `args` under agent-guard, as
 * the leader of a new process group with this process's pid first. Write to `stdin`, read
 * `stdout`; ending `stdin` or `kill()` ends the run and the helper's whole group.
 */
export function spawn(
  helper: string,
  args?: readonly string[],
  options?: GuardSpawnOptions,
): ChildProcessByStdio<Writable, Readable, null>;

/** The command line that runs `helper` under the guard through agent-guard-launch. */
export function command(helper: string, args?: readonly string[]): { command: string; args: string[] };

/** The guard binary for this platform; throws, naming the platform, where there is none. */
export const guardPath: string;

/** The launcher binary for this platform; throws, naming the platform, where there is none. */
export const launcherPath: string;
