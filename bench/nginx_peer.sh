#!/usr/bin/env bash
# Sourced by the benchmarks that run Debian's nginx as the peer web server.
#
#   write_nginx_config DIR PORT ROOT WORKERS CONNECTIONS
#
# Writes DIR/nginx.conf: Debian's shipped settings for serving files (sendfile, tcp_nopush, its keep-alive
# defaults), WORKERS workers of CONNECTIONS connections each, no access log, every path of its own below DIR,
# serving the folder ROOT on 127.0.0.1:PORT in the foreground.
write_nginx_config() {
  local dir="$1" port="$2" root="$3" workers="$4" connections="$5" user_line=""
  mkdir -p "$dir"
  # Started by root, nginx would hand its workers to another user; they stay with the user who runs both.
  if [ "$(id -u)" -eq 0 ]; then user_line="user root;"; fi
  cat >"$dir/nginx.conf" <<CONF
$user_line
worker_processes $workers;
daemon off;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events {
    worker_connections $connections;
}
http {
    sendfile on;
    tcp_nopush on;
    types_hash_max_size 2048;
    default_type application/octet-stream;
    access_log off;
    client_body_temp_path $dir/client_body;
    proxy_temp_path $dir/proxy;
    fastcgi_temp_path $dir/fastcgi;
    uwsgi_temp_path $dir/uwsgi;
    scgi_temp_path $dir/scgi;
    server {
        listen 127.0.0.1:$port;
        root $root;
    }
}
CONF
}
