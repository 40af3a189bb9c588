// The frames a hostile device in the least mode sends the host through the
// relay, as the text it sends: each one aims at the host's parser or its
// memory. The e2e relay suite and bench/relay send the same ones. `wide`: the
// host drops it unread for what it holds; `oversized`: for its size.
export function hostileFrames() {
  const keys = {};
  for (let i = 0; i < 100000; i++) keys[`k${i}`] = i;
  return [
    { name: '100,000 keys (upload)', text: JSON.stringify({ type: 'upload_file', data: { fileName: 'nhieu-khoa.txt', content: 'aGk=', ...keys } }), wide: true },
    { name: '100,000 keys (Office result)', text: JSON.stringify({ type: 'excel_result', data: { commandId: 'x', ok: true, value: keys } }), wide: true },
    { name: '5,000-deep nesting', text: `{"type":"send_prompt","data":${'['.repeat(5000)}${']'.repeat(5000)}}` },
    { name: '7 M array elements', text: `{"type":"excel_result","data":{"commandId":"x","ok":true,"value":[${'1,'.repeat(7 * 1024 * 1024)}1]}}`, wide: true },
    { name: '87 MB upload', text: JSON.stringify({ type: 'upload_file', data: { fileName: 'to.bin', content: 'A'.repeat(87 * 1024 * 1024) } }), oversized: true },
    { name: '4 MB name', text: JSON.stringify({ type: 'set_name', data: { name: 'x'.repeat(4 * 1024 * 1024) } }) },
  ];
}

// A flood of small frames from one device, as {type, data}: pings, folder-tree
// requests and name changes (each a new name), ending with a ping so the
// sender knows, by the pongs, when the host has read them all.
export function floodFrames(count = 10_000) {
  const frames = [];
  for (let i = 0; i < count - 1; i++) {
    const kind = i % 3;
    if (kind === 0) frames.push({ type: 'ping' });
    else if (kind === 1) frames.push({ type: 'get_folder_tree' });
    else frames.push({ type: 'set_name', data: { name: `Khách lạ ${i % 7}` } });
  }
  frames.push({ type: 'ping' });
  return frames;
}
