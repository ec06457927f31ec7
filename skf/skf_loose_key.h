#pragma once
// Loose keys on a token that many handles and processes share.
//
// The loose cipher commands carry no key index: the token works with the last key set without a
// container. Another handle of this process or any other process may set a loose key on the same token
// between two calls, so each device has a record, shared by every process of the machine, of which
// handle's key the token holds as its last one. The record is read and written under the slot lock of
// the device, which every process takes before it sends a command, so it always tells the truth about
// the keys the library sets. Before a loose-key command a handle whose key is not the last one sets it
// again from the bytes it keeps, and releases the copy it set before.

#include "skf/skf_frame.h"
#include "skf/skf_session_key.h"

#include <cstdint>

namespace keycore {

// A mark no other handle of any process carries (random, never 0).
uint64_t NewLooseKeyMark();

// After SetSymmKeyPlain made the handle's key the token's last one. Slot lock held.
void NoteLooseKeySet(const CSessionKeyHandle& key);

// Makes the handle's key the token's last loose key when it may not be (slot lock held): SAR_OK at once
// when the record names the handle, or when the handle keeps no bytes to set again (it then works as
// before). Otherwise the key is set again, the record names the handle and the copy set before is
// released; a refused set gives its SAR code and leaves everything as it was.
ULONG MakeLooseKeyCurrent(SkfSlotUse& use, CSessionKeyHandle& key);

// Sets the handle's key on the token again whatever the record says, for a token that answers it has no
// such key although the record names the handle (it lost its keys with its power, a replug). Slot lock
// held; SAR_OK or the refused set's code.
ULONG SetLooseKeyAgain(SkfSlotUse& use, CSessionKeyHandle& key);

// The handle is going: a record that names it names nobody from now on. Slot lock held.
void ForgetLooseKey(const CSessionKeyHandle& key);

} // namespace keycore
