#!/bin/sh
# Stand-in for PassWall's /usr/share/passwall/nftables.sh: the least of its
# layout that ovelix patches and watches - the table name variable, the
# chains dstnat and mangle_prerouting, and "add rule" / "insert rule" entries
# into them - and, run with "start", the table inet passwall with those
# chains loaded. Each chain sends test traffic (203.0.113.0/24) to a counting
# chain that stands for PassWall taking the flow over.
#
#   nftables.sh start|stop
NFTABLE_NAME="inet passwall"

stop() {
	nft delete table $NFTABLE_NAME 2>/dev/null || true
}

start() {
	nft -f - <<EOT
table $NFTABLE_NAME {
	chain PSW_NAT {
		counter
	}
	chain PSW_MANGLE {
		counter
	}
	chain dstnat {
		type nat hook prerouting priority dstnat - 1; policy accept;
	}
	chain mangle_prerouting {
		type filter hook prerouting priority mangle; policy accept;
	}
}
EOT
	nft "add rule $NFTABLE_NAME dstnat ip daddr 203.0.113.0/24 jump PSW_NAT"
	nft "insert rule $NFTABLE_NAME mangle_prerouting ip daddr 203.0.113.0/24 jump PSW_MANGLE"
}

case "$1" in
start) stop; start ;;
stop) stop ;;
*) echo "usage: $0 start|stop" >&2; exit 2 ;;
esac
