// One thin wrapper per native command, gathered by area. Each returns the
// command's promise unchanged: no caching, retry or time-out here, and no
// catch; every caller decides what a failure means.
//
// Optional arguments documented as nullable are always sent, as null. Any
// other parameter the caller leaves out is absent from the object.

import { invoke } from '../base/ipc';
import { baseName, type Target } from './targets';
import type { SessionRecord } from './session';

type Args = Record<string, unknown>;

/** Drops members whose value is undefined, so they are not sent at all. */
function present(args: Args): Args {
  const out: Args = {};
  for (const [key, value] of Object.entries(args)) {
    // Defined, not assigned: an own '__proto__' member stays a member.
    if (value !== undefined) Object.defineProperty(out, key, { value, enumerable: true, writable: true, configurable: true });
  }
  return out;
}

function call<T>(command: string, args: Args = {}): Promise<T> {
  return invoke<T>(command, present(args));
}

export type McpServerLaunch = Record<string, unknown>;
export type Attachment = Record<string, unknown>;
export type Json = unknown;

export const agentApi = {
  /** `target`: the workspace's own when it may not be the window's current one (a participant's session). */
  start: (cwd: string, servers?: McpServerLaunch[] | null, target?: Target) =>
    call<Json>('agent_start', target ? { cwd, mcpServers: servers ?? [], target } : { cwd, mcpServers: servers ?? [] }),
  warm: (cwd: string, target?: Target | null) =>
    call<Json>('agent_warm', target ? { cwd, target } : { cwd }),
  discardWarm: (cwd: string) => call<null>('agent_discard_warm', { cwd }),
  prompt: (
    cwd: string,
    sessionId: string,
    text: string,
    attachments?: Attachment[],
    skillActive?: boolean,
    displayText?: string,
    resend?: boolean,
  ) =>
    call<Json>('agent_prompt', resend ? { cwd, sessionId, text, attachments, skillActive, displayText, resend } : { cwd, sessionId, text, attachments, skillActive, displayText }),
  cancel: (cwd: string, sessionId: string) => call<Json>('agent_cancel', { cwd, sessionId }),
  stop: (cwd: string, sessionId: string) => call<Json>('agent_stop', { cwd, sessionId }),
  status: (cwd: string, sessionId: string) => call<Json>('agent_status', { cwd, sessionId }),
  respondPermission: (cwd: string, sessionId: string, requestId: string, outcome: Json) =>
    call<Json>('agent_respond_permission', { cwd, sessionId, requestId, outcome }),
  listModels: (cwd: string, target: Target) => call<Json>('agent_list_models', { cwd, target }),
  setModel: (cwd: string, modelId: string | null | undefined, sessionId?: string | null) =>
    call<Json>('agent_set_model', { cwd, modelId, sessionId: sessionId ?? null }),
  listSessions: (cwd: string, target: Target) => call<Json>('agent_list_sessions', { cwd, target }),
  suggestTasks: (cwd: string, prompt: string, target: Target) =>
    call<Json>('agent_suggest_tasks', { cwd, prompt, target }),
  resume: (cwd: string, sessionId: string) => call<Json>('agent_resume', { cwd, sessionId }),
  readCachePage: (cwd: string, sessionId: string, beforeSeq: number | null | undefined, limit: number) =>
    call<Json>('agent_read_cache_page', { cwd, sessionId, beforeSeq, limit }),
  /** Keeps the lines a turn's end showed with that turn in the record (`turnId` null: no native end to join). */
  recordLines: (cwd: string, sessionId: string, turnId: number | null, lines: unknown[]) =>
    call<Json>('agent_record_lines', { cwd, sessionId, turnId, lines }),
  usage: () => call<Json>('agent_usage'),
  updateAvailability: () => call<Json>('agent_update_availability'),
  updateKiroCli: () => call<Json>('agent_update_kiro_cli'),
  addonCredits: () => call<Json>('agent_addon_credits'),
  consumeCredits: (credits: number, agentType = 'kiro') =>
    call<Json>('agent_consume_credits', { agentType, credits }),
  activeAgents: () => call<Json>('agent_active_agents'),
  listSkills: (workspace: string, target?: Target | null) =>
    call<Json>('list_skills', { workspace, target: target ?? null }),
  surveySkills: (workspace: string, target?: Target | null) =>
    call<Json>('survey_canonical_skills', { workspace, target: target ?? null }),
  setSkillEnabled: (workspace: string, name: string, enabled: boolean, scope = 'workspace', target?: Target | null) =>
    call<Json>('set_skill_enabled', { workspace, name, enabled, scope, target: target ?? null }),
};

