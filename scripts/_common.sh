# Shared by the scripts: find Python 3.13 and prepare a virtual environment
# with the package installed. Sourced, not run.

repo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

find_python313() {
    local candidate
    for candidate in "${HALVO_PYTHON:-}" python3.13 "$(pyenv which python3.13 2>/dev/null)" \
        "$(pyenv root 2>/dev/null)"/versions/3.13*/bin/python3.13; do
        [ -n "$candidate" ] || continue
        if command -v "$candidate" >/dev/null 2>&1 &&
            "$candidate" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))' 2>/dev/null; then
            command -v "$candidate"
            return 0
        fi
    done
    echo "error: Python 3.13 not found (set HALVO_PYTHON to its interpreter)" >&2
    return 1
}

# make_venv DIR [pip install arguments...]: creates DIR if needed, then
# installs the package from this checkout with the given extra arguments.
make_venv() {
    local venv=$1
    shift
    if [ ! -x "$venv/bin/python" ]; then
        "$(find_python313)" -m venv "$venv"
        "$venv/bin/python" -m pip install --quiet --upgrade pip
    fi
    "$venv/bin/python" -m pip install --quiet "$@" "$repo_root[test]"
}
