// File access of the project screens, on the tab's target. Reads that fail
// turn into empty results at the callers; writes pass the command's error on.

import { fsApi } from '../commands';
import type { Target } from '../targets';
import type { FsEntry } from '../workspaceFiles';

export interface ProjectFs {
  /** Lists a folder with hidden entries; rejects when it cannot. */
  list(path: string, target: Target): Promise<FsEntry[]>;
  read(path: string, target: Target): Promise<string>;
  /** Creates missing folders; the file is replaced through a temporary name. */
  write(path: string, text: string, target: Target): Promise<void>;
  remove(path: string, target: Target): Promise<void>;
}

export const commandFs: ProjectFs = {
  async list(path, target) {
    const r = await fsApi.listDir(path, target, true);
    if (!Array.isArray(r)) throw new Error('unexpected listing');
    return r as unknown as FsEntry[];
  },
  async read(path, target) {
    const r = await fsApi.readTextFile(path, target);
    if (typeof r !== 'string') throw new Error('unexpected file contents');
    return r;
  },
  async write(path, text, target) {
    await fsApi.writeTextFile(path, text, target);
  },
  async remove(path, target) {
    await fsApi.removePath(path, target);
  },
};
