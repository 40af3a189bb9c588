#!/usr/bin/env python3
# Stand-in of the Kiro CLI for a host without node (a sandbox's container):
# one file needing only python3, which the sandbox image has. It plays a
# scenario's plain turns, like the node stand-in: "chunk" steps are sent as
# the agent's message, other steps are skipped. Its records have the same
# places and shapes (acp-runs.jsonl, acp-received.jsonl, runs.jsonl).
#   kiro-cli --version | whoami | acp
import json
import os
import socket
import sys

STATE = os.path.join(os.environ.get("HOME", "."), ".local", "share", "kiro-cli")
SCENARIO = os.environ.get("KIRO_STANDIN_ACP_SCENARIO") or os.path.join(STATE, "acp-scenario.json")
RECORD = os.environ.get("KIRO_STANDIN_ACP_RECORD") or os.path.join(os.path.dirname(SCENARIO), "acp-received.jsonl")
VERSION = "@VERSION@"


def append(path, value):
    try:
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "a", encoding="utf-8") as f:
            f.write(json.dumps(value, ensure_ascii=False) + "\n")
    except OSError:
        pass  # records are best effort


def load(path):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def send(msg):
    sys.stdout.write(json.dumps(msg, ensure_ascii=False) + "\n")
    sys.stdout.flush()


def prompt_text(params):
    return "".join(b.get("text", "") for b in params.get("prompt", []) if isinstance(b, dict))


def pick_turn(scenario, params, index):
    text = prompt_text(params)
    for word, steps in (scenario.get("byPrompt") or {}).items():
        if word in text:
            return steps
    turns = scenario.get("turns") or [[{"chunk": "ok"}]]
    return turns[min(index, len(turns) - 1)] or []


def acp():
    scenario = load(SCENARIO)
    append(os.path.join(os.path.dirname(SCENARIO), "acp-runs.jsonl"),
           {"host": socket.gethostname(), "cwd": os.getcwd(), "pid": os.getpid()})
    turn = 0
    for line in sys.stdin:
        try:
            msg = json.loads(line)
        except ValueError:
            continue
        method, params, mid = msg.get("method"), msg.get("params") or {}, msg.get("id")
        if method is None:
            continue  # an answer to a request of ours; this stand-in sends none
        append(RECORD, {"method": method, "params": params})
        result = {}
        if method == "initialize":
            result = {"protocolVersion": 1,
                      "agentCapabilities": {"loadSession": True, "promptCapabilities": {"image": scenario.get("image", True)}},
                      "authMethods": []}
        elif method == "session/new":
            result = {"sessionId": scenario.get("sessionId", "sess-1")}
        elif method == "session/load":
            send({"jsonrpc": "2.0", "id": mid, "error": {"code": -32002, "message": "Session not found: %s" % params.get("sessionId")}})
            continue
        elif method == "session/prompt":
            for step in pick_turn(scenario, params, turn):
                if isinstance(step, dict) and "chunk" in step:
                    send({"jsonrpc": "2.0", "method": "session/update", "params": {
                        "sessionId": params.get("sessionId"),
                        "update": {"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": step["chunk"]}}}})
            turn += 1
            result = {"stopReason": "end_turn"}
        if mid is not None:
            send({"jsonrpc": "2.0", "id": mid, "result": result})
    return 0


def main(args):
    state = load(os.path.join(STATE, "state.json"))
    append(os.path.join(STATE, "runs.jsonl"), {"argv": args, "cwd": os.getcwd(), "key_seen": bool(os.environ.get("KIRO_API_KEY"))})
    cmd = args[0] if args else None
    if cmd == "acp":
        return acp()
    if cmd in ("--version", "-V"):
        print(state.get("version_line") or "kiro-cli %s" % state.get("version", VERSION))
        return 0
    if cmd == "whoami":
        if state.get("login"):
            print("Logged in with %s" % state["login"])
            return 0
        if os.environ.get("KIRO_API_KEY"):
            print("Logged in with API key")
            return 0
        print("error: Not logged in", file=sys.stderr)
        return 1
    print("error: unrecognized subcommand '%s'" % cmd, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