export const sessionApi = {
  get: () => call<SessionRecord>('get_session'),
  listSshHosts: () => call<{ name: string; hostname: string | null }[]>('list_ssh_hosts'),
  login: (target: Target, email: string, password: string) =>
    call<SessionRecord>('auth_login', { target, email, password }),
  signup: (email: string, password: string, referralCode: string) =>
    call<Json>('auth_signup', { email, password, referralCode }),
  resendVerification: (email: string) => call<Json>('auth_resend_verification', { email }),
  refreshAccount: () => call<Json>('auth_refresh_account'),
  refreshKeys: () => call<Json>('auth_refresh_keys'),
  useTarget: (target: Target) => call<SessionRecord>('auth_use_target', { target }),
  /** The target the native session holds, once the switches before it have settled. */
  currentTarget: () => call<Target>('auth_current_target'),
  prepareTarget: (target: Target) => call<Json>('auth_prepare_target', { target }),
  logout: () => call<Json>('auth_logout'),
  portalUrl: () => call<string>('auth_portal_url'),
};

export const sandboxApi = {
  detect: (host: string) => call<Json>('sandbox_detect', { host }),
  listMounts: (host: string) => call<Json>('sandbox_list_mounts', { host }),
  addMount: (host: string, hostPath: string, vmPath?: string | null) =>
    call<Json>('sandbox_add_mount', { host, hostPath, vmPath: vmPath ?? null }),
  removeMount: (host: string, vmPath: string) => call<Json>('sandbox_remove_mount', { host, vmPath }),
  engineStatus: () => call<Json>('sandbox_engine_status'),
  list: () => call<Json>('sandbox_list'),
  proposeName: () => call<Json>('sandbox_propose_name'),
  create: (name: string) => call<Json>('sandbox_create', { name }),
  start: (host: string) => call<Json>('sandbox_start', { host }),
  stop: (host: string) => call<Json>('sandbox_stop', { host }),
  delete: (host: string) => call<Json>('sandbox_delete', { host }),
  configAliases: () => call<Json>('sandbox_config_aliases'),
};

// A null target means the session's current target.
type MaybeTarget = Target | null | undefined;

