#!/usr/bin/env bash
# The portable POSIX build calls nothing that only Linux (or the GNU C library's
# extensions) has: the program's imported symbols are read and each is checked
# against Linux's own calls. A Linux call that slips into platform_posix.cpp, or a
# file of the extras built where they are off, fails here.
#
# usage: tests/imported_symbols.sh PROGRAM
set -euo pipefail

program=$1
linux_only=(
    statx renameat2 fallocate fallocate64 sync_file_range syscall getrandom
    inotify_init inotify_init1 inotify_add_watch inotify_rm_watch fanotify_init fanotify_mark
    fstatfs fstatfs64 statfs statfs64 getxattr fgetxattr lgetxattr setxattr fsetxattr
    listxattr flistxattr removexattr fremovexattr memfd_create copy_file_range splice
    io_uring_setup prctl signalfd eventfd epoll_create1 name_to_handle_at open_by_handle_at
)
imported=$(nm -D --undefined-only "$program" | awk '{ print $NF }' | sed 's/@.*//' | sort -u)
[ -n "$imported" ] || { echo "no imported symbols read from $program"; exit 1; }
found=()
for symbol in "${linux_only[@]}"; do
    if grep -qx "$symbol" <<<"$imported"; then
        found+=("$symbol")
    fi
done
if [ ${#found[@]} -gt 0 ]; then
    echo "the portable build imports Linux's own calls: ${found[*]}"
    exit 1
fi
echo "$(wc -l <<<"$imported") imported symbols, none of them Linux's own"
