#!/bin/sh
# Runs the service named by $SUPERVISED_SERVICE with this script's arguments and starts it again (up to three
# times) when it ends with 0 on its own, as after an upgrade request, the way the system's service manager
# does. A signal to this script ends the service and the script with the service's exit code.
child=
stop() {
  kill -TERM "$child" 2>/dev/null
  wait "$child"
  exit $?
}
trap stop INT TERM
for run in 1 2 3 4; do
  "$SUPERVISED_SERVICE" "$@" &
  child=$!
  wait "$child"
  code=$?
  [ "$code" -eq 0 ] || exit "$code"
done
exit 0
