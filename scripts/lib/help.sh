# Sourced first thing by the scripts and benchmarks: with -h or --help as the
# first argument, the script prints its opening comment (how to use it) to
# standard output and ends with status 0, before it does any work.

# The comment block at the top of a script, from its second line to the
# first line that is not a comment, without the leading "# ".
qd_print_help() { sed -n '2,${/^#/!q;s/^# \{0,1\}//;p}' "$1"; }

case "${1:-}" in
  -h | --help) qd_print_help "$0"; exit 0 ;;
esac
