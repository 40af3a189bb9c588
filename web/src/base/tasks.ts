// A task of its own for work cut into steps, so that drawing, input and the
// bridge get the thread in between. A timer is no such road: once timers nest
// (a step set from a step) each waits at least 4 ms, which makes a backlog of
// short steps mostly waiting. A message this window posts to itself is run
// as the next task, whatever came before it; its text carries a token made
// for this page, so no other frame's message is taken for one of ours.

const MARK = `kd-next-task:${Math.random().toString(36).slice(2)}`;

interface Step {
  run: () => void;
  live: boolean;
}

const queue: Step[] = [];
let listening = false;

function onMessage(e: MessageEvent): void {
  if (e.data !== MARK) return;
  e.stopImmediatePropagation();
  const step = queue.shift();
  if (step?.live) step.run();
}

/** Runs `run` in a task of its own, soon; the answer cancels it. */
export function nextTask(run: () => void): () => void {
  if (!listening) {
    window.addEventListener('message', onMessage);
    listening = true;
  }
  const step: Step = { run, live: true };
  queue.push(step);
  window.postMessage(MARK, '*');
  return () => {
    step.live = false;
  };
}