export const fsApi = {
  listDir: (path: string, target?: MaybeTarget, includeHidden = false) =>
    call<Json>('list_dir', { path, target: target ?? null, includeHidden }),
  /**
   * Several folders in one call (on SSH one connection): [{path, entries} | {path, error}] in the order asked,
   * then for each of `files` what the disk holds there: {file, identity} | {file, error}.
   */
  listDirs: (paths: string[], target?: MaybeTarget, includeHidden = false, files: string[] = [], watch?: string) =>
    call<Json>('list_dirs', {
      paths,
      target: target ?? null,
      includeHidden,
      ...(files.length > 0 ? { files } : {}),
      ...(watch ? { watch } : {}),
    }),
  /** Ends the native side's poll of the listing last asked with `watch`. */
  unwatchDirs: (watch: string) => call<Json>('unwatch_dirs', { watch }),
  readTextFile: (path: string, target?: MaybeTarget) =>
    call<Json>('read_text_file', { path, target: target ?? null }),
  /**
   * The characters that begin in the byte range [offset, offset + length), whole,
   * as one text: "{start} {end} {size}\n" and theirs (`parseTextRange`).
   */
  readTextRange: (path: string, offset: number, length: number, target?: MaybeTarget) =>
    call<Json>('read_text_range', { path, offset, length, target: target ?? null }),
  writeTextFile: (path: string, contents: string, target?: MaybeTarget) =>
    call<Json>('write_text_file', { path, contents, target: target ?? null }),
  /**
   * The save of a file that was read with `expect` as its identity: refused when the disk holds
   * anything else now, never making its folder; answers the identity of the file as written.
   */
  saveOpenedFile: (path: string, contents: string, expect: string, target?: MaybeTarget) =>
    call<Json>('write_text_file', { path, contents, target: target ?? null, expect }),
  writeFileBase64: (path: string, contentsB64: string, target?: MaybeTarget) =>
    call<Json>('write_file_base64', { path, contentsB64, target: target ?? null }),
  copyIn: (src: string, destDir: string, target?: MaybeTarget, destName?: string | null) =>
    call<Json>('copy_in', { src, destDir, destName: destName ?? null, target: target ?? null }),
  readFileBase64: (path: string, target?: MaybeTarget) =>
    call<Json>('read_file_base64', { path, target: target ?? null }),
  createFile: (path: string, target?: MaybeTarget) => call<Json>('create_file', { path, target: target ?? null }),
  createDir: (path: string, target?: MaybeTarget) => call<Json>('create_dir', { path, target: target ?? null }),
  removePath: (path: string, target?: MaybeTarget) => call<Json>('remove_path', { path, target: target ?? null }),
  renamePath: (from: string, to: string, target?: MaybeTarget) =>
    call<Json>('rename_path', { from, to, target: target ?? null }),
  copyPath: (src: string, dest: string, target?: MaybeTarget) =>
    call<Json>('copy_path', { src, dest, target: target ?? null }),
  importAttachment: (workspace: string, name: string, contentsB64: string, target?: MaybeTarget) =>
    call<Json>('import_attachment', { workspace, name, contentsB64, target: target ?? null }),
  readClipboardImage: () => call<Json>('read_clipboard_image'),
};

type MaybeText = string | null | undefined;

export const mcpApi = {
  survey: (workspace?: MaybeText, target?: MaybeTarget) =>
    call<Json>('mcp_survey', { workspace: workspace ?? null, target: target ?? null }),
  setServerEnabled: (name: string, enabled: boolean, workspace?: MaybeText, target?: MaybeTarget) =>
    call<Json>('mcp_set_server_enabled', { name, enabled, workspace: workspace ?? null, target: target ?? null }),
  setAllServersEnabled: (enabled: boolean, workspace?: MaybeText, target?: MaybeTarget) =>
    call<Json>('mcp_set_all_servers_enabled', { enabled, workspace: workspace ?? null, target: target ?? null }),
  reconcile: (workspace?: MaybeText, target?: MaybeTarget) =>
    call<Json>('mcp_reconcile', { workspace: workspace ?? null, target: target ?? null }),
};

export const docsApi = {
  exportMarkdownPdf: (workspace: MaybeText, filename: string, markdown: string, savePath: string) =>
    call<Json>('export_markdown_pdf', { workspace, filename, markdown, savePath }),
  exportMarkdownDocx: (workspace: MaybeText, filename: string, markdown: string, savePath: string) =>
    call<Json>('export_markdown_docx', { workspace, filename, markdown, savePath }),
  officePreview: (workspace: MaybeText, path: string, target?: MaybeTarget) =>
    call<Json>('convert_office_preview', { workspace, path, target: target ?? null }),
  officeExportPdf: (workspace: MaybeText, path: string, savePath: string, target?: MaybeTarget) =>
    call<Json>('convert_office_export', { workspace, path, savePath, target: target ?? null }),
  exportSlidesPptx: (workspace: MaybeText, slides: string[], title: string, savePath: string) =>
    call<Json>('export_slides_pptx', { workspace, slides, title, savePath }),
  exportSlidesPdf: (workspace: MaybeText, slides: string[], title: string, savePath: string) =>
    call<Json>('export_slides_pdf', { workspace, slides, title, savePath }),
  exportPosterPng: (workspace: MaybeText, html: string, title: string, savePath: string) =>
    call<Json>('export_poster_png', { workspace, html, title, savePath }),
  exportPosterPdf: (workspace: MaybeText, html: string, title: string, savePath: string) =>
    call<Json>('export_poster_pdf', { workspace, html, title, savePath }),
};

