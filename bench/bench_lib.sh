# Shared pieces of the benchmark scripts (sourced, from the repository's top).

# --help or -h anywhere among the options prints the script's opening comment.
. scripts/lib/help.sh

# The median of the numbers on standard input, one a line.
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# The options every benchmark takes, into these variables (the script sets
# the default of root, and of its own options, before it calls bench_options):
#   --build DIR  build folder, configured and built as far as the benchmark needs  -> build
#   --runs N     timed runs of each program                                         -> runs
#   --root DIR   work folder for what the benchmark makes                           -> root
#   --keep       keep what it made there for the next run                           -> keep=1
# The script's own options that take a value are named before `--`, each set
# into the variable of its name, "-" read as "_": bench_options size -- "$@"
build=build
runs=7
keep=0
bench_options() {
  local own=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do own+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  while [ $# -gt 0 ]; do
    case "$1" in
      --build | --runs | --root)
        [ $# -ge 2 ] || { echo "$1 needs a value" >&2; exit 2; }
        printf -v "${1#--}" '%s' "$2"; shift 2 ;;
      --keep) keep=1; shift ;;
      -h | --help) qd_print_help "$0"; exit 0 ;;
      *)
        local name="${1#--}" known=0 option
        name="${name//-/_}"  # --check-size sets check_size
        for option in "${own[@]}"; do [ "$option" = "$name" ] && known=1; done
        if [ "$known" = 0 ] || [ $# -lt 2 ]; then echo "unknown argument: $1" >&2; exit 2; fi
        printf -v "$name" '%s' "$2"; shift 2 ;;
    esac
  done
  case "$runs" in
    '' | *[!0-9]* | 0) echo "--runs takes a number above 0" >&2; exit 2 ;;
  esac
  build="$(mkdir -p "$build" && cd "$build" && pwd)"
}

# The unzip benchmarks' archive, $root/bench.zip (into `archive`), made by
# bench/unzip_make_archive.py when it is not there yet.
bench_unzip_archive() {
  mkdir -p "$root"
  archive="$root/bench.zip"
  if [ ! -f "$archive" ]; then
    echo "making $archive ..."
    python3 bench/unzip_make_archive.py "$archive"
  fi
}

# Configures the build folder as the project's build does and builds the targets.
bench_build() {
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" --target "$@" -j2 >/dev/null
}
