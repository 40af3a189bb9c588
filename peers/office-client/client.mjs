// The Office test client: it plays the desktop side's consumer of Office
// bridge commands in place of an add-in. It runs inside the program's page,
// where the bridge listener's "relay://office_command" events arrive, and
// answers each through the "relay_office_command_result" command as its plan
// says for the command's op:
//   {value: any}                     -> the add-in's result {ok: true, value}
//   {error: {code, message}}         -> an Office error {ok: false, error}
//   {lateMs: n, value | error}       -> the same answer, n ms later
//   {silent: true}                   -> no answer at all
// An op without a plan gets {ok: true, value: null}. Everything received is
// kept in `received` (event payloads, in arrival order).
//
// A window test injects it with `officeClientScript(plan)`, which gives a
// script body that installs it as window.__officeTestClient; the function
// below is written so it runs unchanged in the page.
import { readFileSync } from 'node:fs';

export function installOfficeTestClient(ipc, plan) {
  const received = [];
  const answered = [];
  const answer = async (event, how) => {
    const result = how.error
      ? { commandId: event.command?.commandId, ok: false, error: how.error }
      : { commandId: event.command?.commandId, ok: true, value: how.value ?? null };
    try {
      await ipc.invoke('relay_office_command_result', { controlId: event.controlId, result });
      answered.push({ controlId: event.controlId, ok: true });
    } catch (e) {
      answered.push({ controlId: event.controlId, ok: false, error: String(e?.message ?? e) });
    }
  };
  const off = ipc.listen('relay://office_command', (event) => {
    received.push(event);
    const how = plan[event.command?.op] ?? {};
    if (how.silent) return;
    if (how.lateMs) setTimeout(() => answer(event, how), how.lateMs);
    else answer(event, how);
  });
  return { received, answered, stop: off };
}

/** A WebDriver script body that installs the client in the page with `plan`. */
export function officeClientScript(plan) {
  const source = readFileSync(new URL(import.meta.url), 'utf8');
  const fn = source.slice(source.indexOf('export function installOfficeTestClient'), source.indexOf('/** A WebDriver script'))
    .replace(/^export /, '');
  return `${fn}\nwindow.__officeTestClient = installOfficeTestClient(kdIpc, ${JSON.stringify(plan)});`;
}
