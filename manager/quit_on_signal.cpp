/*
 * Turns SIGTERM, SIGINT and SIGHUP into a quit of the application's event loop. The handler only
 * writes one byte into one end of a socket pair. A notifier on the other end wakes the event loop,
 * which reads the byte and calls quit. quitOnTerminationSignals needs the application object
 * first, because the notifier is its child.
 */
#include "manager/quit_on_signal.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Index 0 is the handler's writing end and index 1 the notifier's reading end; both stay -1 until
// socketpair succeeds.
int g_signalSocket[2] = {-1, -1};

// Only async-signal-safe work here: one byte into the socket.
void onTerminationSignal(int) {
    const char byte = 1;
    const ssize_t written = ::write(g_signalSocket[0], &byte, 1);
    (void)written;
}

} // namespace

bool quitOnTerminationSignals(QCoreApplication& app) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalSocket) != 0)
        return false;
    auto* notifier = new QSocketNotifier(g_signalSocket[1], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [&app] {
        char byte = 0;
        // Draining the byte keeps the notifier from firing again for the same signal.
        const ssize_t got = ::read(g_signalSocket[1], &byte, 1);
        (void)got;
        app.quit();
    });
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART lets system calls that the signal interrupts resume instead of failing with
    // EINTR.
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGTERM, SIGINT, SIGHUP})
        sigaction(signal, &action, nullptr);
    return true;
}
