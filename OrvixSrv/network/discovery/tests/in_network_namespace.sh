#!/bin/sh
# Runs the command inside user, network and host-name namespaces of its own, in which the SSDP group's
# traffic goes over the loopback interface and one end of a veth pair, orvixd0 (10.201.0.1/24 and
# 10.202.0.1/24), and nowhere else; the command may name its host as it likes. Exits 77 (skipped) when no
# such namespaces can be made here.
if ! unshare -rnu true 2>/dev/null; then
    echo "SKIPPED: no network namespace can be made here (unshare -rnu)"
    exit 77
fi
exec unshare -rnu /bin/sh -c '
    ip link set lo up && ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo &&
    ip link add orvixd0 type veth peer name orvixd1 && ip addr add 10.201.0.1/24 dev orvixd0 &&
    ip addr add 10.202.0.1/24 dev orvixd0 && ip link set orvixd0 multicast on && ip link set orvixd0 up &&
    ip link set orvixd1 up || { echo "SKIPPED: the namespace links cannot be made"; exit 77; }
    ORVIX_TEST_NETNS=1 exec "$@"' sh "$@"
