import { readFileSync, existsSync } from 'node:fs';
import { resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import {
  agentApi,
  docsApi,
  fsApi,
  getApiKey,
  mcpApi,
  relayCommands,
  sandboxApi,
  sessionApi,
  sideloadApi,
  termApi,
  updaterApi,
} from '../src/models/commands';
import type { Target } from '../src/models/targets';
import { ipc } from './fakeIpc';

const local: Target = { kind: 'local' };
const ssh: Target = { kind: 'ssh', host: 'box' };

// [what is called, command sent, argument object exactly as sent]
const CASES: [string, () => Promise<unknown>, string, Record<string, unknown>][] = [
  ['agent.start without servers', () => agentApi.start('/w'), 'agent_start', { cwd: '/w', mcpServers: [] }],
  ['agent.start with servers', () => agentApi.start('/w', [{ name: 'x' }]), 'agent_start', { cwd: '/w', mcpServers: [{ name: 'x' }] }],
  ['agent.start on the workspace\'s own target', () => agentApi.start('/w', [], { kind: 'ssh', host: 'box' }), 'agent_start',
    { cwd: '/w', mcpServers: [], target: { kind: 'ssh', host: 'box' } }],
  ['agent.warm without target', () => agentApi.warm('/w'), 'agent_warm', { cwd: '/w' }],
  ['agent.warm with null target', () => agentApi.warm('/w', null), 'agent_warm', { cwd: '/w' }],
  ['agent.warm with target', () => agentApi.warm('/w', ssh), 'agent_warm', { cwd: '/w', target: ssh }],
  ['agent.discardWarm', () => agentApi.discardWarm('/w'), 'agent_discard_warm', { cwd: '/w' }],
  ['agent.prompt in full', () => agentApi.prompt('/w', 's1', 'hi', [{ kind: 'file' }], true, 'shown'), 'agent_prompt',
    { cwd: '/w', sessionId: 's1', text: 'hi', attachments: [{ kind: 'file' }], skillActive: true, displayText: 'shown' }],
  ['agent.prompt as the relay client sends it', () => agentApi.prompt('/w', 's1', 'hi'), 'agent_prompt', { cwd: '/w', sessionId: 's1', text: 'hi' }],
  ['agent.cancel', () => agentApi.cancel('/w', 's1'), 'agent_cancel', { cwd: '/w', sessionId: 's1' }],
  ['agent.stop', () => agentApi.stop('/w', 's1'), 'agent_stop', { cwd: '/w', sessionId: 's1' }],
  ['agent.status', () => agentApi.status('/w', 's1'), 'agent_status', { cwd: '/w', sessionId: 's1' }],
  ['agent.respondPermission', () => agentApi.respondPermission('/w', 's1', 'r1', { outcome: 'selected' }), 'agent_respond_permission',
    { cwd: '/w', sessionId: 's1', requestId: 'r1', outcome: { outcome: 'selected' } }],
  ['agent.listModels', () => agentApi.listModels('/w', { kind: 'ssh', host: 'h' }), 'agent_list_models',
    { cwd: '/w', target: { kind: 'ssh', host: 'h' } }],
  ['agent.setModel without session', () => agentApi.setModel('/w', 'm1'), 'agent_set_model', { cwd: '/w', modelId: 'm1', sessionId: null }],
  ['agent.setModel with session', () => agentApi.setModel('/w', 'm1', 's1'), 'agent_set_model', { cwd: '/w', modelId: 'm1', sessionId: 's1' }],
  ['agent.listSessions', () => agentApi.listSessions('/w', { kind: 'local' }), 'agent_list_sessions',
    { cwd: '/w', target: { kind: 'local' } }],
  ['agent.suggestTasks', () => agentApi.suggestTasks('/w', 'p', { kind: 'local' }), 'agent_suggest_tasks',
    { cwd: '/w', prompt: 'p', target: { kind: 'local' } }],
  ['agent.resume', () => agentApi.resume('/w', 's1'), 'agent_resume', { cwd: '/w', sessionId: 's1' }],
  ['agent.readCachePage', () => agentApi.readCachePage('/w', 's1', 40, 100), 'agent_read_cache_page', { cwd: '/w', sessionId: 's1', beforeSeq: 40, limit: 100 }],
  ['agent.readCachePage from the end', () => agentApi.readCachePage('/w', 's1', null, 100), 'agent_read_cache_page', { cwd: '/w', sessionId: 's1', beforeSeq: null, limit: 100 }],
  ['agent.recordLines', () => agentApi.recordLines('/w', 's1', 3, [{ kind: 'notice', text: [] }]), 'agent_record_lines',
    { cwd: '/w', sessionId: 's1', turnId: 3, lines: [{ kind: 'notice', text: [] }] }],
  ['agent.usage', () => agentApi.usage(), 'agent_usage', {}],
  ['agent.updateAvailability', () => agentApi.updateAvailability(), 'agent_update_availability', {}],
  ['agent.updateKiroCli', () => agentApi.updateKiroCli(), 'agent_update_kiro_cli', {}],
  ['agent.addonCredits', () => agentApi.addonCredits(), 'agent_addon_credits', {}],
  ['agent.consumeCredits default type', () => agentApi.consumeCredits(1.5), 'agent_consume_credits', { agentType: 'kiro', credits: 1.5 }],
  ['agent.consumeCredits', () => agentApi.consumeCredits(2, 'other'), 'agent_consume_credits', { agentType: 'other', credits: 2 }],
  ['agent.activeAgents', () => agentApi.activeAgents(), 'agent_active_agents', {}],
  ['agent.listSkills', () => agentApi.listSkills('/w'), 'list_skills', { workspace: '/w', target: null }],
  ['agent.surveySkills', () => agentApi.surveySkills('/w'), 'survey_canonical_skills', { workspace: '/w', target: null }],
  ['agent.setSkillEnabled default scope', () => agentApi.setSkillEnabled('/w', 'sk', false), 'set_skill_enabled', { workspace: '/w', name: 'sk', enabled: false, scope: 'workspace', target: null }],
  ['agent.setSkillEnabled global', () => agentApi.setSkillEnabled('/w', 'sk', true, 'global'), 'set_skill_enabled', { workspace: '/w', name: 'sk', enabled: true, scope: 'global', target: null }],

  ['session.get', () => sessionApi.get(), 'get_session', {}],
  ['session.listSshHosts', () => sessionApi.listSshHosts(), 'list_ssh_hosts', {}],
  ['session.login', () => sessionApi.login(local, 'a@b.c', 'pw'), 'auth_login', { target: local, email: 'a@b.c', password: 'pw' }],
  ['session.signup', () => sessionApi.signup('a@b.c', 'pw', ''), 'auth_signup', { email: 'a@b.c', password: 'pw', referralCode: '' }],
  ['session.resendVerification', () => sessionApi.resendVerification('a@b.c'), 'auth_resend_verification', { email: 'a@b.c' }],
  ['session.refreshAccount', () => sessionApi.refreshAccount(), 'auth_refresh_account', {}],
  ['session.refreshKeys', () => sessionApi.refreshKeys(), 'auth_refresh_keys', {}],
  ['session.useTarget', () => sessionApi.useTarget(ssh), 'auth_use_target', { target: ssh }],
  ['session.prepareTarget', () => sessionApi.prepareTarget(ssh), 'auth_prepare_target', { target: ssh }],
  ['session.currentTarget', () => sessionApi.currentTarget(), 'auth_current_target', {}],
  ['session.logout', () => sessionApi.logout(), 'auth_logout', {}],
  ['session.portalUrl', () => sessionApi.portalUrl(), 'auth_portal_url', {}],

  ['sandbox.detect', () => sandboxApi.detect('h'), 'sandbox_detect', { host: 'h' }],
  ['sandbox.listMounts', () => sandboxApi.listMounts('h'), 'sandbox_list_mounts', { host: 'h' }],
  ['sandbox.addMount without vm path', () => sandboxApi.addMount('h', '/host'), 'sandbox_add_mount', { host: 'h', hostPath: '/host', vmPath: null }],
  ['sandbox.addMount', () => sandboxApi.addMount('h', '/host', '/vm'), 'sandbox_add_mount', { host: 'h', hostPath: '/host', vmPath: '/vm' }],
  ['sandbox.removeMount', () => sandboxApi.removeMount('h', '/vm'), 'sandbox_remove_mount', { host: 'h', vmPath: '/vm' }],
  ['sandbox.engineStatus', () => sandboxApi.engineStatus(), 'sandbox_engine_status', {}],
  ['sandbox.list', () => sandboxApi.list(), 'sandbox_list', {}],
  ['sandbox.proposeName', () => sandboxApi.proposeName(), 'sandbox_propose_name', {}],
  ['sandbox.create', () => sandboxApi.create('n'), 'sandbox_create', { name: 'n' }],
  ['sandbox.start', () => sandboxApi.start('h'), 'sandbox_start', { host: 'h' }],
  ['sandbox.stop', () => sandboxApi.stop('h'), 'sandbox_stop', { host: 'h' }],
  ['sandbox.delete', () => sandboxApi.delete('h'), 'sandbox_delete', { host: 'h' }],
  ['sandbox.configAliases', () => sandboxApi.configAliases(), 'sandbox_config_aliases', {}],

  ['fs.listDir defaults', () => fsApi.listDir('/p'), 'list_dir', { path: '/p', target: null, includeHidden: false }],
  ['fs.listDir', () => fsApi.listDir('/p', ssh, true), 'list_dir', { path: '/p', target: ssh, includeHidden: true }],
  ['fs.listDirs', () => fsApi.listDirs(['/p', '/p/q'], ssh, true), 'list_dirs', { paths: ['/p', '/p/q'], target: ssh, includeHidden: true }],
  ['fs.listDirs with files', () => fsApi.listDirs([], ssh, false, ['/p/a.md']), 'list_dirs', { paths: [], target: ssh, includeHidden: false, files: ['/p/a.md'] }],
  ['fs.listDirs watched', () => fsApi.listDirs(['/p'], ssh, false, [], 'tree-1'), 'list_dirs', { paths: ['/p'], target: ssh, includeHidden: false, watch: 'tree-1' }],
  ['fs.unwatchDirs', () => fsApi.unwatchDirs('tree-1'), 'unwatch_dirs', { watch: 'tree-1' }],
  ['fs.readTextFile', () => fsApi.readTextFile('/p'), 'read_text_file', { path: '/p', target: null }],
  ['fs.readTextRange', () => fsApi.readTextRange('/p', 262144, 4194304, ssh), 'read_text_range', { path: '/p', offset: 262144, length: 4194304, target: ssh }],
  ['fs.writeTextFile', () => fsApi.writeTextFile('/p', 'c', local), 'write_text_file', { path: '/p', contents: 'c', target: local }],
  ['fs.saveOpenedFile', () => fsApi.saveOpenedFile('/p', 'c', 'f:1', local), 'write_text_file', { path: '/p', contents: 'c', target: local, expect: 'f:1' }],
  ['fs.writeFileBase64', () => fsApi.writeFileBase64('/p', 'QQ=='), 'write_file_base64', { path: '/p', contentsB64: 'QQ==', target: null }],
  ['fs.copyIn without name', () => fsApi.copyIn('/s', '/d', null), 'copy_in', { src: '/s', destDir: '/d', destName: null, target: null }],
  ['fs.copyIn', () => fsApi.copyIn('/s', '/d', ssh, 'n.png'), 'copy_in', { src: '/s', destDir: '/d', destName: 'n.png', target: ssh }],
  ['fs.readFileBase64', () => fsApi.readFileBase64('/p'), 'read_file_base64', { path: '/p', target: null }],
  ['fs.createFile', () => fsApi.createFile('/p'), 'create_file', { path: '/p', target: null }],
  ['fs.createDir', () => fsApi.createDir('/p'), 'create_dir', { path: '/p', target: null }],
  ['fs.removePath', () => fsApi.removePath('/p'), 'remove_path', { path: '/p', target: null }],
  ['fs.renamePath', () => fsApi.renamePath('/a', '/b'), 'rename_path', { from: '/a', to: '/b', target: null }],
  ['fs.copyPath', () => fsApi.copyPath('/a', '/b'), 'copy_path', { src: '/a', dest: '/b', target: null }],
  ['fs.importAttachment', () => fsApi.importAttachment('/w', 'n', 'QQ=='), 'import_attachment', { workspace: '/w', name: 'n', contentsB64: 'QQ==', target: null }],
  ['fs.readClipboardImage', () => fsApi.readClipboardImage(), 'read_clipboard_image', {}],

  ['mcp.survey global', () => mcpApi.survey(), 'mcp_survey', { workspace: null, target: null }],
  ['mcp.survey', () => mcpApi.survey('/w', ssh), 'mcp_survey', { workspace: '/w', target: ssh }],
  ['mcp.setServerEnabled', () => mcpApi.setServerEnabled('srv', true), 'mcp_set_server_enabled', { name: 'srv', enabled: true, workspace: null, target: null }],
  ['mcp.setAllServersEnabled', () => mcpApi.setAllServersEnabled(false, '/w'), 'mcp_set_all_servers_enabled', { enabled: false, workspace: '/w', target: null }],
  ['mcp.reconcile', () => mcpApi.reconcile(null, local), 'mcp_reconcile', { workspace: null, target: local }],

  ['docs.exportMarkdownPdf', () => docsApi.exportMarkdownPdf('/w', 'f.md', '# x', '/o.pdf'), 'export_markdown_pdf', { workspace: '/w', filename: 'f.md', markdown: '# x', savePath: '/o.pdf' }],
  ['docs.exportMarkdownDocx', () => docsApi.exportMarkdownDocx('/w', 'f.md', '# x', '/o.docx'), 'export_markdown_docx', { workspace: '/w', filename: 'f.md', markdown: '# x', savePath: '/o.docx' }],
  ['docs.officePreview', () => docsApi.officePreview('/w', '/w/a.docx'), 'convert_office_preview', { workspace: '/w', path: '/w/a.docx', target: null }],
  ['docs.officeExportPdf', () => docsApi.officeExportPdf('/w', '/w/a.docx', '/o.pdf', ssh), 'convert_office_export', { workspace: '/w', path: '/w/a.docx', savePath: '/o.pdf', target: ssh }],
  ['docs.exportSlidesPptx', () => docsApi.exportSlidesPptx('/w', ['<s/>'], 'T', '/o.pptx'), 'export_slides_pptx', { workspace: '/w', slides: ['<s/>'], title: 'T', savePath: '/o.pptx' }],
  ['docs.exportSlidesPdf', () => docsApi.exportSlidesPdf('/w', ['<s/>'], 'T', '/o.pdf'), 'export_slides_pdf', { workspace: '/w', slides: ['<s/>'], title: 'T', savePath: '/o.pdf' }],
  ['docs.exportPosterPng', () => docsApi.exportPosterPng('/w', '<p/>', 'T', '/o.png'), 'export_poster_png', { workspace: '/w', html: '<p/>', title: 'T', savePath: '/o.png' }],
  ['docs.exportPosterPdf', () => docsApi.exportPosterPdf('/w', '<p/>', 'T', '/o.pdf'), 'export_poster_pdf', { workspace: '/w', html: '<p/>', title: 'T', savePath: '/o.pdf' }],

  ['term.open', () => termApi.open('/w', 24, 80, { kind: 'local' }), 'term_open', { cwd: '/w', rows: 24, cols: 80, target: { kind: 'local' } }],
  ['term.write', () => termApi.write(3, 'ls\r'), 'term_write', { id: 3, data: 'ls\r' }],
  ['term.resize', () => termApi.resize(3, 30, 100), 'term_resize', { id: 3, rows: 30, cols: 100 }],
  ['term.ack', () => termApi.ack(3, 16384), 'term_ack', { id: 3, chars: 16384 }],
  ['term.close', () => termApi.close(3), 'term_close', { id: 3 }],

  ['updater.check', () => updaterApi.check(), 'check_for_updates', {}],
  ['updater.install', () => updaterApi.install(), 'install_update', {}],
  ['sideload.survey', () => sideloadApi.survey(), 'sideload_survey', {}],
  ['sideload.install', () => sideloadApi.install('word'), 'sideload_install', { app: 'word' }],
  ['sideload.uninstall', () => sideloadApi.uninstall('excel'), 'sideload_uninstall', { app: 'excel' }],
  ['getApiKey', () => getApiKey(), 'get_api_key', { workspace: null }],

  ['relay.clientJoined', () => relayCommands.clientJoined('local::/w', 'c1', '/home/u/proj/', true), 'relay_client_joined',
    { workspaceKey: 'local::/w', clientId: 'c1', workspacePath: '/home/u/proj/', workspaceName: 'proj', allowRemoteEdits: true }],
  ['relay.clientJoined with the workspace target', () => relayCommands.clientJoined('ssh:box::/srv/p', 'c1', '/srv/p', false, { kind: 'ssh', host: 'box' }), 'relay_client_joined',
    { workspaceKey: 'ssh:box::/srv/p', clientId: 'c1', workspacePath: '/srv/p', workspaceName: 'p', allowRemoteEdits: false, target: { kind: 'ssh', host: 'box' } }],
  ['relay.clientLeft', () => relayCommands.clientLeft('k', 'c1'), 'relay_client_left', { workspaceKey: 'k', clientId: 'c1' }],
  ['relay.setToolMode', () => relayCommands.setToolMode('k', 'c1', 'approve'), 'relay_set_tool_mode', { workspaceKey: 'k', clientId: 'c1', mode: 'approve' }],
  ['relay.getClientMode', () => relayCommands.getClientMode('k', 'c1'), 'relay_get_client_mode', { workspaceKey: 'k', clientId: 'c1' }],
  ['relay.setClientGrant', () => relayCommands.setClientGrant('k', 'c1', 'approve'), 'relay_set_client_grant', { workspaceKey: 'k', clientId: 'c1', grant: 'approve' }],
  ['relay.setRemoteEdits', () => relayCommands.setRemoteEdits('k', true), 'relay_set_remote_edits', { workspaceKey: 'k', allowRemoteEdits: true }],
  ['relay.getFolderTree', () => relayCommands.getFolderTree('k', 'c1'), 'relay_get_folder_tree', { workspaceKey: 'k', clientId: 'c1' }],
  ['relay.handleUpload', () => relayCommands.handleUpload('k', 'c1', { fileName: 'a', content: 'b', targetPath: '' }), 'relay_handle_upload',
    { workspaceKey: 'k', clientId: 'c1', data: { fileName: 'a', content: 'b', targetPath: '' } }],
  ['relay.officeBridgeStart', () => relayCommands.officeBridgeStart('k', 'c1', 'word'), 'relay_office_bridge_start', { workspaceKey: 'k', clientId: 'c1', surface: 'word' }],
  ['relay.officeBridgeStop', () => relayCommands.officeBridgeStop('k', 'c1'), 'relay_office_bridge_stop', { workspaceKey: 'k', clientId: 'c1' }],
  ['relay.officeCommandResult', () => relayCommands.officeCommandResult('7', { ok: true }), 'relay_office_command_result', { controlId: '7', result: { ok: true } }],
  ['relay.endpoint', () => relayCommands.endpoint(), 'relay_endpoint', {}],
];

async function sent(run: () => Promise<unknown>) {
  const fake = ipc();
  fake.calls = [];
  await run();
  expect(fake.calls).toHaveLength(1);
  return fake.calls[0]!;
}

describe('command wrappers', () => {
  it.each(CASES)('%s', async (_name, run, command, args) => {
    const call = await sent(run);
    expect(call.command).toBe(command);
    // toStrictEqual: a key sent as undefined or missing where null is due fails here.
    expect(call.args).toStrictEqual(args);
  });

  it('passes the result through and rejects with the native text unchanged', async () => {
    ipc().on('agent_start', () => 'sess-1').on('agent_cancel', () => {
      throw 'no live agent for session s1';
    });
    await expect(agentApi.start('/w')).resolves.toBe('sess-1');
    await expect(agentApi.cancel('/w', 's1')).rejects.toBe('no live agent for session s1');
  });

  it('covers every wrapper the module exports', async () => {
    // Call each exported wrapper once with stand-in arguments and collect what it
    // sends: a wrapper without a case above fails here.
    const apis = { agentApi, docsApi, fsApi, mcpApi, relayCommands, sandboxApi, sessionApi, sideloadApi, termApi, updaterApi };
    const fake = ipc();
    const sentBy = new Map<string, string>();
    const wrappers: [string, (...a: unknown[]) => unknown][] = [['getApiKey', getApiKey]];
    for (const [area, api] of Object.entries(apis)) {
      for (const [name, fn] of Object.entries(api as Record<string, unknown>)) {
        if (typeof fn === 'function') wrappers.push([`${area}.${name}`, fn as (...a: unknown[]) => unknown]);
      }
    }
    for (const [name, fn] of wrappers) {
      fake.calls = [];
      try {
        await fn('/w', 's', '/w/a', '/w/b', 'x', 'y', 'z');
      } catch {
        // the stand-in arguments may not suit it; what it sent is what counts
      }
      for (const c of fake.calls) sentBy.set(c.command, name);
    }
    const covered = new Set(CASES.map((c) => c[2]));
    const uncovered = [...sentBy].filter(([command]) => !covered.has(command)).map(([c, by]) => `${by} -> ${c}`);
    expect(uncovered).toEqual([]);
    expect(sentBy.size).toBeGreaterThan(0);
  });
});

// The native command table is the other half of this contract: read it and
// check that every command we send exists there and that its required keys
// are sent under the same names.
const tablePath = resolve(__dirname, '../../src/lib/command_table.cpp');

interface NativeRow {
  required: Set<string>;
  all: Set<string>;
}

function nativeTable(): Map<string, NativeRow> {
  const rows = new Map<string, NativeRow>();
  const text = readFileSync(tablePath, 'utf8');
  for (const m of text.matchAll(/\{"([a-z0-9_]+)",\s*\w+,\s*\{([^}]*)\}/g)) {
    const row: NativeRow = { required: new Set(), all: new Set() };
    for (const arg of m[2]!.matchAll(/(\w+)\("(\w+)"\)/g)) {
      row.all.add(arg[2]!);
      if (!arg[1]!.startsWith('opt_')) row.required.add(arg[2]!);
    }
    rows.set(m[1]!, row);
  }
  return rows;
}

describe.runIf(existsSync(tablePath))('wrappers against the native command table', () => {
  const table = existsSync(tablePath) ? nativeTable() : new Map<string, NativeRow>();

  it('we name every native command but the two the page never calls', () => {
    const named = new Set(CASES.map((c) => c[2]));
    const unnamed = [...table.keys()].filter((name) => !named.has(name)).sort();
    expect(unnamed).toEqual(['new_window', 'relay_get_workspace_name']);
  });

  it.each(CASES)('%s matches its native row', async (_name, run, command) => {
    const row = table.get(command);
    expect(row, `${command} is not in the native table`).toBeDefined();
    const call = await sent(run);
    for (const key of Object.keys(call.args)) expect(row!.all, `unknown key ${key}`).toContain(key);
    for (const key of row!.required) {
      expect(call.args[key], `required ${key}`).not.toBeUndefined();
      expect(call.args[key], `required ${key}`).not.toBeNull();
    }
  });
});
