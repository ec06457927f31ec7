// keydesk: one instance per machine; a second start brings the running window forward and ends.
//
// KEYDESK_AUTO_ACCEPT_MESSAGES=1 (tests only): the start-up message box closes itself as soon as it is
// shown and its title and text are printed to standard error, so a test can run keydesk without a
// person to press OK.
// keydesk --screenshots DIR: shows the main pages one after another, saves each as a PNG file in DIR and
// ends (used by the demo under Xvfb).

#include "main_window.h"
#include "quit_on_signal.h"
#include "screenshots.h"
#include "single_instance.h"

#include <QApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QScreen>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int showAlreadyRunning() {
    QMessageBox box(QMessageBox::Information, QObject::tr("warning"), QObject::tr("The program is already running."),
                    QMessageBox::Ok);
    if (std::getenv("KEYDESK_AUTO_ACCEPT_MESSAGES") != nullptr) {
        std::fprintf(stderr, "keydesk: message \"%s\": %s\n", box.windowTitle().toUtf8().constData(),
                     box.text().toUtf8().constData());
        QTimer::singleShot(0, &box, &QMessageBox::accept);
    }
    box.exec();
    return 0;
}

// The usage text of --help / -h, printed before any window or display is needed.
bool printedHelp(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::printf("usage: keydesk [--screenshots DIR]\n"
                        "\n"
                        "Manages the USB tokens plugged into this machine: devices and their label, the user and\n"
                        "administrator PINs, applications, containers and certificates.\n"
                        "\n"
                        "  --screenshots DIR  show the main pages one after another, save each as a PNG file in\n"
                        "                     DIR, and end\n"
                        "  -h, --help         print this text and end\n"
                        "\n"
                        "keydesk loads libkeycore.so from its installation directory, else from beside itself.\n"
                        "Only one keydesk runs per machine: a second start brings the running window forward.\n");
            return true;
        }
    }
    return false;
}

const char* screenshotDir(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--screenshots") == 0)
            return argv[i + 1];
    }
    return nullptr;
}

} // namespace

// In a sanitizer build keydesk ends through the library's teardown, after which the leak check runs:
// fontconfig (under Qt's font handling) keeps caches it never frees, and so does D-Bus (Qt's session
// bus connection on a display). Only those two system libraries are excused.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libdbus-1.so\n";
}

int main(int argc, char** argv) {
    if (printedHelp(argc, argv))
        return 0;
    QApplication app(argc, argv);

    switch (check_single_on()) {
    case InstanceState::Failed:
        return 1;
    case InstanceState::Running:
        requestShow();
        // Ends as the first instance does (see below), without exit-time destructors.
        std::fflush(nullptr);
        std::_Exit(showAlreadyRunning());
    case InstanceState::First:
        break;
    }

    quitOnTerminationSignals(app);
    MainWindow window;
    window.setWindowTitle(QString::fromUtf8("Quorvel证书管理工具"));
    window.show();
    const QRect desktop = QGuiApplication::primaryScreen()->virtualGeometry();
    window.move((desktop.width() - window.width()) / 2, (desktop.height() - window.height()) / 2);

    const char* dir = screenshotDir(argc, argv);
    const int rc = dir != nullptr ? runScreenshotTour(window, QString::fromLocal8Bit(dir)) : app.exec();
    // The device thread waits inside the library. Once it has ended, the library's exit-time teardown
    // runs (it removes this process's share of the cross-process objects, and the last process's
    // everything). The window and the other threads are left to the end of the process: exit() runs
    // no destructor of theirs. Should the device thread not end, the library's teardown would wait for
    // it for ever: the process then ends without it.
    const bool deviceThreadEnded = window.stopDeviceMonitor();
    std::fflush(nullptr);
    if (deviceThreadEnded)
        std::exit(rc);
    std::_Exit(rc);
}
