"""Reads every CI workflow with a YAML parser, so that a slip in one fails a test here rather
than on the hosted runner: each must parse, say when it runs, and have jobs whose steps each
either run a command or use an action, needing only jobs that exist. And what a hosted run
needs of it: a token that may only read unless a job asks for more, one run a branch at a time
(concurrency), a time limit on every job, a pipe's failure failing its step (bash's pipefail),
caches saved also when a later step fails (actions/cache@ saves only after a job's success), and
wine kept out of HOME (a container's HOME may belong to another user).

    check_workflows.py WORKFLOW_DIR
"""
import pathlib
import re
import sys

import yaml

# A pipe in a shell command: "|" that is not part of "||" (nor "|&").
PIPE = re.compile(r"(?<!\|)\|(?![|&])")


def shell_of(flow, job, step):
    """The shell a run step runs in, as GitHub picks it."""
    for where in (step, (job.get("defaults") or {}).get("run") or {},
                  (flow.get("defaults") or {}).get("run") or {}):
        if where.get("shell"):
            return str(where["shell"])
    runs_on = str(job.get("runs-on", ""))
    return "pwsh" if "windows" in runs_on.lower() else "bash -e {0}"


def pipe_can_fail_silently(shell, command):
    if not shell.split()[0] in ("bash", "sh"):
        return False  # PowerShell's pipes pass objects; a failing command throws
    if shell == "bash" or "pipefail" in shell or re.search(r"set -[a-z]*o pipefail|set -o pipefail", command):
        return False
    return any(PIPE.search(line) for line in command.splitlines()
               if not line.lstrip().startswith("#"))


def step_problems(flow, name, job, number, step):
    found = []
    where = f"job {name}, step {number}"
    if not isinstance(step, dict) or ("run" in step) == ("uses" in step):
        return [f"{where}: needs either run or uses"]
    if "run" in step and pipe_can_fail_silently(shell_of(flow, job, step), str(step["run"])):
        found.append(f"{where}: a pipe without pipefail (shell: bash gives it)")
    uses = str(step.get("uses", ""))
    if uses.startswith("actions/cache@"):
        found.append(f"{where}: actions/cache saves only when the whole job passes; "
                     "restore and save apart (actions/cache/restore, actions/cache/save)")
    if uses.startswith("actions/cache/save@") and "!cancelled()" not in str(step.get("if", "")):
        found.append(f"{where}: the cache is saved only when every step before passed "
                     "(if: !cancelled() saves it also after a failure)")
    return found


def problems(path):
    try:
        flow = yaml.safe_load(path.read_text(encoding="utf-8"))
    except yaml.YAMLError as error:
        return [f"does not parse: {error}"]
    if not isinstance(flow, dict):
        return ["is not a mapping"]
    found = []
    # YAML 1.1 reads a bare "on" as true.
    if "on" not in flow and True not in flow:
        found.append("says nothing of when it runs (on:)")
    permissions = flow.get("permissions")
    if permissions is None:
        found.append("no permissions: (the token may then write)")
    elif permissions == "write-all" or (
            isinstance(permissions, dict) and any(v == "write" for v in permissions.values())):
        found.append(f"permissions: {permissions} for every job; give a job more only where it needs it")
    concurrency = flow.get("concurrency")
    if not concurrency or (isinstance(concurrency, dict) and not concurrency.get("group")):
        found.append("no concurrency: group")
    jobs = flow.get("jobs")
    if not isinstance(jobs, dict) or not jobs:
        return found + ["has no jobs"]
    for name, job in jobs.items():
        if not isinstance(job, dict):
            found.append(f"job {name} is not a mapping")
            continue
        if "runs-on" not in job:
            found.append(f"job {name} has no runs-on")
        if "timeout-minutes" not in job:
            found.append(f"job {name} has no timeout-minutes (the default is 6 hours)")
        commands = " ".join(str(step.get("run", "")) for step in job.get("steps") or []
                            if isinstance(step, dict))
        if "container" in job and re.search(r"\bwine|windows-(cross|gui-check)\.sh", commands):
            prefix = str((job.get("env") or {}).get("WINEPREFIX", ""))
            if not prefix.startswith("/") or prefix.startswith(("/github/home", "/root")):
                found.append(f"job {name} runs wine in a container without a WINEPREFIX of its "
                             "own in its env (HOME there belongs to another user)")
        needs = job.get("needs", [])
        for needed in [needs] if isinstance(needs, str) else needs:
            if needed not in jobs:
                found.append(f"job {name} needs {needed}, which is no job")
        steps = job.get("steps")
        if not isinstance(steps, list) or not steps:
            found.append(f"job {name} has no steps")
            continue
        for number, step in enumerate(steps, 1):
            found += step_problems(flow, name, job, number, step)
    return found


def main():
    folder = pathlib.Path(sys.argv[1])
    flows = sorted(folder.glob("*.yml")) + sorted(folder.glob("*.yaml"))
    if not flows:
        print(f"no workflows in {folder}")
        return 1
    failed = False
    for path in flows:
        found = problems(path)
        for problem in found:
            print(f"{path.name}: {problem}")
        if not found:
            print(f"{path.name}: ok")
        failed = failed or bool(found)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
