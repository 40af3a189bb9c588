import { describe, expect, it } from 'vitest';
import { setLanguage } from '../src/models/i18n';
import { uploadRefusalText } from '../src/models/relay/uploadRefusals';

// Every native refusal of an upload, as the native side words it, in both
// languages: none of them reaches the host in English when it reads Vietnamese.
const CASES: [string, string, string][] = [
  ['Missing fileName', 'Yêu cầu không có tên tệp.', 'The request names no file.'],
  ['Missing content', 'Yêu cầu không kèm nội dung tệp.', 'The request carries no file content.'],
  ['No relay session for client c-9', 'Thiết bị không còn kết nối; hãy ghép nối lại rồi gửi lại tệp.', 'The device is no longer connected; it can pair again and resend it.'],
  [
    'This device paired with remote edits disabled, so it cannot upload files.',
    'Thiết bị này không được gửi tệp. Để cho phép, hãy bật “Cho phép thiết bị từ xa chỉnh sửa” và cấp quyền cao hơn “Chỉ xem”.',
    'This device may not send files. To let it, turn on “Allow remote devices to edit” and give it more than “View only”.',
  ],
  ['invalid upload file name: docs/a.txt', '“docs/a.txt” không phải là một tên tệp đơn.', '“docs/a.txt” is not a plain file name.'],
  ['uploads may not go into or create hidden entries: .git', 'Không nhận tên ẩn như “.git”.', 'Hidden names such as “.git” are not accepted.'],
  ['upload target path must be relative to the workspace', 'Thư mục đích phải nằm trong không gian làm việc.', 'The folder it was sent to must be inside the workspace.'],
  ['upload target path may not contain control characters', 'Tên thư mục đích chứa ký tự điều khiển.', 'The name of the folder it was sent to holds control characters.'],
  ["upload target path may not contain '..'", 'Thư mục đích không được chứa “..”.', 'The folder it was sent to may not contain “..”.'],
  ['file is too large to upload (>64 MB)', 'Tệp lớn hơn 64 MB.', 'The file is larger than 64 MB.'],
  ['Failed to decode base64: invalid character', 'Nội dung tệp bị hỏng trên đường truyền; thiết bị có thể gửi lại.', "The file's content did not arrive intact; the device can send it again."],
  ['upload path leads through a link: docs', '“docs” là một liên kết, mà tệp tải lên không bao giờ đi theo liên kết.', '“docs” is a link, and uploads never follow links.'],
  ['upload path leads outside the workspace', 'Thư mục đích dẫn ra ngoài không gian làm việc.', 'The folder it was sent to leads outside the workspace.'],
  // The system's text after a write's kind is worded as a file error is, locally and over SSH.
  ['Failed to create dir: No space left on device (os error 28)', 'Không tạo được thư mục chứa tệp. Ổ đĩa đã đầy.', 'Its folder could not be made. The disk is full.'],
  ["Failed to create dir: mkdir: cannot create directory 'docs': Permission denied", 'Không tạo được thư mục chứa tệp. Không có quyền truy cập tệp hoặc thư mục này.', "Its folder could not be made. You don't have permission to access this file or folder."],
  ['Failed to write file: Permission denied (os error 13)', 'Không ghi được tệp. Không có quyền truy cập tệp hoặc thư mục này.', "The file could not be written. You don't have permission to access this file or folder."],
  ['Failed to write file: cannot create the file', 'Không tạo được tệp ở đó.', 'The file could not be created there.'],
  ['Failed to write file: the transfer was cut short', 'Việc truyền tệp bị ngắt giữa chừng; thiết bị có thể gửi lại.', 'The transfer was cut short; the device can send it again.'],
  ['Failed to write file: no free name', 'Mọi tên tệp có thể dùng ở đó đều đã có.', 'Every name it could take there is in use.'],
  // The SSH client's own failure is a file error's kind.
  ['the connection to the SSH host was lost: Broken pipe', '', ''],
];

describe('uploadRefusalText', () => {
  it.each(CASES)('words %s', (native, vi, en) => {
    setLanguage('vi');
    const inVi = uploadRefusalText(native);
    setLanguage('en');
    const inEn = uploadRefusalText(native);
    if (vi) expect([inVi, inEn]).toEqual([vi, en]);
    // Never the native text itself.
    expect(inVi).not.toContain(native);
    expect(inEn).not.toBe(native);
    expect(inVi).not.toBe(inEn);
  });

  it('keeps a text of no known kind as it came', () => {
    expect(uploadRefusalText('something new')).toBe('something new');
  });
});
