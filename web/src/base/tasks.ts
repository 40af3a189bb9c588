// A task of its own for work cut into steps, so that drawing, input and the
// bridge get the thread in between. A timer is no such road: once timers nest
// (a step set from a step) each waits at least 4 ms, which makes a backlog of
// short steps mostly waiting. Nor is a message the window posts to itself:
// the web view runs several of those back to back before it takes in what
// came from outside (input, the bridge's replies), so steps posted that way
// held the page as one. A message on a channel of the page's own is run in
// turn with those, and no other frame can post on it.

interface Step {
  run: () => void;
  live: boolean;
}

const queue: Step[] = [];
let channel: MessageChannel | null = null;

function onMessage(): void {
  const step = queue.shift();
  if (step?.live) step.run();
}

/** Runs `run` in a task of its own, soon; the answer cancels it. */
export function nextTask(run: () => void): () => void {
  if (!channel) {
    channel = new MessageChannel();
    channel.port1.onmessage = onMessage;
  }
  const step: Step = { run, live: true };
  queue.push(step);
  channel.port2.postMessage(0);
  return () => {
    step.live = false;
  };
}
