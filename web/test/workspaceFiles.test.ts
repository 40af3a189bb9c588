import { describe, expect, it } from 'vitest';
import {
  clampColumn,
  columnsMinWidth,
  cleanImageName,
  duplicateName,
  exportBaseName,
  hasRawView,
  joinChild,
  mediaType,
  nameProblem,
  parentOf,
  pastedImageExtension,
  renameSelection,
  resolveImageSource,
  sidePanelPlacement,
  uniqueName,
  viewerKind,
  zoomLabel,
  zoomStep,
} from '../src/models/workspaceFiles';
import { planMove } from '../src/views/workbench/fileTreeDnd';
import { fileErrorText } from '../src/models/fileErrors';
import { setLanguage } from '../src/models/i18n';
import { sandboxHostPath } from '../src/views/workbench/fileTree';

describe('workspace file names', () => {
  it('duplicates as "copy", then "copy 2", … against the folder without case', () => {
    expect(duplicateName('notes.md', false, ['notes.md'])).toBe('notes copy.md');
    expect(duplicateName('notes.md', false, ['notes.md', 'Notes Copy.md'])).toBe('notes copy 2.md');
    expect(duplicateName('notes.md', false, ['notes copy.md', 'notes copy 2.md'])).toBe('notes copy 3.md');
    expect(duplicateName('v1.2', true, [])).toBe('v1.2 copy'); // folders keep their dots
    expect(duplicateName('.env', false, [])).toBe('.env copy');
  });

  it('refuses new names with separators, ".." or NUL', () => {
    const cases: [string, ReturnType<typeof nameProblem>][] = [
      ['report.md', null], ['a/b', 'separator'], ['a\\b', 'separator'], ['..', 'dots'],
      ['x..y', null], ['Ghi chú....md', null], ['Báo cáo... bản cuối.docx', null], ['...', null],
      ['..hidden', null], ['.', 'dots'], ['a\0b', 'nul'], ['.hidden', null],
    ];
    for (const [name, want] of cases) expect(nameProblem(name), name).toBe(want);
  });

  it('joins and splits paths with the path’s own separator', () => {
    expect(joinChild('/w/', 'a.md')).toBe('/w/a.md');
    expect(joinChild('/', 'a.md')).toBe('/a.md');
    expect(joinChild('C:\\w', 'a.md')).toBe('C:\\w\\a.md');
    expect(parentOf('/w/sub/a.md')).toBe('/w/sub');
    expect(parentOf('/a.md')).toBe('/a.md');
    expect(renameSelection('report.final.md', false)).toEqual([0, 12]);
    expect(renameSelection('folder.v2', true)).toEqual([0, 9]);
  });

  it('moves refuse a folder into itself and skip entries already in place', () => {
    expect(planMove(['/w/a', '/w/b.md', '/w/sub/c.md'], '/w/a/deep')).toEqual({
      moves: [['/w/b.md', '/w/a/deep/b.md'], ['/w/sub/c.md', '/w/a/deep/c.md']],
      intoItself: ['/w/a'],
    });
    expect(planMove(['/w/sub/c.md', '/w/sub'], '/w/sub')).toEqual({ moves: [], intoItself: [] });
    expect(planMove(['/w/ab'], '/w/abc')).toEqual({ moves: [['/w/ab', '/w/abc/ab']], intoItself: [] });
  });

  it('maps sandbox paths through the longest mount', () => {
    const mounts = [
      { host_path: '/home/u/', vm_path: '/mnt' },
      { host_path: 'C:\\Users\\u\\docs', vm_path: '/mnt/docs/' },
    ];
    expect(sandboxHostPath('/mnt/docs/a/b.md', mounts)).toBe('C:\\Users\\u\\docs\\a\\b.md');
    expect(sandboxHostPath('/mnt/x', mounts)).toBe('/home/u/x');
    expect(sandboxHostPath('/mntx', mounts)).toBeNull();
  });
});

