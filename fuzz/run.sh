#!/usr/bin/env bash
# Builds one fuzz target with clang and libFuzzer (the main build uses g++, which has no libFuzzer) and runs
# it for a fixed time over its seed corpus. Any crash, leak, sanitizer report or broken property makes it
# exit non-zero.
#
#   fuzz/run.sh [target]     target: json_reader (the default), url_http, filter_text, schema_validate,
#                            tar_reader, iso8601, symbol_path, request_protocol, web_objects, logger_query or
#                            template_compiler
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="${ORVIX_FUZZ_OUT:-$root/build/fuzz}"
seconds="${ORVIX_FUZZ_SECONDS:-20}"
target="${1:-json_reader}"
# The node and JSON sources of the SDK are compiled in, each SDK source with the SDK's private headers;
# everything else sees only the SDK's public headers (and the schema's source root).
flags=(-std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -I"$root/sdk/include")
node_sources=("$root"/sdk/src/node/*.cpp "$root"/sdk/src/json/*.cpp)
helper="$root/Libraries/Helper/src"
link_flags=()

# Functions that a harness never calls although their files are compiled in (the string helpers' value-to-text
# function needs the whole value library): left out of the coverage tables, their sections are dropped by the
# linker instead of compiling what they would need.
value_functions=('*value_to_text*' '_ZN8OrvixSrv5Value*' '_ZNK8OrvixSrv5Value*')
drop_uncalled() {
  mkdir -p "$out"
  local list
  list="$(printf 'fun:%s\n' "$@")"
  # Named by its content, so that targets with the same list compile with the same flags and share objects.
  local file="$out/coverage_ignore_$(printf '%s' "$list" | md5sum | cut -c1-12).txt"
  # Written whole and renamed: another target may be reading the same file.
  printf '%s\n' "$list" > "$file.$$" && mv -f "$file.$$" "$file"
  flags+=(-ffunction-sections -fdata-sections -fsanitize-coverage-ignorelist="$file")
  link_flags+=(-Wl,--gc-sections)
}

# Each target compiles only the sources it needs.
case "$target" in
  json_reader)
    sources=("$root/fuzz/json_reader_fuzz.cpp" "${node_sources[@]}")
    objdir="$out/obj"
    corpus="json"
    max_len=4096
    ;;
  url_http)
    sources=("$root/fuzz/url_http_fuzz.cpp" "$helper/url.cpp" "$helper/http_request_text.cpp"
             "$helper/request_path.cpp" "$helper/string_helper.cpp" "$helper/numbers.cpp" "$helper/net_address.cpp"
             "$helper/hex_pair.cpp" "$root/sdk/src/result_pair.cpp" "$root/sdk/src/object_memory.cpp")
    objdir="$out/obj-url_http"
    drop_uncalled "${value_functions[@]}"
    flags+=(-I"$root/Libraries/Helper/include")
    corpus="url_http"
    max_len=2048
    ;;
  filter_text)
    schema="$root/OrvixSrv/schema/src"
    sources=("$root/fuzz/filter_text_fuzz.cpp" "$schema"/filter/{filter_language,filter_tokens,filter_group}.cpp
             "$schema/filter/event_member_paths.cpp" "$schema/engine/engine_node_helpers.cpp" "${node_sources[@]}")
    objdir="$out/obj-filter_text"
    flags+=(-I"$schema")
    corpus="filter_text"
    max_len=1024
    ;;
  schema_validate)
    # The engine over raw nodes: everything of the schema target but the objects, which need the helper.
    schema="$root/OrvixSrv/schema/src"
    sources=("$root/fuzz/schema_validate_fuzz.cpp" "${node_sources[@]}"
             "$schema"/engine/*.cpp "$schema"/regex/*.cpp "$schema"/filter/*.cpp "$schema"/bridge/*.cpp)
    objdir="$out/obj-schema_validate"
    flags+=(-I"$schema")
    link_flags+=(-lre2)
    corpus="schema_validate"
    max_len=4096
    ;;
  tar_reader)
    sources=("$root/fuzz/tar_reader_fuzz.cpp" "$helper/tar_archive.cpp" "$helper/compression.cpp"
             "$helper/path_text.cpp" "$helper/working_directory_posix.cpp" "$helper/string_helper.cpp"
             "$helper/numbers.cpp")
    objdir="$out/obj-tar_reader"
    # The file reader in front of the in-memory one would pull in the file code.
    drop_uncalled '*read_archive*' "${value_functions[@]}"
    flags+=(-I"$root/Libraries/Helper/include" -I"$helper")
    link_flags+=(-lz)
    corpus="tar_reader"
    max_len=16384
    ;;
  iso8601)
    sources=("$root/fuzz/iso8601_fuzz.cpp" "$helper/iso8601_reader.cpp" "$helper/iso8601_writer.cpp"
             "$helper/calendar.cpp" "$helper/numbers.cpp" "$root/sdk/src/node/text_forms.cpp")
    objdir="$out/obj-iso8601"
    flags+=(-I"$root/Libraries/Helper/include")
    corpus="iso8601"
    max_len=256
    ;;
  symbol_path)
    sources=("$root/fuzz/symbol_path_fuzz.cpp" "$helper/symbol_path.cpp" "$helper/symbol_path_segments.cpp"
             "$helper/symbol_path_text.cpp" "$helper/string_helper.cpp" "$helper/numbers.cpp")
    objdir="$out/obj-symbol_path"
    # The command path of the symbol paths is not called either.
    drop_uncalled '*mapped_path*' "${value_functions[@]}"
    flags+=(-I"$root/Libraries/Helper/include")
    corpus="symbol_path"
    max_len=512
    ;;
  request_protocol)
    # The request decoder and answer writer over the value library, its JSON forms and the schema objects they
    # use. Compiled with the schema engine's flags, so that its objects are the ones schema_validate made.
    schema="$root/OrvixSrv/schema/src"
    sdk_sources=("$root"/sdk/src/{command,command_group,context,host_api,listeners,object_memory,records}.cpp
                 "$root"/sdk/src/{result_pair,session,string,value,views}.cpp "$root"/sdk/src/time/*.cpp)
    helper_sources=()
    for name in hmi_srv_exception error_values value_types string_helper value_hash base64 encoding json_text \
                key_rules value_paging value_paths iso8601_reader iso8601_writer calendar numbers symbol_path \
                symbol_path_segments symbol_path_text url request_path hex_pair path_validation value_text \
                integral_doubles net_address path_text locale_cache named_locale_posix working_directory_posix \
                file_posix file_system_posix file_replacement threading start_mutex; do
      helper_sources+=("$helper/$name.cpp")
    done
    sources=("$root/fuzz/request_protocol_fuzz.cpp" "$root"/OrvixSrv/requests/src/{json_protocol,command_json_form}.cpp
             "$root"/OrvixSrv/requests/src/{command_paging,request_data}.cpp "${sdk_sources[@]}" "${node_sources[@]}"
             "$schema"/{values,objects,engine,regex,filter,bridge}/*.cpp "${helper_sources[@]}")
    objdir="$out/obj-request_protocol"
    flags+=(-I"$root/Libraries/Helper/include" -I"$root/Libraries/Helper/ssl_helper/include" -I"$schema"
            -I"$root/OrvixSrv/requests/src" -I"$root/OrvixSrv/config/src" -I"$root/OrvixSrv/host/src")
    link_flags+=(-lre2 -lz -lboost_thread -lpthread)
    corpus="request_protocol"
    max_len=4096
    ;;
  web_objects)
    # The web server's request objects over the helper's text, URL, date, compression and random code and the
    # value library (header objects and sessions).
    sdk_sources=("$root"/sdk/src/{binary_data_interface,command,command_group,connection_host,context,host_api,listeners,object_memory,records}.cpp
                 "$root"/sdk/src/{result_pair,session,string,value,views}.cpp "$root"/sdk/src/time/*.cpp)
    helper_sources=()
    for name in string_helper numbers url http_request_text http_date encoding base64 compression request_helpers \
                binary_data hex_pair net_address value_types integral_doubles calendar secure_random; do
      helper_sources+=("$helper/$name.cpp")
    done
    # The request objects and what they use, named one by one: the connections, listeners, settings and the
    # client record read the server configuration through the host, which a harness does not have.
    web_sources=()
    for name in body_dump http_diagnostics http_header_parser http_header_sources http_message_output http_request \
                http_request_class permessage_deflate request_header_helpers response_head status_line utf8_stream \
                websocket_diagnostics websocket_frames websocket_handshake websocket_request range_requests; do
      web_sources+=("$root/Libraries/WebSrv/src/$name.cpp")
    done
    sources=("$root/fuzz/web_objects_fuzz.cpp" "${web_sources[@]}" "${sdk_sources[@]}"
             "${node_sources[@]}" "${helper_sources[@]}")
    objdir="$out/obj-web_objects"
    flags+=(-I"$root/Libraries/Helper/include" -I"$root/Libraries/WebSrv/include" -I"$root/Libraries/WebSrv/src"
            -I"$root/OrvixSrv/host/interfaces")
    link_flags+=(-lz -lcrypto)
    corpus="web_objects"
    max_len=4096
    ;;
  logger_query)
    # The logger's query construction over the filter engine and the schema objects' filter, with the value
    # library under them; the built texts are prepared on an SQLite database with the logger's schema.
    schema="$root/OrvixSrv/schema/src"
    logger="$root/extensions/logger/src"
    sdk_sources=("$root"/sdk/src/{command,command_group,context,host_api,listeners,object_memory,records}.cpp
                 "$root"/sdk/src/{result_pair,session,string,value,views}.cpp "$root"/sdk/src/time/*.cpp)
    helper_sources=()
    for name in hmi_srv_exception error_values value_types string_helper encoding numbers integral_doubles; do
      helper_sources+=("$helper/$name.cpp")
    done
    sources=("$root/fuzz/logger_query_fuzz.cpp"
             "$logger"/{query_construction,event_query_construction,filter_inspection,paging_metadata,logger_schema}.cpp
             "$schema"/objects/filter.cpp "$schema"/{engine,regex,filter,bridge}/*.cpp "${sdk_sources[@]}"
             "${node_sources[@]}" "${helper_sources[@]}")
    objdir="$out/obj-logger_query"
    flags+=(-I"$root/Libraries/Helper/include" -I"$schema" -I"$logger")
    link_flags+=(-lre2 -lsqlite3)
    corpus="logger_query"
    max_len=2048
    ;;
  template_compiler)
    sources=("$root/fuzz/template_compiler_fuzz.cpp" "$root/OrvixSrv/pages/lua/src/template_compiler.cpp"
             "$helper/string_helper.cpp" "$helper/numbers.cpp")
    objdir="$out/obj-template_compiler"
    drop_uncalled "${value_functions[@]}"
    flags+=(-I"$root/Libraries/Helper/include" -I"$root/OrvixSrv/pages/lua/src")
    corpus="template_compiler"
    # Long enough for lines of many openers that never close.
    max_len=8192
    ;;
  *)
    echo "unknown fuzz target '$target'" >&2
    exit 2
    ;;
esac
mkdir -p "$objdir" "$out/corpus-$corpus" "$out/locks"

# One compiler per source, so that the build stays short within the test's time limit. Through ccache where
# it is installed: the targets compile many of the same sources with the same flags.
compiler=(clang++)
command -v ccache >/dev/null && compiler=(ccache clang++)
objects=()
pids=()
for source in "${sources[@]}"; do
  object="$objdir/$(basename "$(dirname "$source")")_$(basename "$source" .cpp).o"
  objects+=("$object")
  # ORVIX_FUZZ_JOBS, when set, caps the compilers running at once.
  if [ -n "${ORVIX_FUZZ_JOBS:-}" ] && [ "$(jobs -rp | wc -l)" -ge "$ORVIX_FUZZ_JOBS" ]; then wait -n; fi
  private=()
  [[ "$source" == "$root/sdk/src/"* ]] && private=(-I"$root/sdk/src")
  # Targets run side by side under CTest and share many sources: one compiles a source while the others
  # wait for it, and then find it in ccache instead of compiling it again.
  lock="$out/locks/$(printf '%s' "$source" | md5sum | cut -c1-16)"
  flock "$lock" "${compiler[@]}" "${flags[@]}" "${private[@]}" -c "$source" -o "$object" &
  pids+=("$!")
done
for pid in "${pids[@]}"; do
  wait "$pid"
done
clang++ "${flags[@]}" "${link_flags[@]}" "${objects[@]}" -o "$out/${target}_fuzz"

# New inputs go to the corpus under the output directory; the seeds in the tree are only read.
"$out/${target}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len="$max_len" \
  -print_final_stats=1 -artifact_prefix="$out/" "$out/corpus-$corpus" "$root/fuzz/corpus/$corpus"
