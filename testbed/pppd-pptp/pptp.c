/*
 * A pppd plugin for the tunnel lane: Debian's pppd has no PPTP plugin, and
 * the nested PPTP worker hands pppd a kernel PPTP socket (AF_PPPOX,
 * PX_PROTO_PPTP) that it has already bound and connected to the peer's call.
 * This plugin takes that socket as pppd's channel:
 *
 *   pppd plugin /path/pptp.so pptp_client ADDRESS pptp_sock FD ...
 *
 * "pptp_client" is the server's address (for the log and the device name
 * pppd reports), "pptp_sock" the descriptor number of the socket. pppd makes
 * its PPP unit on the socket's channel, as for any PPPoX socket.
 *
 * The router's pppd also knows "ipv6-up-script" and "ipv6-down-script",
 * which Debian's does not. Loaded from /etc/ppp/options, before the command
 * line is read, the plugin accepts them (and ignores them), and it takes
 * pppd's channel only when "pptp_sock" is given, so every other pppd of the
 * guest runs as before.
 */
#include <pppd/pppd.h>

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

char pppd_version[] = VERSION;

#include <stdlib.h>

static char *pptp_client = NULL;
static int pptp_sock = -1;
static char *ipv6_up_script = NULL;
static char *ipv6_down_script = NULL;

static struct channel pptp_channel;

static int set_pptp_sock(char **argv) {
    char *end = NULL;
    long fd = strtol(argv[0], &end, 10);
    if (end == argv[0] || *end != '\0' || fd < 0 || fd > 1 << 20) {
        option_error("pptp: pptp_sock needs a descriptor number, not %s", argv[0]);
        return 0;
    }
    pptp_sock = (int)fd;
    the_channel = &pptp_channel;
    return 1;
}

static option_t pptp_options[] = {
    {"pptp_client", o_string, &pptp_client, "PPTP server address", 0, NULL, 0, 0, NULL, 0, 0},
    {"pptp_sock", o_special, (void *)set_pptp_sock, "descriptor of a connected kernel PPTP socket", 0, NULL, 0, 0,
     NULL, 0, 0},
    {"ipv6-up-script", o_string, &ipv6_up_script, "ignored here", 0, NULL, 0, 0, NULL, 0, 0},
    {"ipv6-down-script", o_string, &ipv6_down_script, "ignored here", 0, NULL, 0, 0, NULL, 0, 0},
    {NULL, 0, NULL, NULL, 0, NULL, 0, 0, NULL, 0, 0},
};

static void pptp_check_options(void) {
    if (pptp_sock < 0) option_error("pptp: the option pptp_sock is required");
}

static int pptp_connect(void) {
    if (pptp_sock < 0 || fcntl(pptp_sock, F_GETFD) < 0) {
        error("pptp: descriptor %d is not open", pptp_sock);
        return -1;
    }
    if (pptp_client != NULL) strlcpy(ppp_devnam, pptp_client, sizeof(ppp_devnam));
    info("pptp: using the kernel PPTP socket %d to %s", pptp_sock, pptp_client ? pptp_client : "?");
    return pptp_sock;
}

static void pptp_disconnect(void) {
    /* The worker owns the call; pppd closes its copy of the descriptor. */
}

static struct channel pptp_channel = {
    /* pppd looks options up in its channel's table too: never NULL. */
    .options = pptp_options,
    .process_extra_options = NULL,
    .check_options = pptp_check_options,
    .connect = pptp_connect,
    .disconnect = pptp_disconnect,
    .establish_ppp = generic_establish_ppp,
    .disestablish_ppp = generic_disestablish_ppp,
    .send_config = NULL,
    .recv_config = NULL,
    .cleanup = NULL,
    .close = NULL,
};

void plugin_init(void) {
    /* Loaded twice (options file and command line): its options once. */
    static int loaded = 0;
    if (loaded) return;
    loaded = 1;
    add_options(pptp_options);
}
