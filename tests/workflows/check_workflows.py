"""Reads every CI workflow with a YAML parser, so that a slip in one fails a test here rather
than on the hosted runner: each must parse, say when it runs, and have jobs whose steps each
either run a command or use an action, needing only jobs that exist.

    check_workflows.py WORKFLOW_DIR
"""
import pathlib
import sys

import yaml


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
    jobs = flow.get("jobs")
    if not isinstance(jobs, dict) or not jobs:
        return found + ["has no jobs"]
    for name, job in jobs.items():
        if not isinstance(job, dict):
            found.append(f"job {name} is not a mapping")
            continue
        if "runs-on" not in job:
            found.append(f"job {name} has no runs-on")
        needs = job.get("needs", [])
        for needed in [needs] if isinstance(needs, str) else needs:
            if needed not in jobs:
                found.append(f"job {name} needs {needed}, which is no job")
        steps = job.get("steps")
        if not isinstance(steps, list) or not steps:
            found.append(f"job {name} has no steps")
            continue
        for number, step in enumerate(steps, 1):
            if not isinstance(step, dict) or ("run" in step) == ("uses" in step):
                found.append(f"job {name}, step {number}: needs either run or uses")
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
