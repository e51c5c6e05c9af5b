"""The workflow check against small workflows, each with one fault a hosted run would suffer
from: the check must name that fault, and pass the sound workflow.

    check_workflows_test.py
"""
import pathlib
import sys
import tempfile
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).parent))
import check_workflows  # noqa: E402

SOUND = """
on: push
permissions:
  contents: read
concurrency:
  group: ${{ github.workflow }}-${{ github.ref }}
jobs:
  cross:
    runs-on: ubuntu-latest
    container: debian:12
    timeout-minutes: 60
    defaults:
      run:
        shell: bash
    env:
      WINEPREFIX: /cross/wine
    steps:
      - run: |
          scripts/windows-cross.sh --source-versions | tee sources.txt
      - id: restore
        uses: actions/cache/restore@v4
        with: {path: /cross, key: k}
      - if: ${{ !cancelled() }}
        uses: actions/cache/save@v4
        with: {path: /cross, key: k}
      - run: scripts/windows-cross.sh compare
  windows:
    needs: cross
    runs-on: windows-latest
    timeout-minutes: 30
    steps:
      - run: Get-ChildItem | ForEach-Object Name
"""

# Each fault: what is replaced in SOUND, by what, and what the check must say.
FAULTS = [
    ("permissions:\n  contents: read\n", "", "no permissions"),
    ("permissions:\n  contents: read\n", "permissions: write-all\n", "write-all"),
    ("concurrency:\n  group: ${{ github.workflow }}-${{ github.ref }}\n", "", "no concurrency"),
    ("    timeout-minutes: 30\n", "", "job windows has no timeout-minutes"),
    ("    defaults:\n      run:\n        shell: bash\n", "", "step 1: a pipe without pipefail"),
    ("    env:\n      WINEPREFIX: /cross/wine\n", "", "job cross runs wine in a container"),
    ("WINEPREFIX: /cross/wine", "WINEPREFIX: /github/home/.wine", "job cross runs wine in a container"),
    ("uses: actions/cache/restore@v4", "uses: actions/cache@v4", "step 2: actions/cache saves only"),
    ("      - if: ${{ !cancelled() }}\n", "      - if: success()\n", "step 3: the cache is saved only"),
    ("    needs: cross\n", "    needs: crosss\n", "needs crosss, which is no job"),
]


def check(text):
    with tempfile.TemporaryDirectory() as folder:
        path = pathlib.Path(folder) / "flow.yml"
        path.write_text(text, encoding="utf-8")
        return check_workflows.problems(path)


class WorkflowCheck(unittest.TestCase):
    def test_sound_workflow_passes(self):
        self.assertEqual(check(SOUND), [])

    def test_each_fault_is_named(self):
        for old, new, said in FAULTS:
            with self.subTest(said=said, new=new):
                self.assertIn(old, SOUND)
                found = check(SOUND.replace(old, new))
                self.assertTrue(any(said in problem for problem in found), found)

    def test_a_pipe_is_sound_with_pipefail_set_or_no_pipe(self):
        bare = SOUND.replace("    defaults:\n      run:\n        shell: bash\n", "")
        for command in ("set -euo pipefail; a | b", "a || b", "a\n# a | b, in a comment"):
            with self.subTest(command=command):
                lines = command.replace("\n", "\n" + " " * 10)
                self.assertEqual(check(bare.replace(
                    "scripts/windows-cross.sh --source-versions | tee sources.txt", lines)), [])

if __name__ == "__main__":
    unittest.main()
