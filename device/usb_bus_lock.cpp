#include "device/usb_bus_lock.h"

#include <pthread.h>
#include <usb.h>

namespace keycore {

namespace {

// A fork waits for a walk of the list under way in another thread to end, so that the child does not
// inherit the lock held by a thread it does not have (its own first walk would wait for ever).
void LockBeforeFork() {
    UsbBusListMutex().Lock();
}

void UnlockAfterFork() {
    UsbBusListMutex().Unlock();
}

} // namespace

ThreadMutex& UsbBusListMutex() {
    // Never destroyed: a monitor thread may still be ending while static destructors run.
    static ThreadMutex* const s_mutex = [] {
        auto* mutex = new ThreadMutex();
        pthread_atfork(&LockBeforeFork, &UnlockAfterFork, &UnlockAfterFork);
        return mutex;
    }();
    return *s_mutex;
}

CUsbBusListScan::CUsbBusListScan() : m_holder(UsbBusListMutex()) {
    // Negative results mean "no buses" (a machine without a USB file system); the walk then finds
    // whatever libusb holds, which may be nothing.
    usb_find_busses();
    usb_find_devices();
}

struct usb_bus* CUsbBusListScan::Busses() const {
    return usb_get_busses();
}

struct usb_device* CUsbBusListScan::FindDevice(const std::string& devicePath) const {
    for (struct usb_bus* bus = Busses(); bus; bus = bus->next)
        for (struct usb_device* dev = bus->devices; dev; dev = dev->next)
            if (FormatUsbDevicePath(dev->filename, bus->dirname) == devicePath)
                return dev;
    return nullptr;
}

std::string FormatUsbDevicePath(const char* fileName, const char* busName) {
    return std::string(fileName) + ":" + busName;
}

} // namespace keycore
