# Sourced by the install tests that must not touch the machine's own files: the caller runs again
# in a mount namespace of its own, whose /usr and /etc (and, in a test build, the path root's
# usr/) are overlays on a scratch tmpfs.
#
#   overlay_ns TAG ROOT "$@"   (the caller's own arguments, before it shifted any)
#
# Outside the namespace it needs root (else exit 77, skipped), re-runs "$0" --inside "$@" there
# and exits with its status; inside it lays the overlays, sets scratch to the scratch folder and
# returns (exit 1 when it cannot).
overlay_ns() {
  local tag=$1 root=$2
  shift 2
  if [ "${1:-}" != --inside ]; then
    [ "$(id -u)" -eq 0 ] || { echo "needs root (a mount namespace); skipped"; exit 77; }
    scratch=$(mktemp -d "${TMPDIR:-/tmp}/$tag.XXXXXX") || exit 1
    trap 'rm -rf "$scratch"' EXIT
    [ -z "$root" ] || mkdir -p "$root/usr" || exit 1
    ZET_SCRATCH=$scratch unshare -m --propagation private bash "$0" --inside "$@"
    exit $?
  fi
  local n=0 dir
  scratch=$ZET_SCRATCH
  mount -t tmpfs "$tag" "$scratch" || { echo "FAIL no scratch tmpfs"; exit 1; }
  for dir in /usr /etc ${root:+"$root/usr"}; do
    n=$((n + 1))
    mkdir -p "$scratch/upper.$n" "$scratch/work.$n"
    mount -t overlay "$tag-$n" \
      -o "lowerdir=$dir,upperdir=$scratch/upper.$n,workdir=$scratch/work.$n" "$dir" ||
      { echo "FAIL cannot cover $dir"; exit 1; }
  done
}
