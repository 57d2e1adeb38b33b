// Request dispatch: read the request, log it, and hand it to the first
// responder that takes it: CGI, then the file sender, then the directory
// index, and finally the "could not be found" page.
#include <cstring>

#include "core.h"
#include "velmorand.h"

namespace velmorand {

// The not-found page (404 on its status line with realstatus, else 200); the
// connection thread appends CR LF CR LF and flushes, so the head's
// Content-Length covers those four bytes too.
static void notfound(int sid) {
    const CONNDATA *d = conn[sid].dat;
    send_header(sid, 0, mode().realstatus ? 404 : 200, "OK", "1", "text/html", -1, -1);
    prints("<BR><CENTER>The file or function '");
    printht("%s", d->in_RequestURI);
    prints("' could not be found.</CENTER>\n");
    logerror("%s - Incorrect function call '%s'", d->in_RemoteAddr, d->in_RequestURI);
}

// The document root directly followed by the raw URI's path, for the file sender,
// which decodes and checks its own copy.  False when the text does not fit:
// a cut path could name another file (the ".." or the rest of a name past
// the cut), so such a URI is left to the directory index, whose paths are
// longer, and then to the not-found page.
static bool filepath(char (&path)[254], const char *uri) {
    size_t root = strlen(config.server_htdocs_dir), rest = pathlength(uri);
    if (root + rest >= sizeof path) return false;
    memcpy(path, config.server_htdocs_dir, root);
    memcpy(path + root, uri, rest);
    path[root + rest] = '\0';
    return true;
}

void dorequest(int sid) {
    if (read_header(sid) < 0) closeandleave(sid);
    const CONNDATA *d = conn[sid].dat;
    logaccess(2, "%s - HTTP Request: %s %s", d->in_RemoteAddr, d->in_RequestMethod, d->in_RequestURI);

    if (strncmp(d->in_RequestURI, "/cgi-bin/", 9) == 0) {
        cgi_main();
        return;
    }
    char path[254];
    if (filepath(path, d->in_RequestURI) && sendfile(sid, path) == 0) return;
    if (dirlist(sid) == 0) return;
    notfound(sid);
}

}  // namespace velmorand
