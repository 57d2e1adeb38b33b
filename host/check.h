// The host's configuration check: --check reads the configuration as the
// server would and reports every finding with the values in force, and
// --strict refuses a start where it finds an error.  With the helpers the
// host's start shares with the check.
#pragma once

namespace velmorand {

// --check: the findings and every value on standard output; 0 without errors.
int check();
// --strict: true when the start may go on (the findings on standard error).
bool strictcheck();

// The text of an error number; only while the host is the process's one thread.
const char *errortext(int error);
// Raises the soft limit on open descriptors to the hard one.
void raisedescriptorlimit();
// The warning, in what, when the descriptor limit cannot cover slots (SERVER_MAXCONN); false when it can.
bool descriptorshort(int slots, char (&what)[300]);

}  // namespace velmorand
