# Sourced by run.sh: what answers on a loopback port.
#   service_on_port PORT  prints "ours" (the Pelmar local service), "free" (nothing listens)
#                         or "other" (any other program, HTTP or not).
service_on_port() {
  local answer=0 identity
  identity=$(curl -s --max-time 3 "http://127.0.0.1:$1/local-service" 2> /dev/null) || answer=$?
  if [[ $answer -eq 0 && $identity == *'"service":"pelmar-local-service"'* ]]; then
    echo ours
  elif [[ $answer -eq 7 ]]; then
    echo free # curl: could not connect
  else
    echo other
  fi
}