describe('columns', () => {
  it('keep their minimums and leave 200 px to the main area', () => {
    expect(clampColumn('sidebar', 50, 1200, 360)).toBe(160);
    expect(clampColumn('agent', 100, 1200, 240)).toBe(280);
    // 1200 - 360 - 14 - 200 = 626 is tighter than 60 % of 1200.
    expect(clampColumn('sidebar', 900, 1200, 360)).toBe(626);
    expect(clampColumn('agent', 2000, 1000, 160)).toBe(626);
    // Conflicting limits: the minimum wins.
    expect(clampColumn('sidebar', 300, 500, 280)).toBe(160);
  });

  it.each([
    // The smallest window: tree, editor and agent at their minimums need 654 px; 900 leaves 580 beside the panel.
    [900, true, 'drawer'],
    [900, false, 'column'],
    [974, true, 'column'],
    [973, true, 'drawer'],
    [1400, true, 'column'],
  ] as const)('put the side panel over the content where it would squeeze the columns: %i px, sidebar %s -> %s', (room, sidebar, placement) => {
    expect(sidePanelPlacement(room, columnsMinWidth(sidebar))).toBe(placement);
  });
});

describe('viewers', () => {
  it('choose a kind by extension, without case', () => {
    const cases: [string, string | null][] = [
      ['a.PDF', 'pdf'], ['n.markdown', 'md'], ['p.xhtml', 'html'], ['i.svg', 'svg'], ['x.avif', 'image'],
      ['s.weba', 'audio'], ['v.mkv', 'video'], ['Report.xlsx', 'office'], ['notes.txt', null], ['Makefile', null],
    ];
    for (const [path, kind] of cases) expect(viewerKind(path), path).toBe(kind);
    expect(['md', 'html', 'svg', 'pdf'].map((k) => hasRawView(k as never))).toEqual([true, true, true, false]);
    expect(mediaType('a.jpg')).toBe('image/jpeg');
    expect(mediaType('a.flac')).toBe('audio/flac');
    expect(mediaType('a.webm')).toBe('video/webm');
  });

  it('zoom by 1.25 within 0.1 to 8', () => {
    let z = 1;
    for (let i = 0; i < 20; i++) z = zoomStep(z, 1);
    expect(z).toBe(8);
    for (let i = 0; i < 40; i++) z = zoomStep(z, -1);
    expect(z).toBe(0.1);
    expect(zoomLabel(zoomStep(1, 1))).toBe('125%');
    expect(zoomLabel(zoomStep(1, -1))).toBe('80%');
  });
});

describe('images in Markdown', () => {
  it('names pasted images uniquely without case', () => {
    expect(uniqueName('image.png', [])).toBe('image.png');
    expect(uniqueName('image.png', ['IMAGE.PNG'])).toBe('image-1.png');
    expect(uniqueName('image.png', ['image.png', 'image-1.png'])).toBe('image-2.png');
    const exts: [string, string][] = [['image/jpeg', 'jpg'], ['image/svg+xml', 'svg'], ['image/x-portable-pixmap', 'portable-pixmap'], ['image/', 'png'], ['image/heic', 'heic']];
    for (const [type, ext] of exts) expect(pastedImageExtension(type)).toBe(ext);
    expect(cleanImageName('My photo (1) #2?.JPG')).toBe('My-photo-1-2.JPG');
    expect(cleanImageName('---.png')).toBe('image.png');
  });

  it('reads only relative sources that stay inside the workspace', () => {
    const md = '/w/docs/notes.md';
    const cases: [string, string | null][] = [
      ['images/a.png', '/w/docs/images/a.png'],
      ['../pics/a.png', '/w/pics/a.png'],
      ['./a%20b.png', '/w/docs/a b.png'],
      ['https://example.org/a.png', null],
      ['data:image/png;base64,AAAA', null],
      ['/etc/passwd', null],
      ['C:/x.png', null],
      ['../../../etc/x.png', null],
      ['../../w2/x.png', null],
    ];
    for (const [src, want] of cases) expect(resolveImageSource(src, md, '/w'), src).toBe(want);
  });

  it('export names drop the final extension in any case', () => {
    expect(exportBaseName('/w/Notes.MD', ['.markdown', '.md'])).toBe('Notes');
    expect(exportBaseName('/w/Report.xlsx', ['.docx', '.xlsx'])).toBe('Report');
    expect(exportBaseName('/w/a.md.txt', ['.md'])).toBe('a.md.txt');
  });
});