export const termApi = {
  // The modal always names its target: the folder rule picks local folders only.
  open: (cwd: string, rows: number, cols: number, target: Target) =>
    call<number>('term_open', { cwd, rows, cols, target }),
  write: (id: number, data: string) => call<null>('term_write', { id, data }),
  resize: (id: number, rows: number, cols: number) => call<null>('term_resize', { id, rows, cols }),
  /** The emulator has taken `chars` more UTF-16 code units of the terminal's output (read, or left out of a flood). */
  ack: (id: number, chars: number) => call<null>('term_ack', { id, chars }),
  close: (id: number) => call<null>('term_close', { id }),
};

export const updaterApi = {
  check: () => call<string | null>('check_for_updates'),
  install: () => call<null>('install_update'),
};

export type OfficeApp = 'word' | 'excel' | 'powerpoint';

export const sideloadApi = {
  survey: () => call<Json>('sideload_survey'),
  install: (app: OfficeApp) => call<Json>('sideload_install', { app }),
  uninstall: (app: OfficeApp) => call<Json>('sideload_uninstall', { app }),
};

/** The key the relay client uses as its relay token. */
export const getApiKey = () => call<string | null>('get_api_key', { workspace: null });

/**
 * Commands of the relay client; they sit outside the groups but go the same road.
 * `key` is the workspace key of the room: relay ids are the relay's per room.
 */
export const relayCommands = {
  /** `target`: the workspace's own; its folder trees, uploads and Office bridge go there. Answers the device's rights. */
  clientJoined: (key: string, clientId: string, workspacePath: string, allowRemoteEdits: boolean, target?: Target) =>
    call<Json>('relay_client_joined', {
      workspaceKey: key,
      clientId,
      workspacePath,
      workspaceName: baseName(workspacePath),
      allowRemoteEdits,
      ...(target ? { target } : {}),
    }),
  clientLeft: (key: string, clientId: string) => call<Json>('relay_client_left', { workspaceKey: key, clientId }),
  setToolMode: (key: string, clientId: string, mode: string) =>
    call<Json>('relay_set_tool_mode', { workspaceKey: key, clientId, mode }),
  /** The participant's mode, always within what the host allows it now. */
  getClientMode: (key: string, clientId: string) => call<Json>('relay_get_client_mode', { workspaceKey: key, clientId }),
  /** The highest mode the host grants one participant; a lower grant lowers its mode. */
  setClientGrant: (key: string, clientId: string, grant: string) =>
    call<Json>('relay_set_client_grant', { workspaceKey: key, clientId, grant }),
  /** The host's remote-edits switch for the room; every participant's rights follow it. */
  setRemoteEdits: (key: string, allowRemoteEdits: boolean) =>
    call<Json>('relay_set_remote_edits', { workspaceKey: key, allowRemoteEdits }),
  getFolderTree: (key: string, clientId: string) => call<Json>('relay_get_folder_tree', { workspaceKey: key, clientId }),
  handleUpload: (key: string, clientId: string, data: Json) =>
    call<Json>('relay_handle_upload', { workspaceKey: key, clientId, data }),
  officeBridgeStart: (key: string, clientId: string, surface: string) =>
    call<Json>('relay_office_bridge_start', { workspaceKey: key, clientId, surface }),
  officeBridgeStop: (key: string, clientId: string) =>
    call<Json>('relay_office_bridge_stop', { workspaceKey: key, clientId }),
  officeCommandResult: (controlId: string, result: Json) =>
    call<Json>('relay_office_command_result', { controlId, result }),
  /** The relay endpoint this build (or its development setting) connects to. */
  endpoint: () => call<string>('relay_endpoint'),
};
