"""Builds a throw-away session store that shows each way session-slots finds a session.

    python3 -m kxserved.store ROOT NODE_URL     builds the store under ROOT and prints the program settings

Layout under ROOT (every path is absolute, so the programs may run from any directory):

    home-sessions/demo-direct/                   KAELIX_SESSIONS_DIR: found by direct lookup
    codebases/webshop/.kaelix/sessions/demo-checkout/
                                                 a checkout under KAELIX_CODEBASES_DIR
    codebases/.worktrees/.sessions/fix-login     pointer file: its second line names the worktree
    worktrees/webshop-fix-login/.kaelix/sessions/3f9c2a7e/
                                                 picked there because meta.json names tmux session fix-login
    worktrees/api-refactor/.kaelix/sessions/7d1e55b0/
                                                 found through the kaelix-tmux registry (tools/kaelix-tmux)
    bot-cache/                                   KX_BOT_CACHE_DIR: the locator remembers registry hits here
    nodes/nodes.json                             BOT_NODE_FILES: the demo node and an unreachable one
"""

import json
import os
import sys
from dataclasses import dataclass, field
from pathlib import Path

# Port 1 on the loopback refuses every connection: it shows what an unreachable node looks like.
UNREACHABLE_NODE_URL = "http://127.0.0.1:1"
HUB_PREFIX = "/hub"

SESSION_SLOTS = [
    ("planner", "Break the task into steps"),
    ("coder", "Edit the files of the current step"),
    ("reviewer", "Read the diff and run the tests"),
]


@dataclass
class DemoSession:
    id: str              # what the page asks session-slots for
    how_found: str       # the locator stage that finds it
    directory: Path      # the session directory that holds slots.json

    @property
    def slots_path(self) -> Path:
        return self.directory / "slots.json"


@dataclass
class DemoStore:
    root: Path
    sessions: list = field(default_factory=list)
    nodes: list = field(default_factory=list)
    env: dict = field(default_factory=dict)

    def suggestions(self) -> dict:
        """What the demo page offers in its pickers."""
        return {
            "sessions": [{"id": s.id, "label": s.how_found} for s in self.sessions],
            "nodes": self.nodes,
        }


def write_json(path: Path, value) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(value, indent=2) + "\n", encoding="utf-8")


def slots_document(session_id: str, seq: int, states: list) -> dict:
    """The content the demo writes into slots.json; the programs relay it without reading it."""
    return {
        "session": session_id,
        "seq": seq,
        "slots": [
            {"slot": name, "task": task, "state": state, "progress": progress}
            for (name, task), (state, progress) in zip(SESSION_SLOTS, states)
        ],
    }


def add_session(store: DemoStore, session_id: str, how_found: str, directory: Path,
                cwd: Path = None, tmux_session: str = None) -> None:
    meta = {"title": f"Demo session {session_id}", "model": "demo-model"}
    if cwd is not None:
        meta["cwd"] = str(cwd)
    if tmux_session is not None:
        meta["tmux_session"] = tmux_session
    write_json(directory / "meta.json", meta)
    write_json(directory / "conversation.json", {"messages": []})
    write_json(directory / "slots.json", slots_document(session_id, 0, [("idle", 0)] * len(SESSION_SLOTS)))
    store.sessions.append(DemoSession(session_id, how_found, directory))


def write_pointer_file(codebases: Path, session_id: str, worktree: Path) -> None:
    pointer = codebases / ".worktrees" / ".sessions" / session_id
    pointer.parent.mkdir(parents=True, exist_ok=True)
    pointer.write_text(f"webshop {session_id}\n{worktree}\n", encoding="utf-8")


def write_tmux_registry(tools: Path, registry: dict) -> Path:
    """A stand-in for the kaelix-tmux tool: it prints a fixed registry for --list --output-json."""
    write_json(tools / "registry.json", registry)
    tool = tools / "kaelix-tmux"
    tool.write_text(
        "#!/bin/sh\n"
        "# Demo registry: the tmux sessions of this store and the worktrees they run in.\n"
        '[ "$1" = --list ] && [ "$2" = --output-json ] || exit 2\n'
        'exec cat "$(dirname "$0")/registry.json"\n',
        encoding="utf-8")
    tool.chmod(0o755)
    return tool


def make_store(root: Path, node_url: str) -> DemoStore:
    """Builds the store under `root`; `node_url` is the demo node, whose `/hub` path plays the mesh hub."""
    root = Path(root).resolve()
    store = DemoStore(root)
    home_sessions = root / "home-sessions"
    codebases = root / "codebases"
    checkout = codebases / "webshop"
    fix_login = root / "worktrees" / "webshop-fix-login"
    api_refactor = root / "worktrees" / "api-refactor"

    add_session(store, "demo-direct", "direct lookup in KAELIX_SESSIONS_DIR",
                home_sessions / "demo-direct")
    add_session(store, "demo-checkout", "code-base checkout",
                checkout / ".kaelix" / "sessions" / "demo-checkout", cwd=checkout)
    add_session(store, "fix-login", "worktree named by a pointer file",
                fix_login / ".kaelix" / "sessions" / "3f9c2a7e", cwd=fix_login, tmux_session="fix-login")
    write_pointer_file(codebases, "fix-login", fix_login)
    add_session(store, "api-refactor", "worktree named by the tmux registry",
                api_refactor / ".kaelix" / "sessions" / "7d1e55b0", cwd=api_refactor, tmux_session="api-refactor")
    tmux_tool = write_tmux_registry(root / "tools", {"sessions": [
        {"name": "api-refactor", "worktree": str(api_refactor), "attached": False}]})

    store.nodes = [
        {"id": "gpu-demo-1", "label": "demo node, from the node files"},
        {"id": "gpu-mesh-2", "label": "demo node, through the mesh hub"},
        {"id": "gpu-offline", "label": "unreachable node"},
        {"id": "gpu-unknown", "label": "a node nobody knows"},
    ]
    write_json(root / "nodes" / "nodes.json", [
        {"id": "gpu-demo-1", "name": "Demo GPU node", "url": node_url},
        {"id": "gpu-offline", "name": "Offline GPU node", "url": UNREACHABLE_NODE_URL},
    ])

    store.env = {
        "KAELIX_SESSIONS_DIR": str(home_sessions),
        "KAELIX_CODEBASES_DIR": str(codebases),
        "KAELIX_TMUX_BIN": str(tmux_tool),
        "KX_BOT_CACHE_DIR": str(root / "bot-cache"),
        "BOT_NODE_FILES": str(root / "nodes"),
        "BOT_MESH_HUB": node_url + HUB_PREFIX,
    }
    return store


def main() -> int:
    if len(sys.argv) != 3:
        print("usage: python3 -m kxserved.store ROOT NODE_URL", file=sys.stderr)
        return 2
    store = make_store(Path(sys.argv[1]), sys.argv[2])
    for name, value in store.env.items():
        print(f"{name}={value}")
    for session in store.sessions:
        print(f"# {session.id}: {session.how_found} ({session.slots_path})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
