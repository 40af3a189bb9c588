import { describe, expect, it, vi } from 'vitest';
import { errorText } from '../src/base/ipc';
import * as events from '../src/models/events';
import { hasMarker, loginErrorKey, MARKERS, signupErrorKey, targetSwitchMessage } from '../src/models/markers';
import { ipc } from './fakeIpc';

type Sub = (cb: (...args: unknown[]) => void) => Promise<() => void>;

// [listener, event, payload, what the callback receives]
const LISTENERS: [string, string, Record<string, unknown>, unknown[]][] = [
  ['onAgentStatus', 'agent://status', { cwd: '/w', sessionId: 's', status: 'running' }, ['/w', 's', 'running']],
  ['onResumeProgress', 'agent://resume_progress', { cwd: '/w', sessionId: 's', count: 12 }, ['/w', 's', 12]],
  ['onAgentChunk', 'agent://chunk', { cwd: '/w', sessionId: 's', text: 'hi' }, ['/w', 's', 'hi']],
  ['onUserChunk', 'agent://user_chunk', { cwd: '/w', sessionId: 's', text: 'me' }, ['/w', 's', 'me']],
  ['onAgentPlan', 'agent://plan', { cwd: '/w', sessionId: 's', entries: [{ content: 'a' }] }, ['/w', 's', [{ content: 'a' }]]],
  ['onToolCall', 'agent://tool_call', { cwd: '/w', sessionId: 's', toolCallId: 't' }, ['/w', 's', { cwd: '/w', sessionId: 's', toolCallId: 't' }]],
  ['onToolCallUpdate', 'agent://tool_call_update', { cwd: '/w', sessionId: 's', status: 'done' }, ['/w', 's', { cwd: '/w', sessionId: 's', status: 'done' }]],
  ['onPermissionRequest', 'agent://permission_request', { cwd: '/w', sessionId: 's', requestId: 'r' }, ['/w', 's', { cwd: '/w', sessionId: 's', requestId: 'r' }]],
  ['onTurnDone', 'agent://turn_done', { cwd: '/w', sessionId: 's', turnId: 3, stopReason: 'end_turn', detail: null, credits: 0.5, durationMs: 1200 },
    ['/w', 's', 3, 'end_turn', null, 0.5, 1200]],
  ['onActiveAgents', 'agent://active_agents', { total: 2, byCwd: { '/w': 2 } }, [{ total: 2, byCwd: { '/w': 2 } }]],
  ['onOfficeCommand', 'relay://office_command', { controlId: '1', clientId: 'c', surface: 'word', command: { op: 'x' }, workspaceKey: 'local::/w' },
    ['1', 'c', 'word', { op: 'x' }, 'local::/w']],
  ['onFileUploaded', 'relay://file_uploaded', { clientId: 'c', fileName: 'a', path: '/w/a', workspaceKey: 'k' },
    [{ clientId: 'c', fileName: 'a', path: '/w/a', workspaceKey: 'k' }]],
  ['onToolMode', 'relay://tool_mode', { clientId: 'c', mode: 'approve' }, [{ clientId: 'c', mode: 'approve' }]],
  ['onAuthProgress', 'auth://progress', { line: 'installing' }, ['installing']],
  ['onTermData', 'term://data', { id: 4, data: 'out' }, [4, 'out']],
  ['onTermExit', 'term://exit', { id: 4 }, [4]],
];

describe('event listeners', () => {
  it.each(LISTENERS)('%s hears %s and unpacks its payload', async (name, event, payload, expected) => {
    const cb = vi.fn();
    const off = await (events as unknown as Record<string, Sub>)[name]!(cb);
    ipc().emit('agent://unrelated', payload);
    ipc().emit(event, payload);
    expect(cb).toHaveBeenCalledTimes(1);
    expect(cb.mock.calls[0]).toEqual(expected);
    off();
    off();
    ipc().emit(event, payload);
    expect(cb).toHaveBeenCalledTimes(1);
    expect(ipc().listenerCount()).toBe(0);
  });

  it('subscribing without the native bridge rejects with a text instead of throwing', async () => {
    delete (globalThis as Record<string, unknown>).__KD_IPC__;
    await expect(events.onTermExit(() => undefined)).rejects.toBeTypeOf('string');
  });
});

