// The Kiro CLI stand-in's one-shot answers: "update", the version line, and the
// "chat" sub-command (--list-sessions, --delete-session, --list-models,
// --no-interactive with a prompt or "/usage"). What it prints is driven by
// state.json (see kiro-cli.mjs); the keys read here:
//   version, version_line          what "--version" prints ("kiro-cli X" by default)
//   update: {to, fails, output}    "update" moves version to `to`, or fails
//   sessions: [{id, cwd, updated, title, messages, version}]
//   list_fails                     --list-sessions exits 1 without a listing
//   list_fails_after_chat          the same, but only once a chat run happened
//   models, default_model, models_output (raw text instead of the JSON)
//   answer                         the --no-interactive answer (default: task suggestions)
//   no_session                     a --no-interactive run stores no session
//   extra_session                  a --no-interactive run stores a second session too
//   usage_output                   what "/usage" prints
const ESC = '\x1b';

export function versionLine(state) {
  return state.version_line ?? `kiro-cli ${state.version ?? '1.20.1'}`;
}

export function updateCli(state, saveState) {
  const u = state.update ?? {};
  if (u.fails) {
    console.error(`error: ${u.fails}`);
    return 1;
  }
  const from = state.version ?? '1.20.1';
  const to = u.to ?? from;
  state.version = to;
  saveState(state);
  process.stdout.write(u.output ?? (to === from ? `kiro-cli ${to} is already up to date\n`
    : `Updating kiro-cli ${from} -> ${to}\nUpdated kiro-cli to ${to}\n`));
  return 0;
}

const here = (s) => !s.cwd || s.cwd === process.cwd();

function suggestionAnswer(id) {
  const tasks = [
    { title: 'Tóm tắt ghi chú', prompt: 'Tóm tắt các ghi chú trong thư mục này thành một trang.' },
    { title: '', prompt: 'Sắp xếp các tệp ảnh theo ngày chụp vào từng thư mục tháng' },
  ];
  return `${ESC}[1mThinking${ESC}[0m [fs_read] reading the folder...\n`
    + `${ESC}[32m${JSON.stringify(tasks, null, 2)}${ESC}[0m\n`
    + `${ESC}[2mChat SessionId: ${id}${ESC}[0m\n`;
}

const defaultUsage = `${ESC}[1mEstimated Usage${ESC}[0m | resets on 2026-01-01 | KIRO PRO\n`
  + `${ESC}[36mCredits${ESC}[0m (12.5 of 50 covered in plan)\n`;

export function chat(state, rest, key, saveState) {
  if (!key && !state.login) {
    console.error('error: You are not logged in, please log in with kiro-cli login');
    return 1;
  }
  const sessions = state.sessions ?? [];
  if (rest.includes('--list-sessions')) {
    if (state.list_fails || (state.list_fails_after_chat && state.chatted)) {
      console.error('error: could not read the session store');
      return 1;
    }
    const mine = sessions.filter(here);
    if (mine.length === 0) console.log('No saved chat sessions for this directory.');
    for (const s of mine)
      console.log(`${ESC}[1mChat SessionId:${ESC}[0m ${ESC}[33m${s.id}${ESC}[0m\n`
        + `  ${s.updated ?? 'just now'} | ${s.title ?? ''} | ${s.messages ?? 0} msgs | ${s.version ?? '1.20.1'}`);
    return 0;
  }
  const del = rest.indexOf('--delete-session');
  if (del >= 0) {
    const id = rest[del + 1];
    const before = sessions.length;
    state.sessions = sessions.filter((s) => s.id !== id);
    saveState(state);
    if (state.sessions.length === before) {
      console.error(`error: session ${id} not found`);
      return 1;
    }
    console.log(`Deleted chat session ${id}`);
    return 0;
  }
  if (rest.includes('--list-models')) {
    if (state.models_output !== undefined) {
      process.stdout.write(state.models_output);
      return 0;
    }
    const models = state.models ?? [
      { model_id: 'claude-sonnet-4.5', model_name: 'Claude Sonnet 4.5', description: 'default' },
      { model_id: 'claude-haiku-4.5', model_name: 'Claude Haiku 4.5', description: 'fast' },
    ];
    const def = state.default_model ?? models[0]?.model_id ?? null;
    if (rest.includes('json')) console.log(JSON.stringify({ models, default_model: def }));
    else for (const m of models) console.log(`${m.model_id === def ? '* ' : '  '}${m.model_id}`);
    return 0;
  }
  if (rest.includes('--no-interactive')) {
    // After "--" everything is the prompt, even when it begins with "-".
    const dd = rest.indexOf('--');
    const prompt = dd >= 0 ? rest.slice(dd + 1).join(' ') : rest.filter((a) => !a.startsWith('-')).pop() ?? '';
    if (prompt === '/usage') {
      process.stdout.write(state.usage_output ?? defaultUsage);
      return 0;
    }
    const id = `s-${Date.now().toString(36)}${Math.floor(Math.random() * 1e6).toString(36)}`;
    const added = state.no_session ? [] : [{ id, cwd: process.cwd(), title: prompt.slice(0, 40), messages: 2 }];
    if (state.extra_session) added.push({ id: `${id}-x`, cwd: process.cwd(), title: 'other', messages: 1 });
    state.sessions = [...sessions, ...added];
    state.chatted = true;
    state.last_prompt = prompt;
    saveState(state);
    process.stdout.write(state.answer !== undefined ? state.answer.replaceAll('{id}', id) : suggestionAnswer(id));
    return 0;
  }
  console.error('error: interactive chat needs a terminal');
  return 1;
}
