#pragma once
// A termination request (SIGTERM from a session ending or `kill`, SIGINT, SIGHUP) ends keydesk the way
// closing its window does: the event loop returns and main tidies up, so that its share of the
// library's cross-process objects goes with it.

class QCoreApplication;

// Installs the handlers; they reach the event loop through a socket pair. False when the pair cannot
// be made (the signals then keep their default action).
bool quitOnTerminationSignals(QCoreApplication& app);
