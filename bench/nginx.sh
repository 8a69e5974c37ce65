# A private nginx serving both services for the whole-run benchmarks; sourced by common.sh, and
# used inside the test world (tests/test_world.sh), where VELMORA_CERTS holds a server
# certificate for both hosts and the test CA is the trust store.
#
# nginxStart DIR    starts nginx with its configuration, prefix, pid file, logs and documents
#                   in DIR (one worker, HTTP/2 over TLS 1.3 only, on 127.0.0.1:443); returns
#                   once it answers. nginxStop stops it; the caller's traps call it on every exit.
# nginxServe REGISTRY.json
#                   serves that document at /clients/: the file as it stands to a client that
#                   does not accept gzip, else REGISTRY.json.gz (made here once, by gzip -6)
#                   through gzip_static. Every /velmora/CERTNAME/ping gets one update document
#                   whose last update was 90 seconds ago, written anew by each call.
# nginxRequests PATH_PREFIX
#                   how many requests for paths starting with PATH_PREFIX the access log holds.
# nginxHandshakes    how many TLS connections the access log's requests came on, and how many of
#                   those resumed a TLS session ("r" in the log).
# Each access-log line: time, host, request line, status, body bytes sent, protocol, TLS
# version, content encoding sent, Accept-Encoding received, connection serial number, and
# whether the connection resumed a TLS session.

nginxDir=
nginxPid=

nginxStart() {
  nginxDir=$1
  mkdir -p "$nginxDir/www" "$nginxDir/temp"
  local user=
  # The master needs root for port 443; the worker must read documents in a private directory.
  [[ $(id -u) == 0 ]] && user="user root;"
  cat >"$nginxDir/nginx.conf" <<EOF
$user
daemon off;
worker_processes 1;
pid $nginxDir/nginx.pid;
error_log $nginxDir/error.log warn;
events { worker_connections 1024; }
http {
  log_format bench '\$msec \$host "\$request" \$status \$body_bytes_sent \$server_protocol '
                   '\$ssl_protocol "\$sent_http_content_encoding" "\$http_accept_encoding" '
                   '\$connection \$ssl_session_reused';
  access_log $nginxDir/access.log bench;
  client_body_temp_path $nginxDir/temp/body;
  proxy_temp_path $nginxDir/temp/proxy;
  fastcgi_temp_path $nginxDir/temp/fastcgi;
  uwsgi_temp_path $nginxDir/temp/uwsgi;
  scgi_temp_path $nginxDir/temp/scgi;
  types { application/json json; }
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:443 ssl http2;
    server_name $VELMORA_UPDATE_HOST $VELMORA_AGENT_HOST;
    ssl_certificate $VELMORA_CERTS/server.pem;
    ssl_certificate_key $VELMORA_CERTS/server.key;
    ssl_protocols TLSv1.3;
    root $nginxDir/www;
    location = /clients/ {
      gzip_static on;
      try_files /clients.json =404;
    }
    location ~ ^/velmora/[^/]+/ping\$ {
      try_files /ping.json =404;
    }
    location / {
      return 404;
    }
  }
}
EOF
  nginx -p "$nginxDir" -e "$nginxDir/error.log" -c "$nginxDir/nginx.conf" -t -q || return 1
  nginx -p "$nginxDir" -e "$nginxDir/error.log" -c "$nginxDir/nginx.conf" &
  nginxPid=$!
  echo '{}' >"$nginxDir/www/ping.json"
  local attempt
  for attempt in $(seq 100); do
    curl -s -o /dev/null "https://$VELMORA_UPDATE_HOST/velmora/ready/ping" && return 0
    kill -0 "$nginxPid" 2>/dev/null || break
    sleep 0.05
  done
  cat "$nginxDir/error.log" >&2
  echo "nginx did not start" >&2
  return 1
}

nginxStop() {
  if [[ -n "$nginxPid" ]]; then
    kill -QUIT "$nginxPid" 2>/dev/null || true
    wait "$nginxPid" 2>/dev/null || true
    nginxPid=
  fi
}

nginxServe() {
  local registry=$1
  if [[ ! -f "$registry.gz" || "$registry.gz" -ot "$registry" ]]; then
    gzip -6 -n -c "$registry" >"$registry.gz.part" && mv "$registry.gz.part" "$registry.gz"
  fi
  ln -sfn "$(realpath "$registry")" "$nginxDir/www/clients.json"
  ln -sfn "$(realpath "$registry.gz")" "$nginxDir/www/clients.json.gz"
  local stamp
  stamp=$(TZ=Europe/Copenhagen date -d '90 seconds ago' '+%Y-%m-%d %H:%M:%S')
  printf '{"last_update":"%s"}\n' "$stamp" >"$nginxDir/www/ping.json.part"
  mv "$nginxDir/www/ping.json.part" "$nginxDir/www/ping.json"
}

nginxHandshakes() {
  awk '{ seen[$(NF - 1)] = $NF } END { n = 0; r = 0; for (c in seen) { n++; if (seen[c] == "r") r++ }
         print n, r }' "$nginxDir/access.log" 2>/dev/null
}

nginxRequests() {
  local count
  count=$(grep -c " \"GET $1" "$nginxDir/access.log" 2>/dev/null) || true
  echo "${count:-0}"
}
