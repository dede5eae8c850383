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

# A digest of what the installed package is built from: the sources, the
# build files and the pip arguments ($@).
build_stamp() {
    {
        printf '%s\n' "$@"
        cd "$repo_root" &&
            find src pyproject.toml CMakeLists.txt -type f \
                ! -path '*/__pycache__/*' ! -name '*.so' -print0 |
            LC_ALL=C sort -z | xargs -0 sha256sum
    } | sha256sum | cut -d' ' -f1
}

# make_venv DIR [pip install arguments...]: creates DIR if needed, then
# installs the package from this checkout, with what its tests use (the test
# and arrow extras) and the given extra arguments,
# unless it is installed there already from the same sources (the stamp file
# DIR/.halvo-build-stamp says from which). HALVO_REINSTALL=1 installs anyway.
make_venv() {
    local venv=$1
    shift
    if [ ! -x "$venv/bin/python" ]; then
        "$(find_python313)" -m venv "$venv"
        "$venv/bin/python" -m pip install --quiet --upgrade pip
    fi
    local stamp_file="$venv/.halvo-build-stamp" stamp
    stamp=$(build_stamp "$@")
    if [ "${HALVO_REINSTALL:-0}" != 1 ] && [ -f "$stamp_file" ] && [ "$(cat "$stamp_file")" = "$stamp" ] &&
        "$venv/bin/python" -P -c 'import halvo_raderare.c_ext' 2>/dev/null; then
        return 0
    fi
    rm -f "$stamp_file"
    "$venv/bin/python" -m pip install --quiet "$@" "$repo_root[test,arrow]"
    echo "$stamp" >"$stamp_file"
}
