"""scripts/install_deps.sh picks the CPython 3.12 to make .venv from: the newest
3.12 that pyenv has, else python3.12 on the PATH, else it stops with its
message. Run on a copy of the script in a temporary root, with a stand-in pyenv
and stand-in interpreters whose venv points at this test's interpreter, so
nothing is fetched."""
import os
import shutil
import stat
import subprocess
import sys

import pytest

ROOT = os.path.join(os.path.dirname(__file__), "..", "..")
SYSTEM_PATH = "/usr/bin:/bin"
NOT_FOUND = "CPython 3.12 not found (pyenv or python3.12 on PATH)"


def write_executable(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)


def fake_python(path, tag):
    # Answers the version probe as a 3.12; `-m venv DIR` makes a venv whose
    # python is this test's interpreter (it has the packages the script checks)
    # and records which stand-in made it.
    write_executable(path, f"""#!/bin/sh
if [ "$1" = "-m" ] && [ "$2" = "venv" ]; then
  mkdir -p "$3/bin"
  printf '#!/bin/sh\\nexec "{sys.executable}" "$@"\\n' > "$3/bin/python"
  chmod +x "$3/bin/python"
  echo {tag} > "$3/made_by"
fi
exit 0
""")


@pytest.fixture
def project(tmp_path):
    for name in ("install_deps.sh", "python312.sh"):
        os.makedirs(tmp_path / "scripts", exist_ok=True)
        shutil.copy(os.path.join(ROOT, "scripts", name), tmp_path / "scripts" / name)
    pyenv_root = tmp_path / "pyenv"
    os.makedirs(pyenv_root / "versions")
    bin_dir = tmp_path / "bin"
    write_executable(str(bin_dir / "pyenv"),
                     f'#!/bin/sh\n[ "$1" = root ] && echo "{pyenv_root}"\nexit 0\n')
    return tmp_path


def run_install(project, shell_options, path_dirs=("bin",)):
    path = ":".join(str(project / d) for d in path_dirs)
    env = {"PATH": f"{path}:{SYSTEM_PATH}", "HOME": str(project)}
    return subprocess.run(["bash", *shell_options, str(project / "scripts" / "install_deps.sh")],
                          env=env, capture_output=True, text=True, timeout=300)


SHELL_OPTIONS = [[], ["-O", "failglob"], ["-O", "nullglob"]]


@pytest.mark.parametrize("shell_options", SHELL_OPTIONS)
@pytest.mark.parametrize("pyenv_versions, expected", [
    ([], "path"),                                   # pyenv without a 3.12
    (["3.11.9", "3.12.1", "3.12.10"], "3.12.10"),   # the newest 3.12, by version order
    (["3.12.0rc1", "3.12.0", "3.12.0b2"], "3.12.0"),  # a release before its candidates
    (["3.12.1rc1", "3.12.1", "3.12.0"], "3.12.1"),
    (["3.12.0rc1"], "3.12.0rc1"),                   # only a candidate
    (["3.12.0a7", "3.12.0rc10", "3.12.0rc2", "3.12.0b1"], "3.12.0rc10"),  # the newest candidate
    (["3.12.0", "3.12.1rc1"], "3.12.1rc1"),         # a candidate of a newer 3.12 than the release
])
def test_the_venv_is_made_from_the_newest_pyenv_312_else_the_path(project, shell_options,
                                                                    pyenv_versions, expected):
    for version in pyenv_versions:
        fake_python(str(project / "pyenv" / "versions" / version / "bin" / "python3"), version)
    fake_python(str(project / "bin" / "python3.12"), "path")
    done = run_install(project, shell_options)
    assert done.returncode == 0, done.stdout + done.stderr
    assert (project / ".venv" / "made_by").read_text().strip() == expected


@pytest.mark.parametrize("shell_options", SHELL_OPTIONS)
def test_a_failing_python312_ahead_on_the_path_is_passed_over(project, shell_options):
    # A pyenv shim for a version pyenv does not have fails when run: the next
    # python3.12 on the PATH that runs makes the venv.
    write_executable(str(project / "shims" / "python3.12"),
                     "#!/bin/sh\necho 'pyenv: python3.12: command not found' >&2\nexit 127\n")
    fake_python(str(project / "bin" / "python3.12"), "path")
    done = run_install(project, shell_options, path_dirs=("shims", "bin"))
    assert done.returncode == 0, done.stdout + done.stderr
    assert (project / ".venv" / "made_by").read_text().strip() == "path"


@pytest.mark.skipif(shutil.which("python3.12", path=SYSTEM_PATH) is not None,
                    reason="the system itself has a python3.12")
@pytest.mark.parametrize("shell_options", SHELL_OPTIONS)
def test_without_a_312_the_script_stops_with_its_message(project, shell_options):
    done = run_install(project, shell_options)
    assert done.returncode == 1
    assert NOT_FOUND in done.stderr
    assert not (project / ".venv").exists()
