# Helpers shared by scripts/test.sh and scripts/chroot-314.sh (sourced, not run).

# A section header in the test output, with the seconds since the test command started.
: "${VANTREL_TEST_START:=$(date +%s)}"
export VANTREL_TEST_START
section() {
  echo
  echo "== $* [at $(($(date +%s) - VANTREL_TEST_START))s]"
}

# Compiler warnings are errors in test builds unless VANTREL_WERROR=0: the build must stay
# clean under -Wall -Wextra on every compiler the tests use.
if [ "${VANTREL_WERROR:-1}" = 0 ]; then
  werror_define=() werror_setting=()
else
  werror_define=(-DCMAKE_COMPILE_WARNING_AS_ERROR=ON)
  werror_setting=(-C cmake.define.CMAKE_COMPILE_WARNING_AS_ERROR=ON)
fi

# Runs pytest with the given interpreter, listing each skipped test with its reason. A run
# that collects no test at all (pytest's exit code 5) is a failure with its own message: an
# empty suite must not pass as a green one.
run_pytest() {
  local python=$1 status=0
  shift
  "$python" -m pytest -q -rs "$@" || status=$?
  if [ "$status" -eq 5 ]; then
    echo "error: pytest collected no tests from: $*" >&2
  fi
  return "$status"
}

# Prints an interpreter's major.minor version, e.g. 3.13, with a "t" for a free-threaded
# build (3.13t), so that the two builds of one version get their own environments.
python_version() {
  "$1" -c 'import sys, sysconfig
print("%d.%d%s" % (*sys.version_info[:2], "t" if sysconfig.get_config_var("Py_GIL_DISABLED") else ""))'
}

# Prints the path of an interpreter given by path or by command name. A name that is not a
# working command on PATH (pyenv's shims refuse versions that are not selected) is looked up
# among pyenv's installed versions, the newest first.
resolve_python() {
  local name=$1 candidate
  if [[ $name == */* ]]; then
    candidate=$name
  else
    candidate=$(command -v "$name" || true)
    if [ -z "$candidate" ] || ! "$candidate" -c '' 2>/dev/null; then
      candidate=$(printf '%s\n' "${PYENV_ROOT:-$HOME/.pyenv}"/versions/*/bin/"$name" | sort -V | tail -n 1)
    fi
  fi
  if [ ! -x "$candidate" ] || ! "$candidate" -c '' 2>/dev/null; then
    echo "error: no working Python interpreter '$name'" >&2
    return 1
  fi
  echo "$candidate"
}

# Prints the newest CPython of at least the given major.minor version among pyenv's versions
# and the system's, or fails when there is none. It looks for builds with the GIL, or for
# free-threaded builds when the third argument is "free-threaded".
newest_python() {
  local best="" best_version=$1.$2 candidate version free_threaded=False
  [ "${3:-}" = free-threaded ] && free_threaded=True
  local probe='import sys, sysconfig
if sys.implementation.name == "cpython" and bool(sysconfig.get_config_var("Py_GIL_DISABLED")) is '$free_threaded':
    print("%d.%d" % sys.version_info[:2])'
  for candidate in "${PYENV_ROOT:-$HOME/.pyenv}"/versions/*/bin/python3 \
                   "${PYENV_ROOT:-$HOME/.pyenv}"/versions/*/bin/python3.[0-9]*t \
                   /usr/bin/python3.[0-9]* /usr/local/bin/python3.[0-9]*; do
    [ -x "$candidate" ] || continue
    version=$("$candidate" -c "$probe" 2>/dev/null) || continue
    [[ $version =~ ^[0-9]+\.[0-9]+$ ]] || continue
    # Keep the candidate when its version is at least the minimum and the best so far.
    if [ "$(printf '%s\n' "$version" "$best_version" | sort -V | tail -n 1)" = "$version" ] &&
       { [ -z "$best" ] || [ "$version" != "$best_version" ]; }; then
      best=$candidate best_version=$version
    fi
  done
  [ -n "$best" ] && echo "$best"
}