describe('file errors', () => {
  it('are worded in the interface language, the unknown ones kept as they came', () => {
    const cases: [unknown, string, string][] = [
      ['No such file or directory (os error 2)', 'Không tìm thấy tệp hoặc thư mục.', "The file or folder wasn't found."],
      [new Error('Permission denied (os error 13)'), 'Không có quyền truy cập tệp hoặc thư mục này.', "You don't have permission to access this file or folder."],
      ['cat: /srv/w/a.md: No such file or directory', 'Không tìm thấy tệp hoặc thư mục.', "The file or folder wasn't found."],
      ['stream did not contain valid UTF-8', 'Tệp này không phải văn bản UTF-8 nên không mở để sửa được (để không làm hỏng nội dung của nó).', "This file isn't UTF-8 text, so it can't be opened for editing (that would damage its contents)."],
      ['destination already exists', 'Ở đó đã có một mục trùng tên.', 'Something with that name is already there.'],
      ['already exists', 'Ở đó đã có một mục trùng tên.', 'Something with that name is already there.'],
      ['not a directory: /w/a.md', 'Không phải thư mục: /w/a.md', 'Not a folder: /w/a.md'],
      ['write incomplete: the file was left unchanged', 'Việc ghi tệp không hoàn tất (có thể do mất kết nối); tệp cũ vẫn được giữ nguyên.', "The write didn't finish (the connection may have dropped); the old file was kept as it was."],
      // The same "name too long" from every target: the system's text, a remote tool's line.
      ['File name too long (os error 36)', 'Tên quá dài.', 'The name is too long.'],
      [`touch: cannot touch '/srv/w/${'n'.repeat(256)}': File name too long`, 'Tên quá dài.', 'The name is too long.'],
      ['not a regular file', 'Đây không phải là tệp thông thường (mà là ống dẫn, socket hay thiết bị), nên không đọc hay ghi nội dung được.', "This isn't a regular file (it's a pipe, socket or device), so its contents can't be read or written."],
      ['not enough free space for the copy', 'Ổ đĩa không đủ chỗ trống cho bản sao; chưa có gì được ghi.', "There isn't enough free space on the disk for the copy; nothing was written."],
      // The SSH client's own failures come as a kind, ssh's own English line after it.
      ['the connection to the SSH host was lost: Connection to 127.0.0.1 closed by remote host.', 'Mất kết nối tới máy chủ SSH. Hãy kiểm tra kết nối rồi thử lại.', 'The connection to the SSH host was lost. Check the connection and try again.'],
      ['the connection to the SSH host was lost', 'Mất kết nối tới máy chủ SSH. Hãy kiểm tra kết nối rồi thử lại.', 'The connection to the SSH host was lost. Check the connection and try again.'],
      ['the SSH host did not answer in time: Connection timed out during banner exchange', 'Kết nối quá thời gian chờ. Máy chủ có thể không còn tồn tại hoặc không phản hồi.', "Connection timed out. The host may no longer exist or isn't responding."],
      ['the SSH host could not be reached: ssh: connect to host box port 22: Connection refused', 'Không kết nối được tới máy chủ SSH. Hãy kiểm tra máy chủ đang chạy và địa chỉ của nó.', "The SSH host couldn't be reached. Check that it's running and that its address is right."],
      ['the SSH host refused the login: u@box: Permission denied (publickey).', 'Máy chủ SSH từ chối đăng nhập. Hãy kiểm tra khoá SSH và tên người dùng.', 'The SSH host refused the login. Check your SSH key and user name.'],
      ["the SSH host's key is not the one on record: Host key verification failed.", 'Khoá nhận dạng của máy chủ SSH khác với khoá đã lưu, nên kết nối bị từ chối để an toàn.', "The SSH host's identity key differs from the one on record, so the connection was refused for safety."],
      ['boom: something else entirely', 'boom: something else entirely', 'boom: something else entirely'],
    ];
    for (const [err, vi, en] of cases) {
      setLanguage('vi');
      expect(fileErrorText(err)).toBe(vi);
      setLanguage('en');
      expect(fileErrorText(err)).toBe(en);
    }
  });
});
