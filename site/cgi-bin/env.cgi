#!/bin/sh
# Shows the CGI environment the server hands its programs, as an HTML page:
# one table row per variable, in the order the program received them.
printf 'Content-Type: text/html\r\n\r\n'
cat <<'HEAD'
<!DOCTYPE html>
<HTML>
<HEAD><META CHARSET="utf-8"><TITLE>CGI environment</TITLE></HEAD>
<BODY>
<H1>CGI environment</H1>
<TABLE BORDER="1" CELLPADDING="4">
<TR><TH>Variable</TH><TH>Value</TH></TR>
HEAD
# /proc/self/environ keeps the order the server gave; NUL ends each entry.
tr '\000' '\n' </proc/$$/environ |
    sed -e 's/&/\&amp;/g' -e 's/</\&lt;/g' -e 's/>/\&gt;/g' -e 's/"/\&quot;/g' \
        -e 's|^\([^=]*\)=\(.*\)$|<TR><TD>\1</TD><TD>\2</TD></TR>|'
cat <<'TAIL'
</TABLE>
<P><A HREF="/">Back to the welcome page</A></P>
</BODY>
</HTML>
TAIL
