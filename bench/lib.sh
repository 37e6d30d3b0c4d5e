# Shared pieces of the benchmark scripts; sourced, not run.

bench_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bench_data_dir=$bench_root/build/bench-data

# bench_big_file: prints the path of the shared 1 GiB file of incompressible bytes, creating it
# once under build/bench-data/ (counter-mode output is quicker than /dev/urandom).
bench_big_file() {
    local file=$bench_data_dir/md5-1GiB.bin size=$((1 << 30))
    if [ ! -f "$file" ] || [ "$(stat -c %s "$file")" != "$size" ]; then
        mkdir -p "$bench_data_dir"
        echo "creating $file" >&2
        head -c "$size" /dev/zero | openssl enc -aes-128-ctr -pass pass:mosslark -nosalt -pbkdf2 >"$file.part"
        mv "$file.part" "$file"
    fi
    echo "$file"
}

# bench_start_nginx DIR HTTP_CONFIG SERVER_CONFIG: starts nginx on a free loopback port with its
# configuration, logs and temporary files in DIR; HTTP_CONFIG goes into the http block (an
# access_log line among them), SERVER_CONFIG into the server block. Sets bench_nginx_pid and
# bench_port and waits until it answers. bench_stop_nginx stops it.
bench_start_nginx() {
    local dir=$1 http_config=$2 server_config=$3
    bench_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    mkdir -p "$dir/tmp"
    cat >"$dir/nginx.conf" <<CONF
worker_processes 1;
error_log $dir/error.log;
pid $dir/nginx.pid;
events { worker_connections 512; }
http {
  $http_config
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  default_type application/octet-stream;
  sendfile on;
  keepalive_requests 100000;
  server {
    listen 127.0.0.1:$bench_port;
    $server_config
  }
}
CONF
    nginx -p "$dir" -c "$dir/nginx.conf" -g 'daemon off;' &
    bench_nginx_pid=$!
    for _ in $(seq 100); do
        curl -s -o /dev/null "http://127.0.0.1:$bench_port/" && return 0
        sleep 0.05
    done
    echo "nginx did not come up (see $dir/error.log)" >&2
    return 1
}

bench_stop_nginx() {
    if [ -n "${bench_nginx_pid:-}" ]; then
        kill "$bench_nginx_pid" 2>/dev/null && wait "$bench_nginx_pid" 2>/dev/null
        bench_nginx_pid=
    fi
    return 0
}
