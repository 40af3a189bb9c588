// A project file system in memory: paths are plain keys, folders exist when
// a file lies below them.
import type { ProjectFs } from '../../src/models/projects/projectFs';
import type { FsEntry } from '../../src/models/workspaceFiles';

export class MemFs implements ProjectFs {
  readonly files = new Map<string, string>();
  readonly writes: string[] = [];
  failWrites = false;

  constructor(initial: Record<string, string> = {}) {
    for (const [p, t] of Object.entries(initial)) this.files.set(p, t);
  }

  async list(path: string): Promise<FsEntry[]> {
    const prefix = `${path}/`;
    const names = new Map<string, boolean>();
    for (const p of this.files.keys()) {
      if (!p.startsWith(prefix)) continue;
      const rest = p.slice(prefix.length);
      const name = rest.split('/')[0]!;
      names.set(name, (names.get(name) ?? false) || rest.includes('/'));
    }
    if (names.size === 0) throw new Error(`No such folder: ${path}`);
    return [...names].map(([name, isDir]) => ({ name, path: `${path}/${name}`, is_dir: isDir }));
  }

  async read(path: string): Promise<string> {
    const t = this.files.get(path);
    if (t === undefined) throw new Error(`No such file: ${path}`);
    return t;
  }

  async write(path: string, text: string): Promise<void> {
    if (this.failWrites) throw new Error('disk full');
    this.writes.push(path);
    this.files.set(path, text);
  }

  async remove(path: string): Promise<void> {
    for (const p of [...this.files.keys()]) if (p === path || p.startsWith(`${path}/`)) this.files.delete(p);
  }
}