describe('error markers', () => {
  it('keeps the exact marker texts', () => {
    expect(Object.values(MARKERS).sort()).toEqual(
      [
        '__invalid_credentials__',
        '__email_not_verified__',
        '__vc_runtime_missing__',
        '__signup_email_taken__',
        '__signup_invalid__',
        '__signup_network__',
        '__signup_server__',
        'no live agent',
        'kiro-credits-exhausted',
        'Không thể kết nối tới máy chủ. (',
        '__ssh_unreachable__',
      ].sort(),
    );
  });

  it.each([
    ['login failed: __invalid_credentials__ (401)', 'login.invalidCredentials'],
    ['__email_not_verified__', 'login.notVerified'],
    ['install: __vc_runtime_missing__: MSVCP140.dll', 'login.vcRuntimeMissing'],
    ['Không thể kết nối tới máy chủ. (Couldn\'t connect to server)', 'signup.error.network'],
    ['portal unreachable', null],
    ['Đăng nhập thất bại. Vui lòng thử lại.', 'login.failed'],
  ])('sign-in error %j gives %s', (text, key) => {
    expect(loginErrorKey(text)).toBe(key);
    expect(loginErrorKey(new Error(text))).toBe(key);
  });

  it.each([
    ['x __signup_email_taken__ y', 'signup.error.emailTaken'],
    ['__signup_invalid__', 'signup.error.invalid'],
    ['__signup_network__: timeout', 'signup.error.network'],
    ['__signup_server__', 'signup.error.server'],
    ['something else entirely', 'signup.error.server'],
  ])('sign-up error %j gives %s', (text, key) => {
    expect(signupErrorKey(text)).toBe(key);
  });

  it.each([
    ['a host whose name is unknown', '__ssh_unreachable__: the SSH host could not be reached: ssh: Could not resolve hostname nas: Name or service not known', 'nas',
      { key: 'target.unreachable', vars: { host: 'nas' }, detail: 'ssh: Could not resolve hostname nas: Name or service not known' }],
    ['a host that never answers', '__ssh_unreachable__: the SSH host did not answer in time: Connection timed out during banner exchange', 'nas',
      { key: 'target.switchError', vars: {}, reason: 'target.timedOut', detail: 'Connection timed out during banner exchange' }],
    ['a host that refuses the login', '__ssh_unreachable__: the SSH host refused the login: u@nas: Permission denied (publickey).', 'nas',
      { key: 'target.switchError', vars: {}, reason: 'remoteError.loginRefused', detail: 'u@nas: Permission denied (publickey).' }],
    ['a host whose key changed', "__ssh_unreachable__: the SSH host's key is not the one on record: Host key verification failed.", 'nas',
      { key: 'target.switchError', vars: {}, reason: 'remoteError.hostKeyChanged', detail: 'Host key verification failed.' }],
    ['a host that did not answer, said otherwise', '__ssh_unreachable__: ssh failed', 'nas', { key: 'target.unreachable', vars: { host: 'nas' }, detail: 'ssh failed' }],
    ['any other failure', 'Failed to install kiro-cli: disk full', 'nas', { key: 'target.switchError', vars: {}, detail: 'Failed to install kiro-cli: disk full' }],
    ['the local machine', '__ssh_unreachable__: x', null, { key: 'target.switchError', vars: {}, detail: '__ssh_unreachable__: x' }],
  ])('a failed switch to %s is worded from its kind', (_name, text, host, expected) => {
    expect(targetSwitchMessage(new Error(text), host)).toEqual(expected);
  });

  it('finds a marker anywhere in the text, and is case-sensitive', () => {
    expect(hasMarker('agent_start: kiro-credits-exhausted', MARKERS.creditsExhausted)).toBe(true);
    expect(hasMarker('No Live Agent', MARKERS.noLiveAgent)).toBe(false);
    expect(hasMarker({ message: 'no live agent for /w' }, MARKERS.noLiveAgent)).toBe(true);
  });

  it.each([
    ['text', 'boom', 'boom'],
    ['Error', new Error('bad'), 'bad'],
    ['object with message', { message: 'm' }, 'm'],
    ['number', 42, '42'],
  ])('errorText of a %s', (_k, value, text) => {
    expect(errorText(value)).toBe(text);
  });
});

describe('window events', () => {
  it('file drags arrive with their phase, paths and position; leave without paths', async () => {
    const seen: unknown[] = [];
    const off = await events.onFileDrag((phase, p) => seen.push([phase, p.paths, p.position]));
    ipc().emit('window://drag_enter', { paths: ['/tmp/a.png'], position: { x: 5, y: 6 } });
    ipc().emit('window://drag_drop', { paths: ['/tmp/a.png'], position: { x: 7, y: 8 } });
    ipc().emit('window://drag_leave', null);
    off();
    ipc().emit('window://drag_drop', { paths: ['/x'], position: { x: 0, y: 0 } });
    expect(seen).toEqual([
      ['enter', ['/tmp/a.png'], { x: 5, y: 6 }],
      ['drop', ['/tmp/a.png'], { x: 7, y: 8 }],
      ['leave', [], { x: 0, y: 0 }],
    ]);
    expect(ipc().listenerCount()).toBe(0);
  });

  it('close requests reach their listener', async () => {
    const cb = vi.fn();
    const off = await events.onCloseRequested(cb);
    ipc().emit('window://close_requested', {});
    off();
    expect(cb).toHaveBeenCalledTimes(1);
  });
});
