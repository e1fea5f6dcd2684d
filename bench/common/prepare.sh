# Sourced by the benchmarks' run.sh scripts: takes "[--build] [BUILD_DIR]"
# from the front of the arguments, builds the server and the benchmark when
# asked (Release, benchmarks on, tests off, -j2), and checks that both are
# there.
#
#   repo=<the project's folder>
#   source "$repo/bench/common/prepare.sh"
#   bench_prepare NAME HELP_END "$@"
#
# NAME is the benchmark's folder under bench/ (its binary is
# lumra_NAME_bench); -h or --help prints lines 2 to HELP_END of the calling
# script. Sets build_dir (default <repo>/build-bench), server, bench and
# bench_args (the arguments after BUILD_DIR).
bench_prepare() {
  local name=$1 help_end=$2
  shift 2
  local build=0
  if [[ ${1:-} == --build ]]; then
    build=1
    shift
  fi
  case ${1:-} in
    -h | --help)
      sed -n "2,${help_end}p" "$0"
      exit 0
      ;;
  esac
  build_dir=$repo/build-bench
  if [[ -n ${1:-} && ${1:-} != --* ]]; then
    build_dir=$1
    shift
  fi
  if [[ $build == 1 ]]; then
    cmake -S "$repo" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMRA_BENCH=ON \
      -DLUMRA_TESTS=OFF >/dev/null
    nice cmake --build "$build_dir" -j2 --target lumra-server "lumra_${name}_bench"
  fi
  bench=$build_dir/bench/$name/lumra_${name}_bench
  server=$build_dir/lumra-server
  if [[ ! -x $bench || ! -x $server ]]; then
    echo "no benchmark or server in $build_dir: run with --build first" >&2
    exit 2
  fi
  local build_type
  build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build_dir/CMakeCache.txt" 2>/dev/null || true)
  if [[ $build_type != Release ]]; then
    echo "warning: $build_dir is a '${build_type:-unknown}' build, not Release" >&2
  fi
  bench_args=("$@")
}
