#!/usr/bin/env bash
# Each layer reaches only the headers of the layers it links: a file of one layer that includes a
# header of a layer above it, or of a sibling it does not use, does not compile. Each case compiles
# one include with the include folders its target builds with, exactly as the build does.
# Arguments: the compiler, then TARGET=FOLDER:FOLDER:... for each target named below.
set -u
compiler=$1
shift
declare -A folders
for argument in "$@"; do
    folders[${argument%%=*}]=${argument#*=}
done

# target | header | builds?
cases=(
    "base|platform/UniqueFd.hpp|no"
    "platform|base/Bytes.hpp|yes"
    "platform|lifecycle/Lifecycle.hpp|no"
    "platform|ipc/IPCConnection.hpp|no"
    "platform|provider/FlowSession.hpp|no"
    "ipc|platform/UniqueFd.hpp|yes"
    "ipc|lifecycle/Status.hpp|no"
    "lifecycle|ipc/IPCConnection.hpp|no"
    "lifecycle|helper/OperationLock.hpp|no"
    "provider|ipc/IPCConnection.hpp|yes"
    "provider|lifecycle/Status.hpp|yes"
    "provider|helper/OperationLock.hpp|no"
    "helper|provider/FlowSession.hpp|no"
    "helper|tests/support/TempDir.hpp|no"
)

failed=0
for entry in "${cases[@]}"; do
    IFS='|' read -r target header expected <<<"$entry"
    arguments=()
    IFS=':' read -ra include_folders <<<"${folders[$target]}"
    for folder in "${include_folders[@]}"; do
        [[ -n $folder ]] && arguments+=("-I$folder")
    done
    if printf '#include "%s"\n' "$header" |
        "$compiler" -std=c++20 -fsyntax-only -x c++ "${arguments[@]}" - 2>/dev/null; then
        built=yes
    else
        built=no
    fi
    if [[ $built != "$expected" ]]; then
        echo "FAIL: $target including $header: built=$built, expected $expected"
        failed=1
    fi
done
exit $failed
