# Shared by scripts/demo and scripts/demo-nats, which source it from the
# repository's top folder.

# demo_prepare <build dir> <run dir> <"-s" or ""> <count>: the run directory
# with the bridge's configuration and a svc.conf naming the built modules by
# absolute path.
demo_prepare() {
  local build="$1" run="$2" stop="$3" count="$4"
  case "$count" in ''|*[!0-9]*) echo "demo: the count must be a whole number, got '$count'" >&2; exit 1 ;; esac
  mkdir -p "$run"
  cp examples/demo/varoSvc.xml "$run/"
  sed -e "s|@LIBDIR@|$build/lib|g" -e "s|@STOP@|$stop|" -e "s|@COUNT@|$count|" examples/demo/svc.conf >"$run/svc.conf"
  rm -f "$run/varo-trace.log"
  export SITE_NAME="${SITE_NAME:-demo}"
  export VARO_TRACE_FILE="${VARO_TRACE_FILE:-$run/varo-trace.log}"
}

# demo_check <output file> <host exit status>
demo_check() {
  local output="$1" status="$2"
  if [ "$status" -ne 0 ]; then
    echo "demo failed: varo-host exited with $status (docs/operations.md lists the exit codes)" >&2
    exit 1
  fi
  if ! grep -q "^varoDemoClient: demo complete" "$output"; then
    echo "demo failed: the client did not complete; its last lines are above" >&2
    exit 1
  fi
}

# demo_add_admin_gateway <build dir> <run dir>: the admin gateway on its
# default address, which the bridge then registers too.
demo_add_admin_gateway() {
  local build="$1" run="$2"
  echo "dynamic varoAdminGateway Service_Object * $build/lib/varoAdminGateway.so:_make_varoAdminGateway() \"-a varo.admin\"" >>"$run/svc.conf"
  sed -i 's|      <Subject Name="demo.fail" RegOpt="LOCAL"/>|&\n      <Subject Name="varo.admin" RegOpt="SHARED"/>|' "$run/varoSvc.xml"
}
