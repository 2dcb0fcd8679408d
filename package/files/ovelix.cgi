#!/bin/sh
# The HTTP management API as a CGI program (installed as
# /www/cgi-bin/ovelix-api, which uhttpd serves as /cgi-bin/ovelix-api). The
# web server runs it once per request with the request in the CGI variables
# and the body on standard input; the program writes one CGI reply and exits
# 0. Clients authenticate with "Authorization: Bearer <token>", the token of
# /etc/ovelix.json.
exec /usr/bin/ovelix api
